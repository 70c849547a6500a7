// The command step through the loaded procedure library, as the database
// server calls it, against the fake POP3 server on 127.0.0.1:110: the
// requests the server saw, the rows, QUIT only for the deleting commands,
// the done status and its count, the column descriptions, and what is left
// in the mailbox.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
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
using testing_support::ShortWaitProcedure;

const std::string kOne =
    "From: bob@example.test\r\n"
    "Subject: one\r\n"
    "\r\n"
    "First body.\r\n";
const std::string kTwo =
    "Subject: two\r\n"
    "\r\n"
    ".leading dot\r\n"
    "..two dots\r\n";
const std::string kThree =
    "Subject: \xe9t\xe9\r\n"
    "\r\n"
    "Bytes \x80\xff.\r\n";
const std::string kFour = "Subject: four\r\n\r\n4\r\n";
const std::string kFive = "Subject: five\r\n\r\n5\r\n";

// What the rows carry: the message without the CR LF of its last line, its
// headers with the CR LF of the last one, its size.
std::string Text(const std::string& message) { return message.substr(0, message.size() - 2); }
std::string Headers(const std::string& message) {
  return message.substr(0, message.find("\r\n\r\n") + 2);
}
std::string Size(const std::string& message) { return std::to_string(message.size()); }

const char kDescribeId[] =
    R"({"op":"srv_describe","column":1,"name":"id","namelen":-1,"desttype":56,"destlen":1,)"
    R"("srctype":56,"srclen":1})";
const char kDescribeMessage[] =
    R"({"op":"srv_describe","column":2,"name":"message","namelen":-1,"desttype":167,)"
    R"("destlen":8000,"srctype":167,"srclen":0})";

using Rows = std::vector<std::pair<int32_t, std::string>>;

// One call of the procedure against the fake server (or none). A walk over
// all messages first asks CAPA; these servers refuse it, so the rest is the
// walk that waits for each answer, checked below: the requests come without
// CAPA, and `askedCapabilities` says whether it was asked.
CallRecord CallProcedure(const host::ProcedureLibrary& library, FakePop3Server* server,
                         const std::string& command, int32_t message, int failRowsFrom = 0,
                         bool* askedCapabilities = nullptr,
                         const std::string& address = "127.0.0.1") {
  CallRecord got = testing_support::RunCall(
      library, testing_support::CallParams(address, "alice", "secret", command, message),
      server, failRowsFrom);
  std::string upper = command;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool asked = message == 0 && upper != "DEL" && !got.requests.empty() &&
                     got.requests.front() == "CAPA";
  if (asked) {
    got.requests.erase(got.requests.begin());
    got.receives.erase(got.receives.begin());
  }
  if (askedCapabilities != nullptr) *askedCapabilities = asked;
  return got;
}

// The column descriptions, as JSON lines.
std::vector<std::string> Describes(const CallRecord& got) {
  std::vector<std::string> describes;
  for (const host::Event& event : got.transcript) {
    if (event.op == "srv_describe") describes.push_back(host::ToJson(event));
  }
  return describes;
}

// The host operations after the intake, by name.
std::vector<std::string> OperationsAfterIntake(const CallRecord& got) {
  std::vector<std::string> ops;
  bool intake = true;
  for (const host::Event& event : got.transcript) {
    if (intake && event.op.compare(0, 9, "srv_param") != 0 && event.op != "srv_rpcparams") {
      intake = false;
    }
    if (!intake) ops.push_back(event.op);
  }
  return ops;
}

// The host operations of a successful call after its intake: both columns
// described, four operations per row, then the done status.
std::vector<std::string> ResultOperations(size_t rows) {
  std::vector<std::string> ops = {"srv_describe", "srv_describe"};
  for (size_t i = 0; i < rows; ++i) {
    ops.insert(ops.end(), {"srv_setcoldata", "srv_setcoldata", "srv_setcollen", "srv_sendrow"});
  }
  ops.push_back("srv_senddone");
  return ops;
}

struct Case {
  const char* name;
  std::vector<std::string> mailbox;
  std::set<int> refused;
  std::string command;
  int32_t message;
  std::vector<std::string> requests;
  Rows rows;
  int32_t count;
  std::vector<int> deleted;
};

