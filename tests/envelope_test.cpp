// ENVELOPE and HEADERS through the loaded procedure library, against the
// fake POP3 server: what the server is asked (UIDL n and TOP n 0 for one
// message; for all, CAPA, STAT when pipelining, the listing, then TOP n 0,
// with UIDL n only for a message the listing left out), the columns, the
// rows with their
// decoded values, where the walk ends, the notes, and that nothing is ever
// deleted.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/call.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/procedure.h"
#include "tests/support/reliability.h"

namespace {

using testing_support::CallParams;
using testing_support::CallRecord;

// Three messages: encoded words in two charsets, an address list with a
// quoted name and a group; raw 8-bit UTF-8 and windows-1252, folding, a
// field given twice, no Date; a charset nobody knows and no other field.
const std::string kOne =
    "Received: from mx.example.de\r\n"
    "From: =?iso-8859-1?Q?J=F6rg_M=FCller?= <jm@example.de>\r\n"
    "To: \"Sales, EU\" <sales@example.com>, bob@example.com\r\n"
    "Cc: undisclosed-recipients:;\r\n"
    "Subject: =?UTF-8?B?w5xiZXJ3ZWlzdW5n?= =?UTF-8?Q?_f=C3=BCr_Dezember?=\r\n"
    "Date: Sat, 12 Dec 2026 22:58:37 +0100\r\n"
    "Message-ID:  <m1@example.de> \r\n"
    "\r\n"
    "body\r\n";
const std::string kTwo =
    "From: Ren\xe9 <rene@example.fr>\r\n"
    "Subject: Gr\xc3\xbc\xc3\x9f\x65\r\n"
    "  aus K\xc3\xb6ln\r\n"
    "Subject: second\r\n"
    "To: a@b.c\r\n"
    "\r\n"
    "body\r\n";
const std::string kThree = "Subject: =?x-unknown?Q?caf=E9?=\r\n\r\nbody\r\n";

// Rows as text, columns joined by "|": ints in decimal, varchar bytes as
// they are, nvarchar in UTF-8.
const std::string kEnvelopeOne =
    "1|uid-1|2026-12-12T22:58:37+01:00|J\xc3\xb6rg M\xc3\xbcller <jm@example.de>|jm@example.de|"
    "\"Sales, EU\" <sales@example.com>, bob@example.com|undisclosed-recipients:;|"
    "\xc3\x9c" "berweisung f\xc3\xbcr Dezember|<m1@example.de>";
const std::string kEnvelopeTwo =
    "2|uid-2||Ren\xc3\xa9 <rene@example.fr>|rene@example.fr|a@b.c||"
    "Gr\xc3\xbc\xc3\x9f" "e  aus K\xc3\xb6ln|";
const std::string kEnvelopeThree = "3|uid-3||||||caf\xc3\xa9|";
const std::vector<std::string> kHeadersOne = {
    "1|uid-1|1|Received|from mx.example.de",
    "1|uid-1|2|From|J\xc3\xb6rg M\xc3\xbcller <jm@example.de>",
    "1|uid-1|3|To|\"Sales, EU\" <sales@example.com>, bob@example.com",
    "1|uid-1|4|Cc|undisclosed-recipients:;",
    "1|uid-1|5|Subject|\xc3\x9c" "berweisung f\xc3\xbcr Dezember",
    "1|uid-1|6|Date|Sat, 12 Dec 2026 22:58:37 +0100",
    "1|uid-1|7|Message-ID|<m1@example.de>"};
const std::vector<std::string> kHeadersTwo = {
    "2|uid-2|1|From|Ren\xc3\xa9 <rene@example.fr>",
    "2|uid-2|2|Subject|Gr\xc3\xbc\xc3\x9f" "e  aus K\xc3\xb6ln", "2|uid-2|3|Subject|second",
    "2|uid-2|4|To|a@b.c"};
const std::vector<std::string> kHeadersThree = {"3|uid-3|1|Subject|caf\xc3\xa9"};
const char kUnknownNote[] = "Charsets nobody knows, read as windows-1252: x-unknown in 1 value.";

std::string Render(const host::Row& row) {
  std::string text;
  for (const host::Field& field : row.columns) {
    if (!text.empty()) text += "|";
    text += field.isText ? row.Text(field.name) : std::to_string(field.number);
  }
  return text;
}

std::vector<std::string> Rendered(const CallRecord& call, bool delivered = true) {
  std::vector<std::string> rows;
  for (const host::Row& row : call.rows) {
    if (row.delivered || !delivered) rows.push_back(Render(row));
  }
  return rows;
}

template <typename T>
std::vector<T> Join(std::vector<std::vector<T>> parts) {
  std::vector<T> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// One call, which must pass what every call must (CallProblems).
CallRecord CallWith(FakePop3Server& server, const std::string& command, int32_t message,
                    int failRowsFrom = 0, bool shortWait = false) {
  const CallRecord call = testing_support::RunCall(
      shortWait ? testing_support::ShortWaitProcedure() : testing_support::Procedure(),
      CallParams("127.0.0.1", "alice", "secret", command, message), &server, failRowsFrom);
  EXPECT_EQ(testing_support::CallProblems(call, command, &server), std::vector<std::string>{});
  return call;
}

const std::vector<std::string> kPipelining = {"TOP", "UIDL", "PIPELINING"};

struct WalkCase {
  const char* name;
  std::string command;
  int32_t message;
  std::function<void(FakePop3Options&)> script;
  int failRowsFrom;
  bool shortWait;
  std::vector<std::string> requests;
  std::vector<std::string> rows;  // delivered
  int32_t count;
  std::vector<std::string> notes;
};

void RunWalks(const std::vector<WalkCase>& cases) {
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.command + " " + std::to_string(c.message));
    FakePop3Options options;
    options.messages = {kOne, kTwo, kThree};
    if (c.script) c.script(options);
    FakePop3Server server(options);
    const CallRecord call = CallWith(server, c.command, c.message, c.failRowsFrom, c.shortWait);
    EXPECT_EQ(call.returned, 0);
    EXPECT_EQ(call.requests, c.requests);
    // Pipelined, every request after the listing went out in one write.
    if (c.requests.size() > 3 && c.requests[1] == "STAT") {
      EXPECT_EQ(call.receives[3], call.receives.back());
    }
    EXPECT_EQ(Rendered(call), c.rows);
    ASSERT_EQ(call.dones.size(), 1u);
    EXPECT_EQ(call.dones[0].status, SRV_DONE_COUNT);
    EXPECT_EQ(call.dones[0].count, c.count);
    EXPECT_EQ(call.Notes(), c.notes);
    EXPECT_TRUE(server.Deleted().empty());
  }
}

