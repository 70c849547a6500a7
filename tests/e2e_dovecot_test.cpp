// End to end: the procedure against a real POP3 server, Debian's Dovecot,
// started privately on 127.0.0.1:110. Every case runs twice: through the
// loaded library as the database server calls it, and through
// mailquarry-exec --json. Each case gets a fresh mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/call.h"
#include "tests/support/dovecot.h"
#include "tests/support/procedure.h"

namespace {

using testing_support::Crlf;
using testing_support::Dovecot;

const char kPassword[] = "secret";
const char kLoginFailed[] = "Can not establish connection to POP3 server.";

// One server for the whole binary; it is stopped when the binary exits.
Dovecot& Server() {
  static Dovecot server;
  return server;
}

// --- The mailbox the cases run on, stored with LF line ends -------------

std::string LongMessage() {
  std::string message =
      "From: Reports <reports@example.com>\nTo: bob@example.com\n"
      "Subject: Monthly figures\n\n";
  for (int line = 1; message.size() < 20000; ++line) {
    message += "Line " + std::to_string(line) + " of the report, long enough to fill a row.\n";
  }
  return message;
}

std::string EightBitMessage() {
  std::string message =
      "From: J\xC3\xBCrgen <juergen@example.com>\nTo: bob@example.com\n"
      "Subject: Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\n"
      "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
      "Sch\xC3\xB6ne Gr\xC3\xBC\xC3\x9F" "e, \xE2\x82\xAC 5 f\xC3\xBCr dich.\n";
  for (int byte = 0x80; byte <= 0xFF; ++byte) message += static_cast<char>(byte);
  return message + "\n";
}

const std::vector<std::string>& Mailbox() {
  static const std::vector<std::string> messages = {
      "From: Alice <alice@example.com>\nTo: bob@example.com\nSubject: Lunch on Friday\n"
      "Date: Tue, 10 Dec 2024 09:15:00 +0000\nMessage-ID: <lunch@example.com>\n\n"
      "Hi Bob,\n\nshall we meet at noon?\n\nAlice\n",
      LongMessage(),
      // Dovecot sends each of these lines with one more dot in front.
      "From: Carol <carol@example.com>\nSubject: Dots\n\n"
      ".leading dot\n..two leading dots\n.\nin the . middle\n.\n",
      EightBitMessage(),
      // Dovecot ends the answer with a CR LF of its own here.
      "From: Dave <dave@example.com>\nSubject: No line end\n\nThe last line has no line end",
  };
  return messages;
}

// --- What the rows must hold --------------------------------------------

// RETR: the message as sent, less the CR LF that belongs to the end marker,
// cut after 8000 bytes.
std::string RetrRow(const std::string& stored) {
  std::string text = Crlf(stored);
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  return text.substr(0, 8000);
}

// TOP n 0: the header lines, each with its CR LF; the blank line after them
// ends the answer.
std::string TopRow(const std::string& stored) {
  const std::string text = Crlf(stored);
  return text.substr(0, text.find("\r\n\r\n") + 2);
}

// LIST n: the size that Dovecot reports, the message's size with CR LF.
std::string ListRow(const std::string& stored) { return std::to_string(Crlf(stored).size()); }

// --- One call, through either path ------------------------------------------

enum class Path { kLibrary, kExec };

using testing_support::CallRecord;

struct Request {
  std::string server = "127.0.0.1";
  std::string user;
  std::string password = kPassword;
  std::string command;
  int32_t message = 0;
};

// The call runs on this thread: the test also runs under valgrind, and when
// the library that this thread loaded is called on another, glibc's loader
// leaves a block of 24 bytes that memcheck counts as lost.
CallRecord ViaLibrary(const Request& request, int failRowsFrom = 0) {
  return testing_support::RunCall(
      testing_support::Procedure(),
      testing_support::CallParams(request.server, request.user, request.password,
                                  request.command, request.message),
      nullptr, failRowsFrom, std::chrono::milliseconds(0));
}

// One line of mailquarry-exec --json: a flat object of texts and integers.
// \u00XX stands for the byte XX.
std::map<std::string, std::string> ParseJsonLine(const std::string& line) {
  size_t i = 0;
  auto fail = [&line]() -> char { throw std::runtime_error("not a JSON line: " + line); };
  auto next = [&]() { return i < line.size() ? line[i++] : fail(); };
  auto expect = [&](char c) {
    if (next() != c) fail();
  };
  auto text = [&]() {
    expect('"');
    std::string out;
    for (char c = next(); c != '"'; c = next()) {
      if (c != '\\') {
        out += c;
        continue;
      }
      switch (const char escaped = next()) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (i + 4 > line.size()) fail();
          const unsigned long code = std::stoul(line.substr(i, 4), nullptr, 16);
          if (code > 0xFF) fail();
          out += static_cast<char>(code);
          i += 4;
          break;
        }
        default: out += escaped;
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  expect('{');
  while (i < line.size() && line[i] != '}') {
    if (!fields.empty()) expect(',');
    const std::string key = text();
    expect(':');
    if (i < line.size() && line[i] == '"') {
      fields[key] = text();
    } else {
      const size_t end = line.find_first_of(",}", i);
      if (end == std::string::npos) fail();
      fields[key] = line.substr(i, end - i);
      i = end;
    }
  }
  expect('}');
  return fields;
}

std::string SqlText(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

CallRecord ViaExec(const Request& request) {
  const std::string params = SqlText(request.server) + ", " + SqlText(request.user) + ", " +
                             SqlText(request.password) + ", " + SqlText(request.command) + ", " +
                             std::to_string(request.message);
  int status = -1;
  const std::string output = testing_support::RunExec({"--json", params}, &status);
  CallRecord outcome;
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = output.find('\n', start);
    const std::string line = output.substr(start, end - start);
    start = end == std::string::npos ? output.size() : end + 1;
    std::map<std::string, std::string> event = ParseJsonLine(line);
    const std::string& op = event["op"];
    if (op == "return") {
      outcome.returned = std::stoi(event.at("value"));
      continue;
    }
    host::Event recorded;
    recorded.op = op;
    outcome.transcript.push_back(recorded);
    if (op == "srv_sendrow") {
      host::Row row;
      row.id = std::stoi(event.at("id"));
      row.message = event.at("message");
      outcome.rows.push_back(row);
    } else if (op == "srv_sendmsg") {
      host::Message message;
      message.text = event.at("text");
      outcome.messages.push_back(message);
    } else if (op == "srv_senddone") {
      outcome.dones.push_back(host::Done{std::stoi(event.at("status")), std::stoi(event.at("info")),
                                         std::stoi(event.at("count"))});
    }
  }
  // The exit status tells the same as the procedure's return value.
  EXPECT_EQ(status, outcome.returned) << output;
  return outcome;
}

CallRecord CallProcedure(Path path, const Request& request) {
  return path == Path::kLibrary ? ViaLibrary(request) : ViaExec(request);
}

// A call that succeeded: both columns described, the rows, one done status
// with the count, no message but the notes expected.
void ExpectSuccess(const CallRecord& outcome, const std::vector<int32_t>& ids,
                   const std::vector<std::string>& texts, int32_t count,
                   const std::vector<std::string>& notes = {}) {
  EXPECT_EQ(outcome.returned, XP_NOERROR);
  EXPECT_EQ(outcome.Described(), 2);
  EXPECT_EQ(outcome.Notes(), notes);
  ASSERT_EQ(outcome.Ids(), ids);
  ASSERT_EQ(outcome.Texts().size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(outcome.Texts()[i], texts[i]) << "row " << i + 1;
  ASSERT_EQ(outcome.dones.size(), 1u);
  EXPECT_EQ(outcome.dones[0].status, SRV_DONE_COUNT);
  EXPECT_EQ(outcome.dones[0].info, 0);
  EXPECT_EQ(outcome.dones[0].count, count);
}

// A failed login: the informational message with the reason, the error
// message and the error done status.
void ExpectLoginFailed(const CallRecord& outcome, const std::string& reason) {
  EXPECT_EQ(outcome.returned, XP_ERROR);
  EXPECT_EQ(outcome.Described(), 0);
  EXPECT_TRUE(outcome.Ids().empty());
  EXPECT_EQ(outcome.Notes(), (std::vector<std::string>{reason, kLoginFailed}));
  ASSERT_EQ(outcome.dones.size(), 1u);
  EXPECT_EQ(outcome.dones[0].status, SRV_DONE_MORE | SRV_DONE_ERROR);
  EXPECT_EQ(outcome.dones[0].count, 0);
}

enum class RowKind { kNone, kRetr, kTop, kList };

std::string ExpectedRow(RowKind kind, const std::string& stored) {
  switch (kind) {
    case RowKind::kRetr: return RetrRow(stored);
    case RowKind::kTop: return TopRow(stored);
    case RowKind::kList: return ListRow(stored);
    case RowKind::kNone: break;
  }
  return std::string();
}

class EndToEnd : public testing::TestWithParam<Path> {};

TEST_P(EndToEnd, CommandsOnGeneratedMailbox) {
  struct Case {
    const char* command;
    int32_t message;
    RowKind kind;
    std::vector<int32_t> rows;  // messages that give a row, in order
    int32_t count;
    std::vector<int> remaining;
  };
  const std::vector<int> all = {1, 2, 3, 4, 5};
  const Case cases[] = {
      {"READ", 0, RowKind::kRetr, {1, 2, 3, 4, 5}, 5, all},
      {"READ", 3, RowKind::kRetr, {3}, 1, all},
      {"READ", 6, RowKind::kRetr, {}, 0, all},
      {"READ_TOP", 0, RowKind::kTop, {1, 2, 3, 4, 5}, 5, all},
      {"READ_TOP", 4, RowKind::kTop, {4}, 1, all},
      {"READ_DEL", 0, RowKind::kRetr, {1, 2, 3, 4, 5}, 5, {}},
      {"READ_DEL", 2, RowKind::kRetr, {2}, 1, {1, 3, 4, 5}},
      {"READ_DEL", 6, RowKind::kRetr, {}, 0, all},
      {"READ_TOP_DEL", 0, RowKind::kTop, {1, 2, 3, 4, 5}, 5, {}},
      {"READ_TOP_DEL", 5, RowKind::kTop, {5}, 1, {1, 2, 3, 4}},
      {"LIST", 0, RowKind::kList, {1, 2, 3, 4, 5}, 5, all},
      {"LIST", 2, RowKind::kList, {2}, 1, all},
      {"LIST", 6, RowKind::kList, {}, 0, all},
      {"DEL", 0, RowKind::kNone, {}, 5, {}},
      {"DEL", 4, RowKind::kNone, {}, 1, {1, 2, 3, 5}},
      // A refused DELE n counts nothing.
      {"DEL", 6, RowKind::kNone, {}, 0, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.message));
    const std::string user = Server().NewMailbox(Mailbox(), kPassword);
    std::vector<std::string> texts;
    int cut = 0;
    for (const int32_t id : c.rows) {
      texts.push_back(ExpectedRow(c.kind, Mailbox()[id - 1]));
      if (c.kind == RowKind::kRetr && Crlf(Mailbox()[id - 1]).size() > 8002) ++cut;
    }
    // Message 2 is longer than a row: a note says it was cut.
    std::vector<std::string> notes;
    if (cut == 1) {
      notes.push_back(std::string("1 message was longer than a row (8000 bytes) and was cut") +
                      (std::string(c.command) == "READ_DEL" ? "; it was deleted all the same" : "") +
                      ". READ_WHOLE returns messages whole.");
    }
    ExpectSuccess(CallProcedure(GetParam(), {"127.0.0.1", user, kPassword, c.command, c.message}), c.rows,
                  texts, c.count, notes);
    EXPECT_EQ(Server().Remaining(user), c.remaining);
  }
}

TEST_P(EndToEnd, CommandsOnEmptyMailbox) {
  for (const char* command : {"READ", "READ_TOP", "READ_DEL", "READ_TOP_DEL", "LIST", "DEL"}) {
    for (const int32_t message : {0, 1}) {
      SCOPED_TRACE(std::string(command) + " " + std::to_string(message));
      const std::string user = Server().NewMailbox({}, kPassword);
      ExpectSuccess(CallProcedure(GetParam(), {"127.0.0.1", user, kPassword, command, message}), {}, {}, 0);
    }
  }
}

TEST_P(EndToEnd, RefusedLoginGivesTheLoginMessage) {
  const std::string user = Server().NewMailbox(Mailbox(), kPassword);
  const Request refused[] = {
      {"127.0.0.1", user, "not-the-password", "READ_DEL", 0},
      {"127.0.0.1", "nobody-here", kPassword, "DEL", 0},
  };
  for (const Request& request : refused) {
    SCOPED_TRACE(request.user + " / " + request.password);
    // Dovecot takes any user name and refuses the password.
    ExpectLoginFailed(CallProcedure(GetParam(), request),
                      "127.0.0.1:110: PASS refused: -ERR [AUTH] Authentication failed.");
  }
  EXPECT_EQ(Server().Remaining(user), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_P(EndToEnd, NoServerListeningGivesTheLoginMessage) {
  const std::string user = Server().NewMailbox(Mailbox(), kPassword);
  Server().Stop();
  const CallRecord outcome = CallProcedure(GetParam(), {"127.0.0.1", user, kPassword, "READ", 0});
  Server().Start();
  ExpectLoginFailed(outcome, "127.0.0.1:110: the connection was refused");
  // The server is back for the cases that follow.
  ExpectSuccess(CallProcedure(GetParam(), {"127.0.0.1", user, kPassword, "LIST", 1}), {1},
                {ListRow(Mailbox()[0])}, 1);
}

INSTANTIATE_TEST_SUITE_P(Paths, EndToEnd, testing::Values(Path::kLibrary, Path::kExec),
                         [](const testing::TestParamInfo<Path>& info) {
                           return info.param == Path::kLibrary ? "Library" : "Exec";
                         });

// When the client is gone, srv_sendrow fails: the message whose row was not
// delivered and every later one stay in the mailbox.
TEST(EndToEndLibrary, UndeliveredRowsAreNotDeleted) {
  for (const char* command : {"READ_DEL", "READ_TOP_DEL"}) {
    SCOPED_TRACE(command);
    const std::string user = Server().NewMailbox(Mailbox(), kPassword);
    const CallRecord outcome = ViaLibrary({"127.0.0.1", user, kPassword, command, 0}, 3);
    EXPECT_EQ(outcome.returned, XP_NOERROR);
    EXPECT_EQ(outcome.Ids(), (std::vector<int32_t>{1, 2, 3}));
    ASSERT_EQ(outcome.dones.size(), 1u);
    EXPECT_EQ(outcome.dones[0].status, SRV_DONE_COUNT);
    EXPECT_EQ(outcome.dones[0].count, 2);
    EXPECT_EQ(Server().Remaining(user), (std::vector<int>{3, 4, 5}));
  }
}

// --- Whole messages and unique ids --------------------------------------------

// A message stored with LF line ends whose text, as Dovecot sends it (CR LF)
// and READ would give it without the cut, is exactly `size` bytes: short
// lines, and a last line without line end (Dovecot adds the CR LF, which
// goes with the end marker).
std::string StoredOfSize(size_t size) {
  std::string stored;
  size_t sent = 0;
  for (int line = 0;; ++line) {
    const std::string next = "line " + std::to_string(line) + " of the message\n";
    if (sent + next.size() + 1 + 1 > size) break;
    stored += next;
    sent += next.size() + 1;
  }
  return stored + std::string(size - sent, 'z');
}

// What READ gives of a stored message without its 8000-byte cut: NUL bytes
// are dropped.
std::string WholeText(const std::string& stored) {
  std::string text = Crlf(stored);
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  return text;
}

const std::vector<std::string>& WholeMailbox() {
  static const std::vector<std::string> messages = [] {
    std::vector<std::string> box;
    for (const size_t size : {0, 1, 7999, 8000, 8001, 16000, 16001, 5 * 1024 * 1024}) {
      box.push_back(StoredOfSize(size));
    }
    // A stuffed dot as the last byte of part 1 and as the first of part 2
    // (each LF before it becomes CR LF on the wire), and CR LF across the
    // boundary.
    box.push_back(std::string(7998, 'a') + "\n.dot\n..two\n.\nend\n");
    box.push_back(std::string(7999, 'a') + "\n.dot\nend\n");
    box.push_back(std::string(7999, 'a') + "\n" + std::string(100, 'b') + "\n");
    // A NUL byte right at the boundary.
    box.push_back(std::string(8000, 'a') + std::string(1, '\0') + std::string(100, 'b') + "\n");
    return box;
  }();
  return messages;
}

std::map<int32_t, std::string> UniqueIds(const std::string& user) {
  host::Call call({host::Param::Text("127.0.0.1"), host::Param::Text(user),
                   host::Param::Text(kPassword), host::Param::Text("UIDL"), host::Param::Int(0)});
  EXPECT_EQ(testing_support::Procedure().Execute(call), XP_NOERROR);
  std::map<int32_t, std::string> uids;
  for (const host::Row& row : call.Rows()) uids[row.id] = row.Text("uid");
  return uids;
}

TEST(EndToEndWhole, PartsAddUpToEachMessageAndCarryItsUid) {
  const std::vector<std::string>& box = WholeMailbox();
  for (const char* command : {"READ_WHOLE", "READ_WHOLE_DEL"}) {
    SCOPED_TRACE(command);
    const std::string user = Server().NewMailbox(box, kPassword);
    const std::map<int32_t, std::string> uids = UniqueIds(user);
    ASSERT_EQ(uids.size(), box.size());
    host::Call call({host::Param::Text("127.0.0.1"), host::Param::Text(user),
                     host::Param::Text(kPassword), host::Param::Text(command),
                     host::Param::Int(0)});
    ASSERT_EQ(testing_support::Procedure().Execute(call), XP_NOERROR);
    std::map<int32_t, std::string> joined;
    std::map<int32_t, int32_t> parts;
    std::map<int32_t, bool> ended;
    for (const host::Row& row : call.Rows()) {
      EXPECT_FALSE(ended[row.id]) << "a part after the last of " << row.id;
      EXPECT_EQ(row.Number("part"), ++parts[row.id]);
      EXPECT_EQ(row.Text("uid"), uids.at(row.id));
      const std::string text = row.Text("message");
      ended[row.id] = row.Number("last") == 1;
      EXPECT_EQ(text.size() == 8000 || ended[row.id], true) << row.id << " part " << parts[row.id];
      joined[row.id] += text;
    }
    for (size_t i = 0; i < box.size(); ++i) {
      const int32_t id = static_cast<int32_t>(i + 1);
      SCOPED_TRACE("message " + std::to_string(id));
      EXPECT_TRUE(ended[id]);
      const std::string expected = WholeText(box[i]);
      EXPECT_EQ(joined[id].size(), expected.size());
      EXPECT_TRUE(joined[id] == expected);
    }
    EXPECT_TRUE(call.Messages().empty());
    ASSERT_EQ(call.Dones().size(), 1u);
    EXPECT_EQ(call.Dones()[0].count, static_cast<int32_t>(call.Rows().size()));
    EXPECT_EQ(Server().Remaining(user).size(),
              std::string(command) == "READ_WHOLE" ? box.size() : 0u);
  }
}

TEST(EndToEndWhole, UidlOfOneAndOfAll) {
  const std::string user = Server().NewMailbox(Mailbox(), kPassword);
  const std::map<int32_t, std::string> uids = UniqueIds(user);
  ASSERT_EQ(uids.size(), Mailbox().size());
  for (const auto& entry : uids) {
    EXPECT_FALSE(entry.second.empty());
    host::Call call({host::Param::Text("127.0.0.1"), host::Param::Text(user),
                     host::Param::Text(kPassword), host::Param::Text("uidl"),
                     host::Param::Int(entry.first)});
    EXPECT_EQ(testing_support::Procedure().Execute(call), XP_NOERROR);
    ASSERT_EQ(call.Rows().size(), 1u);
    EXPECT_EQ(call.Rows()[0].id, entry.first);
    EXPECT_EQ(call.Rows()[0].Text("uid"), entry.second);
  }
  // The ids stay when an earlier message is deleted; the numbers shift.
  host::Call del({host::Param::Text("127.0.0.1"), host::Param::Text(user),
                  host::Param::Text(kPassword), host::Param::Text("DEL"), host::Param::Int(1)});
  EXPECT_EQ(testing_support::Procedure().Execute(del), XP_NOERROR);
  const std::map<int32_t, std::string> after = UniqueIds(user);
  ASSERT_EQ(after.size(), uids.size() - 1);
  for (const auto& entry : after) EXPECT_EQ(entry.second, uids.at(entry.first + 1));
}

// srv_sendrow fails on the second part of message 2 (row 3): message 1 is
// deleted, message 2 and the rest stay.
TEST(EndToEndWhole, UndeliveredPartKeepsTheMessage) {
  const std::string user = Server().NewMailbox(Mailbox(), kPassword);
  host::Call call({host::Param::Text("127.0.0.1"), host::Param::Text(user),
                   host::Param::Text(kPassword), host::Param::Text("READ_WHOLE_DEL"),
                   host::Param::Int(0)});
  call.FailRowsFrom(3);
  EXPECT_EQ(testing_support::Procedure().Execute(call), XP_NOERROR);
  ASSERT_EQ(call.Rows().size(), 3u);
  EXPECT_EQ(call.Rows()[2].id, 2);
  EXPECT_EQ(call.Rows()[2].Number("part"), 2);
  ASSERT_EQ(call.Dones().size(), 1u);
  EXPECT_EQ(call.Dones()[0].count, 2);
  EXPECT_EQ(Server().Remaining(user), (std::vector<int>{2, 3, 4, 5}));
}

// --- Decoded header fields -------------------------------------------------------

// Messages whose fields are in several charsets, as encoded words and as
// raw 8-bit bytes, with the subject and sender each must give.
struct CharsetMessage {
  std::string stored;  // LF line ends
  std::string subject;  // UTF-8
  std::string sender;
};

const std::vector<CharsetMessage>& CharsetMailbox() {
  static const std::vector<CharsetMessage> messages = {
      {"From: =?ISO-8859-1?Q?J=F6rg_M=FCller?= <jm@example.de>\nSubject: =?ISO-8859-1?Q?Caf=E9_"
       "cr=E8me?=\nDate: Sat, 12 Dec 2026 22:58:37 +0100\n\nbody\n",
       "Caf\xc3\xa9 cr\xc3\xa8me", "J\xc3\xb6rg M\xc3\xbcller <jm@example.de>"},
      {"From: =?koi8-r?B?8NLJ18XU?= <ivan@example.ru>\nSubject: =?windows-1251?B?zOjw?= "
       "=?KOI8-R?B?8NLJ18XU?=\n\nbody\n",
       "\xd0\x9c\xd0\xb8\xd1\x80\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
       "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 <ivan@example.ru>"},
      {"From: =?Shift_JIS?B?k/qWe4zq?= <a@example.jp>\nSubject: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?="
       "\n\nbody\n",
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e <a@example.jp>"},
      {"From: =?GB2312?B?1tDOxA==?= <b@example.cn>\nSubject: =?big5?B?pKSk5Q==?= "
       "=?euc-kr?B?x9Gxub7u?=\n\nbody\n",
       "\xe4\xb8\xad\xe6\x96\x87\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4",
       "\xe4\xb8\xad\xe6\x96\x87 <b@example.cn>"},
      // Raw 8-bit: UTF-8 where the field is UTF-8, windows-1252 otherwise;
      // a character split between two encoded words; folding.
      {"From: Ren\xe9 <rene@example.fr>\nSubject: Gr\xc3\xbc\xc3\x9f" "e =?utf-8?q?a=E2=82?=\n"
       " =?utf-8?q?=AC?=\n\nbody\n",
       "Gr\xc3\xbc\xc3\x9f" "e a\xe2\x82\xac", "Ren\xc3\xa9 <rene@example.fr>"},
  };
  return messages;
}

std::vector<std::string> RowLines(const std::vector<host::Event>& transcript) {
  std::vector<std::string> lines;
  for (const host::Event& event : transcript) {
    if (event.op == "srv_sendrow") lines.push_back(host::ToJson(event));
  }
  return lines;
}

// Dovecot pipelines, so the walks over all messages keep their requests on
// their way; the rows are checked against the decoded text, the unique ids
// against UIDL's, and mailquarry-exec --json must show the same rows.
TEST(EndToEndEnvelope, FieldsInSeveralCharsets) {
  std::vector<std::string> stored;
  for (const CharsetMessage& m : CharsetMailbox()) stored.push_back(m.stored);
  const std::string user = Server().NewMailbox(stored, kPassword);
  const std::map<int32_t, std::string> uids = UniqueIds(user);
  for (const char* command : {"ENVELOPE", "HEADERS"}) {
    SCOPED_TRACE(command);
    host::Call call({host::Param::Text("127.0.0.1"), host::Param::Text(user),
                     host::Param::Text(kPassword), host::Param::Text(command),
                     host::Param::Int(0)});
    ASSERT_EQ(testing_support::Procedure().Execute(call), XP_NOERROR);
    EXPECT_TRUE(call.Messages().empty());
    for (const host::Row& row : call.Rows()) {
      EXPECT_EQ(row.Text("uid"), uids.at(row.id));
      const CharsetMessage& m = CharsetMailbox()[static_cast<size_t>(row.id - 1)];
      if (std::string(command) == "ENVELOPE") {
        EXPECT_EQ(row.Text("subject"), m.subject) << row.id;
        EXPECT_EQ(row.Text("sender"), m.sender) << row.id;
      } else if (row.Text("name") == "Subject") {
        EXPECT_EQ(row.Text("value"), m.subject) << row.id;
      }
    }
    ASSERT_EQ(call.Dones().size(), 1u);
    EXPECT_EQ(call.Dones()[0].count, static_cast<int32_t>(call.Rows().size()));
    if (std::string(command) == "ENVELOPE") {
      EXPECT_EQ(call.Rows().size(), CharsetMailbox().size());
      EXPECT_EQ(call.Rows()[0].Text("sent"), "2026-12-12T22:58:37+01:00");
    }
    // The same rows through the command-line host, as JSON.
    int status = -1;
    const std::string output = testing_support::RunExec(
        {"--json", SqlText("127.0.0.1") + ", " + SqlText(user) + ", " + SqlText(kPassword) +
                       ", '" + command + "', 0"},
        &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> execRows;
    size_t start = 0;
    while (start < output.size()) {
      const size_t end = output.find('\n', start);
      const std::string line = output.substr(start, end - start);
      if (line.rfind("{\"op\":\"srv_sendrow\"", 0) == 0) execRows.push_back(line);
      start = end == std::string::npos ? output.size() : end + 1;
    }
    EXPECT_EQ(execRows, RowLines(call.Transcript()));
  }
  EXPECT_EQ(Server().Remaining(user), (std::vector<int>{1, 2, 3, 4, 5}));
}

}  // namespace