void CheckCase(const Case& c, const CallRecord& got, bool askedCapabilities) {
  EXPECT_EQ(got.returned, 0);
  EXPECT_EQ(askedCapabilities, c.message == 0 && c.command != "DEL");
  EXPECT_EQ(got.login, (std::vector<std::string>{"USER alice", "PASS secret"}));
  EXPECT_EQ(got.requests, c.requests);
  EXPECT_EQ(got.Pairs(), c.rows);
  ASSERT_EQ(got.dones.size(), 1u);
  EXPECT_EQ(got.dones[0].status, 0x10);
  EXPECT_EQ(got.dones[0].info, 0);
  EXPECT_EQ(got.dones[0].count, c.count);
  EXPECT_TRUE(got.messages.empty());
  EXPECT_EQ(Describes(got), (std::vector<std::string>{kDescribeId, kDescribeMessage}));
  EXPECT_EQ(OperationsAfterIntake(got), ResultOperations(c.rows.size()));
  EXPECT_EQ(got.deleted, c.deleted);
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.command + " " + std::to_string(c.message));
    FakePop3Options options;
    options.messages = c.mailbox;
    options.refusedMessages = c.refused;
    FakePop3Server server(options);
    bool askedCapabilities = false;
    const CallRecord got =
        CallProcedure(Procedure(), &server, c.command, c.message, 0, &askedCapabilities);
    CheckCase(c, got, askedCapabilities);
  }
}

const std::vector<std::string> kThreeMessages = {kOne, kTwo, kThree};

TEST(CommandTest, EachCommandOnOneMessageAndOnAll) {
  const auto& box = kThreeMessages;
  RunCases({
      {"one", box, {}, "READ", 2, {"RETR 2"}, {{2, Text(kTwo)}}, 1, {}},
      {"all", box, {}, "READ", 0, {"RETR 1", "RETR 2", "RETR 3", "RETR 4"},
       {{1, Text(kOne)}, {2, Text(kTwo)}, {3, Text(kThree)}}, 3, {}},
      {"one", box, {}, "READ_TOP", 2, {"TOP 2 0"}, {{2, Headers(kTwo)}}, 1, {}},
      {"all", box, {}, "READ_TOP", 0, {"TOP 1 0", "TOP 2 0", "TOP 3 0", "TOP 4 0"},
       {{1, Headers(kOne)}, {2, Headers(kTwo)}, {3, Headers(kThree)}}, 3, {}},
      {"one", box, {}, "READ_DEL", 2, {"RETR 2", "DELE 2", "QUIT"}, {{2, Text(kTwo)}}, 1, {2}},
      {"all", box, {}, "READ_DEL", 0,
       {"RETR 1", "DELE 1", "RETR 2", "DELE 2", "RETR 3", "DELE 3", "RETR 4", "QUIT"},
       {{1, Text(kOne)}, {2, Text(kTwo)}, {3, Text(kThree)}}, 3, {1, 2, 3}},
      {"one", box, {}, "READ_TOP_DEL", 2, {"TOP 2 0", "DELE 2", "QUIT"}, {{2, Headers(kTwo)}}, 1,
       {2}},
      {"all", box, {}, "READ_TOP_DEL", 0,
       {"TOP 1 0", "DELE 1", "TOP 2 0", "DELE 2", "TOP 3 0", "DELE 3", "TOP 4 0", "QUIT"},
       {{1, Headers(kOne)}, {2, Headers(kTwo)}, {3, Headers(kThree)}}, 3, {1, 2, 3}},
      {"one", box, {}, "LIST", 2, {"LIST 2"}, {{2, Size(kTwo)}}, 1, {}},
      {"all", box, {}, "LIST", 0, {"LIST 1", "LIST 2", "LIST 3", "LIST 4"},
       {{1, Size(kOne)}, {2, Size(kTwo)}, {3, Size(kThree)}}, 3, {}},
      {"one", box, {}, "DEL", 2, {"DELE 2", "QUIT"}, {}, 1, {2}},
      {"all", box, {}, "DEL", 0, {"DELE 1", "DELE 2", "DELE 3", "DELE 4", "QUIT"}, {}, 3,
       {1, 2, 3}},
  });
}

TEST(CommandTest, EmptyMailboxAndMessageAboveTheLast) {
  const std::vector<std::string> none;
  const auto& box = kThreeMessages;
  RunCases({
      {"empty mailbox", none, {}, "READ", 0, {"RETR 1"}, {}, 0, {}},
      {"empty mailbox", none, {}, "READ_TOP", 0, {"TOP 1 0"}, {}, 0, {}},
      {"empty mailbox", none, {}, "READ_DEL", 0, {"RETR 1", "QUIT"}, {}, 0, {}},
      {"empty mailbox", none, {}, "READ_TOP_DEL", 0, {"TOP 1 0", "QUIT"}, {}, 0, {}},
      {"empty mailbox", none, {}, "LIST", 0, {"LIST 1"}, {}, 0, {}},
      {"empty mailbox", none, {}, "DEL", 0, {"DELE 1", "QUIT"}, {}, 0, {}},
      {"above the last", box, {}, "READ", 9, {"RETR 9"}, {}, 0, {}},
      {"above the last", box, {}, "READ_TOP", 9, {"TOP 9 0"}, {}, 0, {}},
      {"above the last", box, {}, "READ_DEL", 9, {"RETR 9", "QUIT"}, {}, 0, {}},
      {"above the last", box, {}, "READ_TOP_DEL", 9, {"TOP 9 0", "QUIT"}, {}, 0, {}},
      {"above the last", box, {}, "LIST", 9, {"LIST 9"}, {}, 0, {}},
      // A refused DELE counts 0, an accepted one 1.
      {"above the last", box, {}, "DEL", 9, {"DELE 9", "QUIT"}, {}, 0, {}},
  });
}