// Message 4 is not in the listing: its id is asked for on its own, and the
// refusal ends the walk.
const std::vector<std::string> kWaiting = {"CAPA",    "UIDL",   "TOP 1 0", "TOP 2 0",
                                           "TOP 3 0", "UIDL 4", "TOP 4 0"};

TEST(Envelope, RowsOfOneMessageAndOfAll) {
  const auto pipelining = [](FakePop3Options& o) { o.capabilities = kPipelining; };
  const auto byteByByte = [](FakePop3Options& o) { o.chunkSize = 1; };
  const auto unlisted2 = [](FakePop3Options& o) { o.unlisted = {2}; };
  const auto unlisted2Pipelining = [](FakePop3Options& o) {
    o.unlisted = {2};
    o.capabilities = kPipelining;
  };
  const std::vector<std::string> asksUid2 = {"CAPA",    "UIDL",    "TOP 1 0", "UIDL 2", "TOP 2 0",
                                             "TOP 3 0", "UIDL 4", "TOP 4 0"};
  const std::vector<std::string> all = {kEnvelopeOne, kEnvelopeTwo, kEnvelopeThree};
  RunWalks({
      {"one", "ENVELOPE", 1, nullptr, 0, false, {"UIDL 1", "TOP 1 0"}, {kEnvelopeOne}, 1, {}},
      {"all, waiting for each answer", "envelope", 0, nullptr, 0, false, kWaiting, all, 3,
       {kUnknownNote}},
      {"all, pipelined", "ENVELOPE", 0, pipelining, 0, false,
       Join<std::string>({{"CAPA", "STAT"}, {kWaiting.begin() + 1, kWaiting.end()}}), all, 3,
       {kUnknownNote}},
      {"all, answers one byte at a time", "ENVELOPE", 0, byteByByte, 0, false, kWaiting, all, 3,
       {kUnknownNote}},
      {"all, the listing leaves out message 2", "ENVELOPE", 0, unlisted2, 0, false, asksUid2, all,
       3, {kUnknownNote}},
      {"all, pipelined, the listing leaves out message 2", "ENVELOPE", 0, unlisted2Pipelining, 0,
       false, Join<std::string>({{"CAPA", "STAT"}, {asksUid2.begin() + 1, asksUid2.end()}}), all,
       3, {kUnknownNote}},
      {"one", "HEADERS", 2, nullptr, 0, false, {"UIDL 2", "TOP 2 0"}, kHeadersTwo, 4, {}},
      {"all", "Headers", 0, nullptr, 0, false, kWaiting,
       Join<std::string>({kHeadersOne, kHeadersTwo, kHeadersThree}), 12, {kUnknownNote}},
      {"all, pipelined", "HEADERS", 0, pipelining, 0, false,
       Join<std::string>({{"CAPA", "STAT"}, {kWaiting.begin() + 1, kWaiting.end()}}),
       Join<std::string>({kHeadersOne, kHeadersTwo, kHeadersThree}), 12, {kUnknownNote}},
      {"above the last", "ENVELOPE", 9, nullptr, 0, false, {"UIDL 9", "TOP 9 0"}, {}, 0, {}},
  });
}

