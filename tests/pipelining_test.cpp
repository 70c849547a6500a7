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

struct Outcome {
  int returned = -1;
  std::vector<std::string> requests;  // after USER and PASS
  std::vector<int> receives;          // which receive brought each of them
  Rows rows;                          // the rows the host took
  int32_t count = -1;
  std::vector<host::Message> messages;
  std::vector<int> deleted;
};

Outcome CallWith(FakePop3Options options, const std::string& command, int32_t message,
            int failRowsFrom = 0) {
  FakePop3Server server(options);
  host::Call call({host::Param::Text("127.0.0.1"), host::Param::Text("alice"),
                   host::Param::Text("secret"), host::Param::Text(command),
                   host::Param::Int(message)});
  if (failRowsFrom > 0) call.FailRowsFrom(failRowsFrom);
  Outcome outcome;
  FinishWithin(std::chrono::seconds(60), command.c_str(),
               [&] { outcome.returned = Procedure().Execute(call); });
  for (const host::Row& row : call.Rows()) {
    if (failRowsFrom == 0 || static_cast<int>(outcome.rows.size()) + 1 < failRowsFrom) {
      outcome.rows.emplace_back(row.id, row.message);
    }
  }
  if (!call.Dones().empty()) outcome.count = call.Dones().back().count;
  outcome.messages = call.Messages();
  EXPECT_TRUE(server.WaitForEnded(1));
  const std::vector<FakePop3Server::LoggedLine> log = server.Log();
  for (size_t i = 2; i < log.size(); ++i) {
    std::string line = log[i].bytes;
    line.resize(line.size() - 2);
    outcome.requests.push_back(line);
    outcome.receives.push_back(log[i].receive);
  }
  outcome.deleted = server.Deleted();
  return outcome;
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
    const Outcome got = CallWith(options, c.command, 0);
    EXPECT_EQ(got.returned, 0);
    EXPECT_EQ(got.rows, c.rows);
    EXPECT_EQ(got.count, 5);
    EXPECT_TRUE(got.messages.empty());
    const std::vector<std::string> fetches = Numbered(c.fetch, 1, 6);
    EXPECT_EQ(got.requests,
              c.deleting ? Join({{"CAPA", "STAT"}, fetches, Numbered("DELE #", 1, 5), {"QUIT "}})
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
       {"CAPA", "RETR 1", "DELE 1", "RETR 2", "DELE 2", "RETR 3", "QUIT "}},
      {"CAPA refused", {}, "LIST", 0, {"CAPA", "LIST 1", "LIST 2", "LIST 3"}},
      {"DEL 0", kPipelining, "DEL", 0, {"DELE 1", "DELE 2", "DELE 3", "QUIT "}},
      {"one message", kPipelining, "READ", 2, {"RETR 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Options options;
    options.messages = Mailbox(2);
    options.capabilities = c.capabilities;
    const Outcome got = CallWith(options, c.command, c.message);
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
    const Outcome got = CallWith(options, "READ_DEL", 0);
    EXPECT_EQ(got.returned, 0);
    EXPECT_EQ(got.rows, Texts(1, 2, false));
    EXPECT_EQ(got.count, 2);
    EXPECT_EQ(got.requests, Join({{"CAPA", "STAT"}, Numbered("RETR #", 1, 6),
                                  {"DELE 1", "DELE 2", "QUIT "}}));
    EXPECT_EQ(got.deleted, std::vector<int>({1, 2}));
  }
  {
    SCOPED_TRACE("the third row cannot be sent, READ_TOP_DEL 0");
    FakePop3Options options;
    options.messages = Mailbox(5);
    options.capabilities = kPipelining;
    const Outcome got = CallWith(options, "READ_TOP_DEL", 0, 3);
    EXPECT_EQ(got.returned, 0);
    EXPECT_EQ(got.rows, Texts(1, 2, true));
    EXPECT_EQ(got.count, 2);
    EXPECT_EQ(got.requests, Join({{"CAPA", "STAT"}, Numbered("TOP # 0", 1, 6),
                                  {"DELE 1", "DELE 2", "QUIT "}}));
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
    const Outcome got = CallWith(options, "READ", 0);
    EXPECT_EQ(got.returned, 0);
    EXPECT_EQ(got.rows, Texts(1, 300, false));
    EXPECT_EQ(got.count, 300);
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
  const Outcome got = CallWith(options, "READ_DEL", 0);
  EXPECT_EQ(got.returned, 0);
  EXPECT_EQ(got.rows, Texts(1, 2, false));
  EXPECT_EQ(got.count, 2);
  EXPECT_EQ(std::count(got.requests.begin(), got.requests.end(), "QUIT "), 0);
  EXPECT_TRUE(got.deleted.empty());
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].number, 20003);
  EXPECT_NE(got.messages[0].text.find("Nothing was deleted"), std::string::npos);
}

}  // namespace