TEST(CommandTest, RefusedMessageEndsTheWalk) {
  const std::vector<std::string> five = {kOne, kTwo, kThree, kFour, kFive};
  RunCases({
      {"2 of 5 refused", five, {2}, "READ", 0, {"RETR 1", "RETR 2"}, {{1, Text(kOne)}}, 1, {}},
      {"2 of 5 refused", five, {2}, "READ_TOP", 0, {"TOP 1 0", "TOP 2 0"}, {{1, Headers(kOne)}},
       1, {}},
      {"2 of 5 refused", five, {2}, "READ_DEL", 0, {"RETR 1", "DELE 1", "RETR 2", "QUIT"},
       {{1, Text(kOne)}}, 1, {1}},
      {"2 of 5 refused", five, {2}, "LIST", 0, {"LIST 1", "LIST 2"}, {{1, Size(kOne)}}, 1, {}},
      {"2 of 5 refused", five, {2}, "DEL", 0, {"DELE 1", "DELE 2", "QUIT"}, {}, 1, {1}},
      {"the one asked for refused", five, {2}, "DEL", 2, {"DELE 2", "QUIT"}, {}, 0, {}},
      {"4 accepted, the 5th refused", {kOne, kTwo, kThree, kFour}, {}, "DEL", 0,
       {"DELE 1", "DELE 2", "DELE 3", "DELE 4", "DELE 5", "QUIT"}, {}, 4, {1, 2, 3, 4}},
  });
}

// A row carries at most 8000 bytes of a text; READ_DEL still deletes the
// whole message.
TEST(CommandTest, LongTextsAreCutTo8000Bytes) {
  auto message = [](size_t textLength) {
    std::string text = "Subject: long\r\n\r\n";
    while (text.size() < textLength) text += "0123456789abcdef\r\n";
    text.resize(textLength);
    return text + "\r\n";
  };
  std::string longHeader = "Subject: ";
  longHeader += std::string(9000, 'h') + "\r\n\r\nbody\r\n";
  const struct {
    std::string command;
    std::string stored;
    std::string row;
    std::vector<int> deleted;
  } cases[] = {
      {"READ", message(7999), Text(message(7999)), {}},
      {"READ", message(8000), Text(message(8000)), {}},
      {"READ", message(8001), Text(message(8001)).substr(0, 8000), {}},
      {"READ_DEL", message(9000), Text(message(9000)).substr(0, 8000), {1}},
      {"READ_TOP", longHeader, Headers(longHeader).substr(0, 8000), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " of " + std::to_string(c.stored.size()) + " bytes");
    FakePop3Options options;
    options.messages = {c.stored};
    FakePop3Server server(options);
    const CallRecord got = CallProcedure(Procedure(), &server, c.command, 1);
    ASSERT_EQ(got.rows.size(), 1u);
    EXPECT_EQ(got.Pairs()[0].second.size(), c.row.size());
    EXPECT_TRUE(got.Pairs()[0].second == c.row);
    int lengthSet = -1;
    for (const host::Event& event : got.transcript) {
      if (event.op == "srv_setcollen") lengthSet = static_cast<int>(event.Number("len"));
    }
    EXPECT_EQ(lengthSet, static_cast<int>(c.row.size()));
    EXPECT_EQ(got.deleted, c.deleted);
  }
}