TEST(Envelope, WhereTheWalkEndsAndWhatTheNotesSay) {
  const auto refuse2 = [](FakePop3Options& o) { o.refusedMessages = {2}; };
  const auto noUidl = [](FakePop3Options& o) { o.uidl = false; };
  const auto closeIn2 = [](FakePop3Options& o) {
    o.faults = {FakePop3Fault::CloseAt("TOP 2", 20)};
  };
  const auto closeInListing = [](FakePop3Options& o) {
    o.faults = {FakePop3Fault::CloseAt("UIDL", 12)};
  };
  const auto silentIn2 = [](FakePop3Options& o) {
    o.faults = {FakePop3Fault::SilentAt("TOP 2", 20)};
  };
  const std::string broken = "The connection to the POP3 server broke; the result may be incomplete.";
  RunWalks({
      {"message 2 refused", "ENVELOPE", 0, refuse2, 0, false,
       {"CAPA", "UIDL", "TOP 1 0", "TOP 2 0"}, {kEnvelopeOne}, 1, {}},
      {"closed inside the listing", "HEADERS", 0, closeInListing, 0, false, {"CAPA", "UIDL"}, {},
       0, {broken}},
      // No id is asked for once the listing was refused.
      {"server without UIDL", "ENVELOPE", 0, noUidl, 0, false,
       {"CAPA", "UIDL", "TOP 1 0", "TOP 2 0", "TOP 3 0", "TOP 4 0"},
       {kEnvelopeOne.substr(0, 2) + kEnvelopeOne.substr(7),
        kEnvelopeTwo.substr(0, 2) + kEnvelopeTwo.substr(7),
        kEnvelopeThree.substr(0, 2) + kEnvelopeThree.substr(7)},
       3, {"The server gave no unique id (UIDL) for 3 messages; their uid is empty.", kUnknownNote}},
      // Row 3 is the third field of message 1: the walk ends there.
      {"row 3 not taken", "HEADERS", 0, nullptr, 3, false, {"CAPA", "UIDL", "TOP 1 0"},
       {kHeadersOne[0], kHeadersOne[1]}, 2, {}},
      {"row 2 not taken", "ENVELOPE", 0, nullptr, 2, false,
       {"CAPA", "UIDL", "TOP 1 0", "TOP 2 0"}, {kEnvelopeOne}, 1, {}},
      {"closed inside message 2", "ENVELOPE", 0, closeIn2, 0, false,
       {"CAPA", "UIDL", "TOP 1 0", "TOP 2 0"}, {kEnvelopeOne}, 1, {broken}},
      // The fields of message 2 that came whole before the silence are rows.
      {"silent inside message 2", "HEADERS", 0, silentIn2, 0, true,
       {"CAPA", "UIDL", "TOP 1 0", "TOP 2 0"}, kHeadersOne, 7, {broken}},
  });
}

