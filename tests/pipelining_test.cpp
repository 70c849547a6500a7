// Walks over all messages against a server that lists PIPELINING: the
// requests go out ahead of their answers, and rows, counts, deletions and
// QUIT are those of the walk that waits for each answer. Against a server
// without PIPELINING, or one that refuses CAPA, the conversation is the one
// request at a time, with CAPA before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/call.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/procedure.h"

namespace {

using testing_support::CallRecord;
using testing_support::Procedure;
using Rows = std::vector<std::pair<int32_t, std::string>>;

const std::vector<std::string> kPipelining = {"TOP", "UIDL", "PIPELINING"};

std::vector<std::string> Mailbox(int count) {
  std::vector<std::string> messages;
  for (int n = 1; n <= count; ++n) {
    messages.push_back("Subject: " + std::to_string(n) + "\r\n\r\nBody " + std::to_string(n) +
                       ".\r\n");
  }
  return messages;
}

// One call against a fake server made with `options`.
CallRecord CallWith(FakePop3Options options, const std::string& command, int32_t message,
                    int failRowsFrom = 0) {
  FakePop3Server server(options);
  return testing_support::RunCall(
      Procedure(), testing_support::CallParams("127.0.0.1", "alice", "secret", command, message),
      &server, failRowsFrom);
}

// The rows the host took, with every column.
std::vector<host::Row> Delivered(const CallRecord& got) {
  std::vector<host::Row> rows;
  for (const host::Row& row : got.rows) {
    if (row.delivered) rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> Numbered(const std::string& format, int from, int to) {
  std::vector<std::string> lines;
  for (int n = from; n <= to; ++n) {
    std::string line = format;
    line.replace(line.find('#'), 1, std::to_string(n));
    lines.push_back(line);
  }
  return lines;
}

template <typename T>
std::vector<T> Concat(std::vector<T> first, const std::vector<T>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Rows Texts(int from, int to, bool headers) {
  Rows rows;
  for (int n = from; n <= to; ++n) {
    const std::string subject = "Subject: " + std::to_string(n) + "\r\n";
    rows.emplace_back(n, headers ? subject : subject + "\r\nBody " + std::to_string(n) + ".");
  }
  return rows;
}

// The walks over five messages: every fetch goes out in the first write,
// each DELE after its row, and the mailbox ends as with one request at a
// time.
TEST(PipeliningTest, WalksOverAllMessagesSendTheirRequestsAhead) {
  struct Case {
    std::string command;
    std::string fetch;
    bool deleting;
    Rows rows;
  };
  Rows sizes;
  for (int n = 1; n <= 5; ++n) sizes.emplace_back(n, std::to_string(Mailbox(5)[n - 1].size()));
  const std::vector<Case> cases = {
      {"READ", "RETR #", false, Texts(1, 5, false)},
      {"READ_TOP", "TOP # 0", false, Texts(1, 5, true)},
      {"READ_DEL", "RETR #", true, Texts(1, 5, false)},
      {"read_top_del", "TOP # 0", true, Texts(1, 5, true)},
      {"LIST", "LIST #", false, sizes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FakePop3Options options;
    options.messages = Mailbox(5);
    options.capabilities = kPipelining;
    const CallRecord got = CallWith(options, c.command, 0);
    EXPECT_EQ(got.returned, 0);
    EXPECT_EQ(got.Pairs(true), c.rows);
    EXPECT_EQ(got.Count(), 5);
    EXPECT_TRUE(got.messages.empty());
    const std::vector<std::string> fetches = Numbered(c.fetch, 1, 6);
    EXPECT_EQ(got.requests,
              c.deleting ? Join({{"CAPA", "STAT"}, fetches, Numbered("DELE #", 1, 5), {"QUIT"}})
                         : Join({{"CAPA", "STAT"}, fetches}));
    // The six fetches came in one receive: none waited for an answer.
    ASSERT_GE(got.receives.size(), 8u);
    EXPECT_EQ(got.receives[2], got.receives[7]);
    EXPECT_EQ(got.deleted, c.deleting ? std::vector<int>({1, 2, 3, 4, 5}) : std::vector<int>());
  }
}

// Without PIPELINING, or when CAPA is refused, the walk waits for each
// answer: CAPA is the one difference. DEL 0 and single messages ask no
// CAPA at all.
TEST(PipeliningTest, OtherServersAndCallsKeepOneRequestAtATime) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::string command;
    int32_t message;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {"no PIPELINING", {"TOP", "UIDL"}, "READ_DEL", 0,
       {"CAPA", "RETR 1", "DELE 1", "RETR 2", "DELE 2", "RETR 3", "QUIT"}},
      {"CAPA refused", {}, "LIST", 0, {"CAPA", "LIST 1", "LIST 2", "LIST 3"}},
      {"DEL 0", kPipelining, "DEL", 0, {"DELE 1", "DELE 2", "DELE 3", "QUIT"}},
      {"one message", kPipelining, "READ", 2, {"RETR 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Options options;
    options.messages = Mailbox(2);
    options.capabilities = c.capabilities;
    const CallRecord got = CallWith(options, c.command, c.message);
    EXPECT_EQ(got.returned, 0);
    EXPECT_EQ(got.requests, c.requests);
    // Each request came in a receive of its own.
    EXPECT_EQ(std::set<int>(got.receives.begin(), got.receives.end()).size(),
              got.receives.size());
  }
}

// A walk that ends inside the window: the answers to the requests already
// sent beyond the end are read and dropped; no row, DELE or count comes of
// them. A row that cannot be sent ends the walk the same way, and its
// message and every later one stay.
TEST(PipeliningTest, AWalkThatEndsInsideTheWindow) {
  {
    SCOPED_TRACE("message 3 of 5 refused, READ_DEL 0");
    FakePop3Options options;
    options.messages = Mailbox(5);
    options.capabilities = kPipelining;
    options.refusedMessages = {3};
    const CallRecord got = CallWith(options, "READ_DEL", 0);
    EXPECT_EQ(got.returned, 0);
    EXPECT_EQ(got.Pairs(true), Texts(1, 2, false));
    EXPECT_EQ(got.Count(), 2);
    EXPECT_EQ(got.requests, Join({{"CAPA", "STAT"}, Numbered("RETR #", 1, 6),
                                  {"DELE 1", "DELE 2", "QUIT"}}));
    EXPECT_EQ(got.deleted, std::vector<int>({1, 2}));
  }
  {
    SCOPED_TRACE("the third row cannot be sent, READ_TOP_DEL 0");
    FakePop3Options options;
    options.messages = Mailbox(5);
    options.capabilities = kPipelining;
    const CallRecord got = CallWith(options, "READ_TOP_DEL", 0, 3);
    EXPECT_EQ(got.returned, 0);
    EXPECT_EQ(got.Pairs(true), Texts(1, 2, true));
    EXPECT_EQ(got.Count(), 2);
    EXPECT_EQ(got.requests, Join({{"CAPA", "STAT"}, Numbered("TOP # 0", 1, 6),
                                  {"DELE 1", "DELE 2", "QUIT"}}));
    EXPECT_EQ(got.deleted, std::vector<int>({1, 2}));
  }
}

// A mailbox larger than the window: never more than 256 fetches ahead,
// each message asked for once, the last plus one refused, all rows in
// order; and the same when the server answers slowly, a few bytes at a time.
TEST(PipeliningTest, AMailboxLargerThanTheWindow) {
  for (const size_t chunk : {size_t{0}, size_t{64}}) {
    SCOPED_TRACE(chunk == 0 ? "answers whole" : "answers 64 bytes at a time");
    FakePop3Options options;
    options.messages = Mailbox(300);
    options.capabilities = kPipelining;
    options.chunkSize = chunk;
    const CallRecord got = CallWith(options, "READ", 0);
    EXPECT_EQ(got.returned, 0);
    EXPECT_EQ(got.Pairs(true), Texts(1, 300, false));
    EXPECT_EQ(got.Count(), 300);
    EXPECT_EQ(got.requests, Join({{"CAPA", "STAT"}, Numbered("RETR #", 1, 301)}));
    // The first write holds 256 fetches; RETR 257 waits for the first answer.
    ASSERT_GE(got.receives.size(), 260u);
    EXPECT_EQ(got.receives[2], got.receives[257]);
    EXPECT_NE(got.receives[257], got.receives[258]);
  }
}

// A server that closes in the middle of the window: the rows before stay,
// no QUIT goes out, nothing is deleted, and the note says so.
TEST(PipeliningTest, AServerThatClosesInsideTheWindow) {
  FakePop3Options options;
  options.messages = Mailbox(5);
  options.capabilities = kPipelining;
  options.faults = {FakePop3Fault::CloseAt("RETR 3", 10)};
  const CallRecord got = CallWith(options, "READ_DEL", 0);
  EXPECT_EQ(got.returned, 0);
  EXPECT_EQ(got.Pairs(true), Texts(1, 2, false));
  EXPECT_EQ(got.Count(), 2);
  EXPECT_EQ(std::count(got.requests.begin(), got.requests.end(), "QUIT"), 0);
  EXPECT_TRUE(got.deleted.empty());
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].number, 20003);
  EXPECT_NE(got.messages[0].text.find("Nothing was deleted"), std::string::npos);
}

// READ_WHOLE's rows put back together: per message in the order they came,
// its number, its uid, its parts joined, and whether its last part came
// (the parts numbered 1, 2, ... without a gap).
struct Whole {
  int32_t id;
  std::string uid;
  std::string text;
  bool last;
  bool operator==(const Whole& other) const {
    return id == other.id && uid == other.uid && text == other.text && last == other.last;
  }
};

std::vector<Whole> Wholes(const std::vector<host::Row>& rows) {
  std::vector<Whole> wholes;
  long long part = 0;
  for (const host::Row& row : rows) {
    if (wholes.empty() || wholes.back().id != row.id) {
      wholes.push_back(Whole{row.id, row.Text("uid"), "", false});
      part = 0;
    }
    EXPECT_EQ(row.Number("part"), ++part);
    wholes.back().text += row.message;
    if (row.Number("last") == 1) wholes.back().last = true;
  }
  return wholes;
}

// Message 2 of this mailbox takes three rows.
std::vector<std::string> WholeMailbox(int count) {
  std::vector<std::string> messages = Mailbox(count);
  messages[1] = "Subject: 2\r\n\r\n" + std::string(20000, 'x') + "\r\n";
  return messages;
}

std::vector<Whole> WholesOf(const std::vector<std::string>& mailbox, int from, int to) {
  std::vector<Whole> wholes;
  for (int n = from; n <= to; ++n) {
    const std::string& stored = mailbox[static_cast<size_t>(n - 1)];
    wholes.push_back(
        Whole{n, FakePop3Server::UidOf(n), stored.substr(0, stored.size() - 2), true});
  }
  return wholes;
}

// UIDL n and RETR n go out ahead, together; DELE n once every part of
// message n was delivered. A refused RETR, a row that cannot be sent and a
// close end the walk as they end the one that waits for each answer.
TEST(PipeliningTest, WholeMessageWalks) {
  const std::vector<std::string> box = WholeMailbox(5);
  const std::vector<std::string> fetches = {"UIDL 1", "RETR 1", "UIDL 2", "RETR 2",
                                            "UIDL 3", "RETR 3", "UIDL 4", "RETR 4",
                                            "UIDL 5", "RETR 5", "UIDL 6", "RETR 6"};
  const struct {
    const char* name;
    std::string command;
    std::set<int> refused;
    int failRowsFrom;
    std::vector<FakePop3Fault> faults;
    std::vector<std::string> requests;  // after CAPA and STAT
    std::vector<Whole> wholes;
    int32_t count;
    std::vector<int> deleted;
    std::vector<std::string> notes;
  } cases[] = {
      {"all", "READ_WHOLE", {}, 0, {}, fetches, WholesOf(box, 1, 5), 7, {}, {}},
      {"all, deleting", "READ_WHOLE_DEL", {}, 0, {},
       Join({fetches, Numbered("DELE #", 1, 5), {"QUIT"}}), WholesOf(box, 1, 5), 7,
       {1, 2, 3, 4, 5}, {}},
      {"message 3 refused", "READ_WHOLE_DEL", {3}, 0, {},
       Join({fetches, {"DELE 1", "DELE 2", "QUIT"}}), WholesOf(box, 1, 2), 4, {1, 2}, {}},
      // Row 3 is the second part of message 2: it stays, and so does every
      // later message.
      {"a part of message 2 cannot be sent", "READ_WHOLE_DEL", {}, 3, {},
       Join({fetches, {"DELE 1", "QUIT"}}),
       Concat(WholesOf(box, 1, 1), {Whole{2, "uid-2", box[1].substr(0, 8000), false}}), 2, {1},
       {}},
      // The server logs nothing after the line it closes at.
      {"closed inside message 2", "READ_WHOLE_DEL", {}, 0,
       {FakePop3Fault::CloseAt("RETR 2", 10000)}, {"UIDL 1", "RETR 1", "UIDL 2", "RETR 2"},
       Concat(WholesOf(box, 1, 1), {Whole{2, "uid-2", box[1].substr(0, 8000), false}}), 2, {},
       {"Nothing was deleted: the connection to the POP3 server broke before QUIT."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Options options;
    options.messages = box;
    options.capabilities = kPipelining;
    options.refusedMessages = c.refused;
    options.faults = c.faults;
    const CallRecord got = CallWith(options, c.command, 0, c.failRowsFrom);
    EXPECT_EQ(got.returned, 0);
    EXPECT_EQ(Wholes(Delivered(got)), c.wholes);
    EXPECT_EQ(got.Count(), c.count);
    EXPECT_EQ(got.requests, Join({{"CAPA", "STAT"}, c.requests}));
    // The fetches came in one receive: none waited for an answer.
    ASSERT_GE(got.receives.size(), 6u);
    EXPECT_EQ(got.receives[2], got.receives.size() >= 14 ? got.receives[13] : got.receives[5]);
    EXPECT_EQ(got.deleted, c.deleted);
    std::vector<std::string> notes;
    for (const host::Message& message : got.messages) notes.push_back(message.text);
    EXPECT_EQ(notes, c.notes);
  }
}

// More messages than the window: at most 256 messages asked for ahead, each
// once, up to the last plus one.
TEST(PipeliningTest, WholeMessagesBeyondTheWindow) {
  FakePop3Options options;
  options.messages = Mailbox(300);
  options.capabilities = kPipelining;
  const CallRecord got = CallWith(options, "READ_WHOLE", 0);
  EXPECT_EQ(got.returned, 0);
  EXPECT_EQ(Wholes(Delivered(got)), WholesOf(options.messages, 1, 300));
  EXPECT_EQ(got.Count(), 300);
  std::vector<std::string> fetches;
  for (int n = 1; n <= 301; ++n) {
    fetches.push_back("UIDL " + std::to_string(n));
    fetches.push_back("RETR " + std::to_string(n));
  }
  EXPECT_EQ(got.requests, Join({{"CAPA", "STAT"}, fetches}));
  // The first write holds 256 messages' requests, about 5 KB: the fake
  // server takes them in two receives of at most 4 KiB.
  ASSERT_GE(got.receives.size(), 2u + 2 * 257);
  EXPECT_LE(got.receives[2 + 511] - got.receives[2], 1);
}

// Every column of each delivered row, and the texts of the notes: what
// must be the same as from the walk that waits.
std::vector<std::string> RowsOf(const CallRecord& got) {
  std::vector<std::string> rows;
  for (const host::Row& row : Delivered(got)) {
    std::string text;
    for (const host::Field& field : row.columns) {
      text += (field.isText ? field.text : std::to_string(field.number)) + "|";
    }
    rows.push_back(text);
  }
  return rows;
}

std::vector<std::string> NotesOf(const CallRecord& got) {
  std::vector<std::string> notes;
  for (const host::Message& message : got.messages) notes.push_back(message.text);
  return notes;
}

// STAT bounds how far ahead a walk asks, never where it ends: whatever
// count the server gives, the rows, the count, the deletions and the notes
// are those of the walk that waits. Each message is asked for once, ahead
// up to the count plus one, and beyond that one at a time until a request
// is refused.
TEST(PipeliningTest, StatBoundsTheWindowNotTheWalk) {
  const struct {
    const char* command;
    std::vector<std::string> fetch;  // the requests for message #
  } commands[] = {
      {"READ", {"RETR #"}},     {"READ_TOP", {"TOP # 0"}},
      {"READ_DEL", {"RETR #"}}, {"READ_TOP_DEL", {"TOP # 0"}},
      {"LIST", {"LIST #"}},     {"READ_WHOLE", {"UIDL #", "RETR #"}},
      {"READ_WHOLE_DEL", {"UIDL #", "RETR #"}},
  };
  const struct {
    const char* name;
    int count;
  } stats[] = {{"too small", 2}, {"zero", 0}, {"too large", 9}};
  // Message 2 is cut by READ and READ_DEL, and takes three READ_WHOLE rows.
  const std::vector<std::string> box = WholeMailbox(5);
  for (const auto& c : commands) {
    FakePop3Options waiting;
    waiting.messages = box;
    waiting.capabilities = {"TOP", "UIDL"};
    const CallRecord expected = CallWith(waiting, c.command, 0);
    ASSERT_EQ(expected.Count(), std::string(c.command).find("WHOLE") == std::string::npos ? 5 : 7);
    for (const auto& stat : stats) {
      SCOPED_TRACE(std::string(c.command) + ", STAT " + stat.name);
      FakePop3Options options = waiting;
      options.capabilities = kPipelining;
      options.faults = {FakePop3Fault::Canned(
          "STAT", "+OK " + std::to_string(stat.count) + " 20300\r\n")};
      const CallRecord got = CallWith(options, c.command, 0);
      EXPECT_EQ(got.returned, 0);
      EXPECT_EQ(RowsOf(got), RowsOf(expected));
      EXPECT_EQ(got.Count(), expected.Count());
      EXPECT_EQ(got.deleted, expected.deleted);
      EXPECT_EQ(NotesOf(got), NotesOf(expected));

      // The fetches, each once and in order: through the count plus one,
      // or the last message plus one when that is further.
      const int asked = std::max(stat.count + 1, 6);
      std::vector<std::string> fetches;
      for (int n = 1; n <= asked; ++n) {
        for (const std::string& request : c.fetch) fetches.push_back(Numbered(request, n, n)[0]);
      }
      std::vector<std::string> sent;
      std::vector<int> receives;  // of the first request for each message
      for (size_t i = 0; i < got.requests.size(); ++i) {
        const std::string& line = got.requests[i];
        if (line == "CAPA" || line == "STAT" || line == "QUIT" || line.rfind("DELE", 0) == 0) {
          continue;
        }
        if (sent.size() % c.fetch.size() == 0) receives.push_back(got.receives[i]);
        sent.push_back(line);
      }
      EXPECT_EQ(sent, fetches);
      // Up to the count plus one they go out together; after it each waits
      // for the answer before it.
      ASSERT_EQ(receives.size(), static_cast<size_t>(asked));
      for (int n = 2; n <= asked; ++n) {
        if (n <= stat.count + 1) {
          EXPECT_EQ(receives[n - 1], receives[0]) << "message " << n;
        } else {
          EXPECT_GT(receives[n - 1], receives[n - 2]) << "message " << n;
        }
      }
    }
  }
}

// A server that refuses DELE keeps those messages: the rows all come, and
// a note says how many delivered messages stay, pipelined or not.
TEST(PipeliningTest, RefusedDeletionsAreNoted) {
  const std::string three =
      "3 delivered messages were not deleted: the POP3 server refused their DELE. They remain "
      "in the mailbox, and the next call returns them again.";
  const std::string one =
      "1 delivered message was not deleted: the POP3 server refused its DELE. It remains in the "
      "mailbox, and the next call returns it again.";
  const struct {
    const char* name;
    std::string at;
    std::vector<int> deleted;
    std::vector<std::string> notes;
  } refusals[] = {
      {"every DELE refused", "DELE", {}, {three}},
      {"DELE 2 refused", "DELE 2", {1, 3}, {one}},
  };
  for (const char* command : {"READ_DEL", "READ_TOP_DEL", "READ_WHOLE_DEL"}) {
    for (const bool pipelined : {true, false}) {
      for (const auto& r : refusals) {
        SCOPED_TRACE(std::string(command) + (pipelined ? ", pipelined, " : ", waiting, ") +
                     r.name);
        FakePop3Options options;
        options.messages = Mailbox(3);
        options.capabilities = pipelined ? kPipelining : std::vector<std::string>{"TOP", "UIDL"};
        options.faults = {FakePop3Fault::Refused(r.at, "-ERR mailbox is read-only\r\n")};
        const CallRecord got = CallWith(options, command, 0);
        EXPECT_EQ(got.returned, 0);
        EXPECT_EQ(Delivered(got).size(), 3u);
        EXPECT_EQ(got.Count(), 3);
        EXPECT_EQ(got.requests.back(), "QUIT");
        EXPECT_EQ(got.deleted, r.deleted);
        EXPECT_EQ(NotesOf(got), r.notes);
      }
    }
  }
}

}  // namespace