// LIST sends what follows the last space of the answer, less its last two
// bytes; the id is the number asked for.
TEST(CommandTest, ListAnswerIsShortened) {
  const struct {
    const char* name;
    std::string answer;
    std::string row;
  } cases[] = {
      {"normal", "+OK 1 340\r\n", "340"},
      {"the id is the number asked for", "+OK 7 340\r\n", "340"},
      // "+OK n size" followed by a space or the line end: the size.
      {"words after the size", "+OK 1 340 octets\r\n", "340"},
      {"a space after the size", "+OK 1 340 \r\n", "340"},
      // Any other answer: what follows the last space, less two bytes.
      {"no space: the whole answer", "+OK\r\n", "+OK\r\n"},
      {"positive by +OK in the middle", "* +OK 1 12\r\n", "12"},
      {"a letter right after the size", "+OK 1 340x octets\r\n", "octets"},
      {"no number before the size", "+OK size 340\r\n", "340"},
      {"no size: last space right before CR LF", "+OK 1 \r\n", ""},
      {"two spaces before the size", "+OK 1  340 x\r\n", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Options options;
    options.messages = kThreeMessages;
    options.faults = {FakePop3Fault::Canned("LIST 1", c.answer)};
    FakePop3Server server(options);
    const CallRecord got = CallProcedure(Procedure(), &server, "LIST", 1);
    EXPECT_EQ(got.Pairs(), (Rows{{1, c.row}}));
    ASSERT_EQ(got.dones.size(), 1u);
    EXPECT_EQ(got.dones[0].count, 1);
  }
}

// When srv_sendrow fails (the client has gone), every walk ends there: no
// further request, the count is the rows delivered. The deleting commands
// send no DELE for that message and still send QUIT for the delivered rows.
TEST(CommandTest, UndeliveredRowEndsEveryWalk) {
  const std::vector<std::string> box = {kOne, kTwo, kThree, kFour};
  struct Command {
    const char* name;
    std::string verb;
    bool deleting;
  };
  const Command commands[] = {{"READ", "RETR", false},
                              {"READ_TOP", "TOP", false},
                              {"READ_DEL", "RETR", true},
                              {"READ_TOP_DEL", "TOP", true},
                              {"LIST", "LIST", false}};
  auto request = [](const Command& c, int n) {
    return c.verb + " " + std::to_string(n) + (c.verb == "TOP" ? " 0" : "");
  };
  auto row = [&](const Command& c, int n) {
    const std::string& m = box[static_cast<size_t>(n - 1)];
    return c.verb == "RETR" ? Text(m) : c.verb == "TOP" ? Headers(m) : Size(m);
  };
  for (const Command& c : commands) {
    // (message, failing row): all messages with the first or the third row
    // failing, and the one message asked for failing.
    for (const auto& [message, failFrom] : {std::pair<int, int>{0, 1}, {0, 3}, {2, 1}}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(message) + ", rows fail from " +
                   std::to_string(failFrom));
      std::vector<std::string> requests;
      Rows rows;
      std::vector<int> deleted;
      const int first = message == 0 ? 1 : message;
      const int last = message == 0 ? failFrom : message;
      for (int n = first; n <= last; ++n) {
        requests.push_back(request(c, n));
        rows.emplace_back(n, row(c, n));
        if (c.deleting && n < last) {
          requests.push_back("DELE " + std::to_string(n));
          deleted.push_back(n);
        }
      }
      if (c.deleting) requests.push_back("QUIT");
      FakePop3Options options;
      options.messages = box;
      FakePop3Server server(options);
      const CallRecord got = CallProcedure(Procedure(), &server, c.name, message, failFrom);
      EXPECT_EQ(got.returned, 0);
      EXPECT_EQ(got.requests, requests);
      EXPECT_EQ(got.Pairs(), rows);
      ASSERT_EQ(got.dones.size(), 1u);
      EXPECT_EQ(got.dones[0].status, 0x10);
      EXPECT_EQ(got.dones[0].count, static_cast<int32_t>(rows.size()) - 1);
      EXPECT_TRUE(got.messages.empty());
      EXPECT_EQ(got.deleted, deleted);
    }
  }
}