// The columns, exactly; nvarchar's length is in bytes.
TEST(Envelope, ColumnsAreDescribed) {
  // An int's source length is 1, a text's 0.
  const auto describe = [](int column, const char* name, int type, int length) {
    return "{\"op\":\"srv_describe\",\"column\":" + std::to_string(column) + ",\"name\":\"" +
           name + "\",\"namelen\":-1,\"desttype\":" + std::to_string(type) +
           ",\"destlen\":" + std::to_string(length) + ",\"srctype\":" + std::to_string(type) +
           ",\"srclen\":" + (type == SRVINT4 ? "1" : "0") + "}";
  };
  const struct {
    std::string command;
    std::vector<std::string> columns;
  } cases[] = {
      {"ENVELOPE",
       {describe(1, "id", 56, 1), describe(2, "uid", 167, 70), describe(3, "sent", 167, 25),
        describe(4, "sender", 231, 8000), describe(5, "sender_address", 167, 320),
        describe(6, "recipients", 231, 8000), describe(7, "cc", 231, 8000),
        describe(8, "subject", 231, 8000), describe(9, "message_id", 167, 998)}},
      {"HEADERS",
       {describe(1, "id", 56, 1), describe(2, "uid", 167, 70), describe(3, "position", 56, 1),
        describe(4, "name", 167, 255), describe(5, "value", 231, 8000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    FakePop3Options options;
    options.messages = {kOne};
    FakePop3Server server(options);
    const CallRecord call = CallWith(server, c.command, 1);
    std::vector<std::string> described;
    for (const host::Event& event : call.transcript) {
      if (event.op == "srv_describe") described.push_back(host::ToJson(event));
    }
    EXPECT_EQ(described, c.columns);
  }
}

// A value longer than its column is cut, an nvarchar one never inside a
// surrogate pair, and one note counts them all; nothing else is cut.
TEST(Envelope, LongValuesAreCutToTheirColumnsAndCounted) {
  const std::string emoji = "\xf0\x9f\x98\x80";  // U+1F600: a surrogate pair
  const std::string long1 = "Subject: " + std::string(5000, 'x') + "\r\n";
  // The pair would take units 4000 and 4001: the value ends before it.
  const std::string straddling =
      "Subject: " + std::string(3999, 'y') + emoji + "z\r\nMessage-ID: <" +
      std::string(1200, 'i') + ">\r\nFrom: <" + std::string(400, 'a') + "@x>\r\n";
  const struct {
    std::string command;
    std::vector<size_t> units;  // of the value column(s) checked, by row
    std::vector<std::string> notes;
  } cases[] = {
      {"ENVELOPE", {4000, 3999},
       {"4 values were longer than their columns and were cut."}},
      {"HEADERS", {4000, 3999, 1202, 402},
       {"2 values were longer than their columns and were cut."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    FakePop3Options options;
    options.messages = {long1 + "\r\nbody\r\n", straddling + "\r\nbody\r\n"};
    FakePop3Server server(options);
    const CallRecord call = CallWith(server, c.command, 0);
    std::vector<size_t> units;
    for (const host::Row& row : call.rows) {
      units.push_back(row.Wide(c.command == "ENVELOPE" ? "subject" : "value").size());
    }
    EXPECT_EQ(units, c.units);
    EXPECT_EQ(call.Notes(), c.notes);
    // Message 2's subject is its second row with either command.
    ASSERT_GE(call.rows.size(), 2u);
    const host::Row& second = call.rows[1];
    EXPECT_EQ(second.Wide(c.command == "ENVELOPE" ? "subject" : "value"),
              std::u16string(3999, u'y'));
    if (c.command == "ENVELOPE") {
      EXPECT_EQ(second.Text("message_id").size(), 998u);
      EXPECT_EQ(second.Text("sender_address").size(), 320u);
    }
  }
}

}  // namespace