// No connection or no login: the informational message that says why, the
// login message and the error done status, no column described, no QUIT,
// for every command.
TEST(CommandTest, FailedLoginDescribesNothing) {
  struct Server {
    const char* name;
    bool running;
    std::function<void(FakePop3Options&)> script;
    std::vector<std::string> seen;
    std::string reason;
  };
  const Server servers[] = {
      {"wrong password", true, [](FakePop3Options& o) { o.refusePassword = true; },
       {"USER alice", "PASS secret"}, "127.0.0.1:110: PASS refused: -ERR invalid password"},
      {"unknown user", true, [](FakePop3Options& o) { o.user = "bob"; }, {"USER alice"},
       "127.0.0.1:110: USER refused: -ERR unknown user"},
      {"negative greeting", true, [](FakePop3Options& o) { o.greeting = "-ERR busy\r\n"; }, {},
       "127.0.0.1:110: the greeting is negative: -ERR busy"},
      {"closed before the greeting", true,
       [](FakePop3Options& o) { o.faults = {FakePop3Fault::CloseAt("")}; }, {},
       "127.0.0.1:110: the server closed the connection before the greeting"},
      {"closed after USER", true,
       [](FakePop3Options& o) { o.faults = {FakePop3Fault::CloseAt("USER")}; }, {"USER alice"},
       "127.0.0.1:110: the server closed the connection before answering USER"},
      {"no server", false, [](FakePop3Options&) {}, {},
       "127.0.0.1:110: the connection was refused"},
  };
  for (const Server& s : servers) {
    for (const char* command : {"READ", "READ_TOP", "READ_DEL", "READ_TOP_DEL", "LIST", "DEL",
                                "READ_WHOLE", "READ_WHOLE_DEL", "UIDL", "ENVELOPE", "HEADERS",
                                "READ_TEXT", "ATTACHMENTS"}) {
      SCOPED_TRACE(std::string(s.name) + ": " + command);
      FakePop3Options options;
      options.messages = kThreeMessages;
      s.script(options);
      std::unique_ptr<FakePop3Server> server;
      if (s.running) server = std::make_unique<FakePop3Server>(options);
      const CallRecord got = CallProcedure(Procedure(), server.get(), command, 0);
      EXPECT_EQ(got.returned, 1);
      EXPECT_TRUE(Describes(got).empty());
      EXPECT_TRUE(got.rows.empty());
      ASSERT_EQ(got.messages.size(), 2u);
      EXPECT_EQ(got.messages[0].type, 1);
      EXPECT_EQ(got.messages[0].number, 20002);
      EXPECT_EQ(got.messages[0].msgClass, 0);
      EXPECT_EQ(got.messages[0].state, 1);
      EXPECT_EQ(got.messages[0].line, 0);
      EXPECT_EQ(got.messages[0].text, s.reason);
      EXPECT_EQ(got.messages[1].type, 2);
      EXPECT_EQ(got.messages[1].number, 20001);
      EXPECT_EQ(got.messages[1].msgClass, 1);
      EXPECT_EQ(got.messages[1].state, 1);
      EXPECT_EQ(got.messages[1].line, 304);
      EXPECT_EQ(got.messages[1].text, "Can not establish connection to POP3 server.");
      ASSERT_EQ(got.dones.size(), 1u);
      EXPECT_EQ(got.dones[0].status, 3);
      EXPECT_EQ(got.dones[0].count, 0);
      EXPECT_EQ(OperationsAfterIntake(got),
                (std::vector<std::string>{"srv_sendmsg", "srv_sendmsg", "srv_senddone"}));
      if (server) {
        std::vector<std::string> seen = got.login;
        seen.insert(seen.end(), got.requests.begin(), got.requests.end());
        EXPECT_EQ(seen, s.seen);
      }
    }
  }
}

// An exchange that broke down (no answer within the idle limit, a closed or
// reset connection) ends the conversation: no request after it, no QUIT, so
// the server deletes nothing. The call still succeeds with the rows so far;
// a note says what did not happen. The library with the 1 s idle limit; the
// late answers come 1.5 s late.
const char kNotDeletedBroken[] =
    "Nothing was deleted: the connection to the POP3 server broke before QUIT.";
const char kBroken[] = "The connection to the POP3 server broke; the result may be incomplete.";
const char kQuitRefused[] =
    "Nothing was deleted: the POP3 server refused QUIT: -ERR some deleted messages not removed";
const char kNoQuitAnswer[] =
    "The deletions may not have been carried out: the connection to the POP3 server broke "
    "before it answered QUIT.";
const char kOneNotDeleted[] =
    "1 delivered message was not deleted: the POP3 server refused its DELE. It remains in the "
    "mailbox, and the next call returns it again.";
const char kThreeNotDeleted[] =
    "3 delivered messages were not deleted: the POP3 server refused their DELE. They remain in "
    "the mailbox, and the next call returns them again.";

struct NoteCase {
  const char* name;
  std::vector<FakePop3Fault> faults;
  std::string command;
  int32_t message;
  std::vector<std::string> requests;
  Rows rows;
  int32_t count;
  std::string note;  // empty: no note
  std::vector<int> deleted;
  std::string address = "127.0.0.1";  // parameter 1
};

void RunNoteCases(const std::vector<NoteCase>& cases) {
  for (const NoteCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.command + " " + std::to_string(c.message));
    FakePop3Options options;
    options.messages = kThreeMessages;
    options.faults = c.faults;
    FakePop3Server server(options);
    const CallRecord got =
        CallProcedure(ShortWaitProcedure(), &server, c.command, c.message, 0, nullptr, c.address);
    EXPECT_EQ(got.returned, 0);
    EXPECT_EQ(got.requests, c.requests);
    EXPECT_EQ(got.Pairs(), c.rows);
    ASSERT_EQ(got.dones.size(), 1u);
    EXPECT_EQ(got.dones[0].status, 0x10);
    EXPECT_EQ(got.dones[0].count, c.count);
    std::vector<std::string> expected = ResultOperations(c.rows.size());
    if (c.note.empty()) {
      EXPECT_TRUE(got.messages.empty());
    } else {
      ASSERT_EQ(got.messages.size(), 1u);
      const host::Message& note = got.messages[0];
      EXPECT_EQ(note.type, 1);
      EXPECT_EQ(note.number, 20003);
      EXPECT_EQ(note.msgClass, 0);
      EXPECT_EQ(note.state, 1);
      EXPECT_EQ(note.text, c.note);
      // After the rows, right before the done status.
      expected.insert(expected.end() - 1, "srv_sendmsg");
    }
    EXPECT_EQ(OperationsAfterIntake(got), expected);
    EXPECT_EQ(got.deleted, c.deleted);
  }
}

TEST(CommandTest, BrokenConversationEndsTheCall) {
  using F = FakePop3Fault;
  const unsigned late = 1500;
  const Rows one = {{1, Text(kOne)}};
  const Rows oneTop = {{1, Headers(kOne)}};
  RunNoteCases({
      {"DELE 1 answered late", {F::Late("DELE 1", late)}, "READ_TOP_DEL", 0,
       {"TOP 1 0", "DELE 1"}, oneTop, 1, kNotDeletedBroken, {}},
      {"DELE 1 answered late", {F::Late("DELE 1", late)}, "READ_DEL", 0, {"RETR 1", "DELE 1"}, one,
       1, kNotDeletedBroken, {}},
      {"DELE 1 answered late", {F::Late("DELE 1", late)}, "READ_DEL", 1, {"RETR 1", "DELE 1"}, one,
       1, kNotDeletedBroken, {}},
      {"DELE 1 answered late", {F::Late("DELE 1", late)}, "DEL", 1, {"DELE 1"}, {}, 0,
       kNotDeletedBroken, {}},
      {"DELE 2 answered late", {F::Late("DELE 2", late)}, "DEL", 0, {"DELE 1", "DELE 2"}, {}, 0,
       kNotDeletedBroken, {}},
      {"RETR 2 answered late", {F::Late("RETR 2", late)}, "READ_DEL", 0,
       {"RETR 1", "DELE 1", "RETR 2"}, one, 1, kNotDeletedBroken, {}},
      {"RETR 2 answered late", {F::Late("RETR 2", late)}, "READ", 0, {"RETR 1", "RETR 2"}, one, 1,
       kBroken, {}},
      {"RETR 2 answered late", {F::Late("RETR 2", late)}, "READ", 2, {"RETR 2"}, {}, 0, kBroken,
       {}},
      {"TOP 2 answered late", {F::Late("TOP 2", late)}, "READ_TOP", 0, {"TOP 1 0", "TOP 2 0"},
       oneTop, 1, kBroken, {}},
      {"TOP 2 answered late", {F::Late("TOP 2", late)}, "READ_TOP_DEL", 2, {"TOP 2 0"}, {}, 0,
       kBroken, {}},
      {"LIST 2 answered late", {F::Late("LIST 2", late)}, "LIST", 0, {"LIST 1", "LIST 2"},
       {{1, Size(kOne)}}, 1, kBroken, {}},
      {"closed instead of the answer to DELE 1", {F::CloseAt("DELE 1")}, "READ_DEL", 0,
       {"RETR 1", "DELE 1"}, one, 1, kNotDeletedBroken, {}},
      // The next request finds the connection closed (the server never
      // receives it).
      {"closed after the answer to DELE 1", {F::CloseAt("DELE 1", F::kWhole)}, "READ_DEL", 0,
       {"RETR 1", "DELE 1"}, one, 1, kNotDeletedBroken, {}},
      {"closed after the answer to DELE 1", {F::CloseAt("DELE 1", F::kWhole)}, "DEL", 0,
       {"DELE 1"}, {}, 0, kNotDeletedBroken, {}},
      {"reset instead of the answer to DELE 1", {F::ResetAt("DELE 1")}, "READ_TOP_DEL", 0,
       {"TOP 1 0", "DELE 1"}, oneTop, 1, kNotDeletedBroken, {}},
      {"reset inside RETR 2", {F::ResetAt("RETR 2", 10)}, "READ", 0, {"RETR 1", "RETR 2"}, one, 1,
       kBroken, {}},
      {"silent inside RETR 2", {F::SilentAt("RETR 2", 10)}, "READ", 0, {"RETR 1", "RETR 2"}, one,
       1, kBroken, {}},
      {"closed inside RETR 1", {F::CloseAt("RETR 1", 10)}, "READ_DEL", 0, {"RETR 1"}, {}, 0,
       kBroken, {}},
  });
}

// QUIT is when a POP3 server deletes: a refused QUIT means nothing was
// deleted. A QUIT whose answer never came may or may not have been carried
// out (the fake server deletes before it falls silent).
TEST(CommandTest, RefusedQuitDeletesNothing) {
  using F = FakePop3Fault;
  const F refused = F::Refused("QUIT", "-ERR some deleted messages not removed\r\n");
  const Rows all = {{1, Text(kOne)}, {2, Text(kTwo)}, {3, Text(kThree)}};
  RunNoteCases({
      {"QUIT refused", {refused}, "READ_DEL", 0,
       {"RETR 1", "DELE 1", "RETR 2", "DELE 2", "RETR 3", "DELE 3", "RETR 4", "QUIT"}, all, 3,
       kQuitRefused, {}},
      {"QUIT refused", {refused}, "READ_TOP_DEL", 2, {"TOP 2 0", "DELE 2", "QUIT"},
       {{2, Headers(kTwo)}}, 1, kQuitRefused, {}},
      {"QUIT refused", {refused}, "DEL", 2, {"DELE 2", "QUIT"}, {}, 0, kQuitRefused, {}},
      {"QUIT refused", {refused}, "DEL", 0, {"DELE 1", "DELE 2", "DELE 3", "DELE 4", "QUIT"}, {},
       0, kQuitRefused, {}},
      {"QUIT refused, quoting +OK", {F::Refused("QUIT", "-ERR not removed, +OK never\r\n")},
       "DEL", 2, {"DELE 2", "QUIT"}, {}, 0,
       "Nothing was deleted: the POP3 server refused QUIT: -ERR not removed, +OK never", {}},
      // The quoted answer never shows the password, nor a byte a terminal
      // would act on.
      {"QUIT refused, quoting the password",
       {F::Refused("QUIT", "-ERR \x1b[31mnot removed for secret\x07\x7f\r\n")}, "DEL", 2,
       {"DELE 2", "QUIT"}, {}, 0,
       "Nothing was deleted: the POP3 server refused QUIT: -ERR ?[31mnot removed for (hidden)??",
       {}},
      // Nothing was to be deleted: nothing to say.
      {"QUIT refused, nothing to delete", {refused}, "READ_DEL", 9, {"RETR 9", "QUIT"}, {}, 0,
       "", {}},
      {"QUIT refused, nothing to delete", {refused}, "DEL", 9, {"DELE 9", "QUIT"}, {}, 0, "", {}},
      {"no answer to QUIT", {F::SilentAt("QUIT")}, "DEL", 0,
       {"DELE 1", "DELE 2", "DELE 3", "DELE 4", "QUIT"}, {}, 0, kNoQuitAnswer, {1, 2, 3}},
      {"QUIT answered late", {F::Late("QUIT", 1500)}, "READ_DEL", 2, {"RETR 2", "DELE 2", "QUIT"},
       {{2, Text(kTwo)}}, 1, kNoQuitAnswer, {2}},
  });
}

// A status line that begins with -ERR is a refusal whatever it holds: a
// refused DELE is not counted (and does not end a READ_DEL walk), a refused
// RETR or TOP is not read as the start of a message. With the 1 s library, a
// refusal read as a message would break the call after a second, with a note.
TEST(CommandTest, RefusalThatQuotesOkIsARefusal) {
  using F = FakePop3Fault;
  const std::string refusal = "-ERR deletion refused, +OK not given\r\n";
  const std::string noSuch = "-ERR no such message (+OK)\r\n";
  RunNoteCases({
      {"DELE 2 refused", {F::Refused("DELE 2", refusal)}, "DEL", 0, {"DELE 1", "DELE 2", "QUIT"},
       {}, 1, "", {1}},
      {"DELE 2 refused", {F::Refused("DELE 2", refusal)}, "DEL", 2, {"DELE 2", "QUIT"}, {}, 0, "",
       {}},
      {"DELE 1 refused", {F::Refused("DELE 1", refusal)}, "READ_DEL", 0,
       {"RETR 1", "DELE 1", "RETR 2", "DELE 2", "RETR 3", "DELE 3", "RETR 4", "QUIT"},
       {{1, Text(kOne)}, {2, Text(kTwo)}, {3, Text(kThree)}}, 3, kOneNotDeleted, {2, 3}},
      {"RETR 2 refused", {F::Refused("RETR 2", noSuch)}, "READ", 0, {"RETR 1", "RETR 2"},
       {{1, Text(kOne)}}, 1, "", {}},
      {"TOP 2 refused", {F::Refused("TOP 2", noSuch)}, "READ_TOP_DEL", 0,
       {"TOP 1 0", "DELE 1", "TOP 2 0", "QUIT"}, {{1, Headers(kOne)}}, 1, "", {1}},
      {"LIST 2 refused", {F::Refused("LIST 2", noSuch)}, "LIST", 0, {"LIST 1", "LIST 2"},
       {{1, Size(kOne)}}, 1, "", {}},
  });
}

// A delivered message whose DELE the server refused stays in the mailbox:
// a note says how many, unless another already says that nothing was
// deleted. DEL needs none: its count says what was deleted.
TEST(CommandTest, RefusedDeletionsAreNoted) {
  using F = FakePop3Fault;
  const F everyDele = F::Refused("DELE", "-ERR mailbox is read-only\r\n");
  const F quit = F::Refused("QUIT", "-ERR some deleted messages not removed\r\n");
  const Rows all = {{1, Text(kOne)}, {2, Text(kTwo)}, {3, Text(kThree)}};
  const std::vector<std::string> walk = {"RETR 1", "DELE 1", "RETR 2", "DELE 2",
                                         "RETR 3", "DELE 3", "RETR 4", "QUIT"};
  RunNoteCases({
      {"every DELE refused", {everyDele}, "READ_DEL", 0, walk, all, 3, kThreeNotDeleted, {}},
      {"every DELE refused", {everyDele}, "READ_TOP_DEL", 2, {"TOP 2 0", "DELE 2", "QUIT"},
       {{2, Headers(kTwo)}}, 1, kOneNotDeleted, {}},
      // Nothing was accepted, so the refused QUIT took nothing with it.
      {"every DELE refused, and QUIT", {everyDele, quit}, "READ_DEL", 0, walk, all, 3,
       kThreeNotDeleted, {}},
      {"DELE 2 refused, and QUIT", {F::Refused("DELE 2", "-ERR no\r\n"), quit}, "READ_DEL", 0,
       walk, all, 3, kQuitRefused, {}},
      {"every DELE refused", {everyDele}, "DEL", 2, {"DELE 2", "QUIT"}, {}, 0, "", {}},
  });
}

// DEL n with uid= deletes message n only when UIDL n gives that id: a
// number that now names another message, or a message without an id,
// deletes nothing, and a note says why. QUIT ends the conversation either
// way, as for any DEL.
TEST(CommandTest, GuardedDeletionChecksTheUniqueId) {
  using F = FakePop3Fault;
  const std::string uidTwo = "pop3://127.0.0.1?uid=uid-2";
  RunNoteCases({
      {"the id given", {}, "DEL", 2, {"UIDL 2", "DELE 2", "QUIT"}, {}, 1, "", {2}, uidTwo},
      {"another id", {}, "DEL", 3, {"UIDL 3", "QUIT"}, {}, 0,
       "Nothing was deleted: message 3 has the unique id uid-3, not uid-2.", {}, uidTwo},
      // The id given is percent-decoded, and compared byte for byte.
      {"an id with & and %", {F::Canned("UIDL 2", "+OK 2 a&b%C\r\n")}, "DEL", 2,
       {"UIDL 2", "DELE 2", "QUIT"}, {}, 1, "", {2}, "pop3://127.0.0.1?uid=a%26b%25C"},
      {"an id in another case", {F::Canned("UIDL 2", "+OK 2 a&b%C\r\n")}, "DEL", 2,
       {"UIDL 2", "QUIT"}, {}, 0, "Nothing was deleted: message 2 has the unique id a&b%C, not a&b%c.",
       {}, "pop3://127.0.0.1?uid=a%26b%25c"},
      {"no such message", {}, "DEL", 9, {"UIDL 9", "QUIT"}, {}, 0,
       "Nothing was deleted: the POP3 server gave no unique id for message 9: -ERR no such "
       "message",
       {}, uidTwo},
      {"an answer without a valid id", {F::Canned("UIDL 2", "+OK 2 uid\x01-2\r\n")}, "DEL", 2,
       {"UIDL 2", "QUIT"}, {}, 0,
       "Nothing was deleted: the POP3 server gave no unique id for message 2: +OK 2 uid?-2", {},
       uidTwo},
      {"the id given, DELE refused", {F::Refused("DELE 2", "-ERR read-only\r\n")}, "DEL", 2,
       {"UIDL 2", "DELE 2", "QUIT"}, {}, 0, "", {}, uidTwo},
      {"the id given, QUIT refused",
       {F::Refused("QUIT", "-ERR some deleted messages not removed\r\n")}, "DEL", 2,
       {"UIDL 2", "DELE 2", "QUIT"}, {}, 0, kQuitRefused, {}, uidTwo},
      {"closed instead of the answer to UIDL 2", {F::CloseAt("UIDL 2")}, "DEL", 2, {"UIDL 2"},
       {}, 0, kBroken, {}, uidTwo},
  });
}

}  // namespace
