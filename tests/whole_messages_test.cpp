// READ_WHOLE, READ_WHOLE_DEL and UIDL through the loaded procedure library,
// against the fake POP3 server: the parts of each message and what they add
// up to, where parts are cut, deletion only after the last part, messages
// cut off in the middle, the unique-id listing, a server without UIDL; and
// the note that the READ commands send when they cut a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <utility>
#include <cstdint>
#include <string>
#include <vector>

#include "host/call.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/procedure.h"
#include "tests/support/reliability.h"

namespace {

using testing_support::CallParams;
using testing_support::CallRecord;

// The size of one part: every row's message column carries at most this many bytes, as the 8000 of
// the message column in kWholeColumns also says.
constexpr size_t kPart = 8000;

// A text of `length` bytes of short CR LF lines.
std::string Lines(size_t length) {
  std::string text;
  // Whole lines are added until the text reaches `length`, so it usually overshoots by part of a
  // line.
  for (int line = 0; text.size() < length; ++line) {
    text += "line " + std::to_string(line) + " of the message\r\n";
  }
  // Cuts the overshoot so the size is exact; Lines(7999) therefore ends in the middle of a line,
  // not on CR LF.
  text.resize(length);
  return text;
}

// What a message gives (READ's text without the cut): stored with a CR LF
// after it, which goes with the end marker; NUL bytes are dropped.
std::string Stored(const std::string& text) { return text.empty() ? text : text + "\r\n"; }
std::string WithoutNuls(std::string text) {
  // Erase-remove drops every NUL, giving the text the parts are expected to join up to.
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

// One call against the server, which must pass what every call must
// (CallProblems).
CallRecord CallWith(FakePop3Server& server, const std::string& command, int32_t message,
                    int failRowsFrom = 0, bool shortWait = false) {
  // With shortWait the call runs through the short-wait library, for cases where the server goes
  // silent. failRowsFrom is the row from which srv_sendrow fails, 0 for none: with 3, the second
  // part of message 2 is refused.
  CallRecord call = testing_support::RunCall(
      shortWait ? testing_support::ShortWaitProcedure() : testing_support::Procedure(),
      CallParams("127.0.0.1", "alice", "secret", command, message), &server, failRowsFrom);
  // Tests pass the command in any case ("read_whole", "Read_Whole_Del"); CallProblems gets it
  // upper-cased so its per-command rules still apply.
  std::string upper = command;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(testing_support::CallProblems(call, upper, &server), std::vector<std::string>{});
  return call;
}

// The parts of message `id` are numbered from 1, each but the last of
// exactly 8000 bytes and the last of 1 to 8000 (0 only for an empty
// message), carry `uid`, and together are `whole`.
void ExpectParts(const CallRecord& record, int32_t id, const std::string& uid,
                 const std::string& whole, bool complete = true) {
  std::string joined;
  int32_t part = 0;
  bool lastSeen = false;
  for (const host::Row& row : record.rows) {
    // Rows of other messages are skipped, so a walk's rows can be checked one message at a time.
    if (row.id != id) continue;
    EXPECT_FALSE(lastSeen) << "a part after the last";
    // Part numbers must run 1, 2, 3, ... with no gap or repeat.
    EXPECT_EQ(row.Number("part"), ++part);
    EXPECT_EQ(row.Text("uid"), uid);
    const std::string text = row.Text("message");
    // Each row overwrites the flag, so after the loop it tells whether the final row of this
    // message was marked last.
    lastSeen = row.Number("last") == 1;
    if (!lastSeen) {
      EXPECT_EQ(text.size(), kPart) << "part " << part;
    }
    EXPECT_LE(text.size(), kPart);
    joined += text;
  }
  // A message cut off in the middle (complete false) must have no row marked last.
  EXPECT_EQ(lastSeen, complete);
  // The sizes are compared first, so a difference shows as two numbers rather than as texts of up
  // to 5 MB.
  EXPECT_EQ(joined.size(), whole.size());
  // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing both whole texts.
  EXPECT_TRUE(joined == whole) << "the parts of message " << id << " differ from the message";
  if (complete) {
    // The count is the size rounded up to whole parts, at least one: 16001 bytes give (16001 +
    // 7999) / 8000 = 3 parts, 16000 give 2, and an empty message gives 1.
    EXPECT_EQ(part, static_cast<int32_t>(whole.empty() ? 1 : (whole.size() + kPart - 1) / kPart));
  }
}

// The exact srv_describe events of READ_WHOLE, in column order, as Describes renders them: id, uid
// of up to 70 bytes, part, last, and message of up to 8000 bytes.
const char kWholeColumns[] =
    R"({"op":"srv_describe","column":1,"name":"id","namelen":-1,"desttype":56,"destlen":1,"srctype":56,"srclen":1})"
    R"({"op":"srv_describe","column":2,"name":"uid","namelen":-1,"desttype":167,"destlen":70,"srctype":167,"srclen":0})"
    R"({"op":"srv_describe","column":3,"name":"part","namelen":-1,"desttype":56,"destlen":1,"srctype":56,"srclen":1})"
    R"({"op":"srv_describe","column":4,"name":"last","namelen":-1,"desttype":56,"destlen":1,"srctype":56,"srclen":1})"
    R"({"op":"srv_describe","column":5,"name":"message","namelen":-1,"desttype":167,"destlen":8000,"srctype":167,"srclen":0})";

// Joins the JSON of every srv_describe event in transcript order, so one comparison checks the
// number of columns, their order and each field.
std::string Describes(const CallRecord& record) {
  std::string joined;
  for (const host::Event& event : record.transcript) {
    if (event.op == "srv_describe") joined += host::ToJson(event);
  }
  return joined;
}

// Sizes around the part boundaries, and bytes that the framing treats
// specially falling right on them.
TEST(ReadWhole, PartsAddUpToTheMessageByteForByte) {
  // The CR LF takes offsets at-2 and at-1, so the ".dot" line begins at offset `at`: with 7999 its
  // dot is the last byte of part 1, with 8000 the first byte of part 2.
  auto dotLineAt = [](size_t at) { return std::string(at - 2, 'a') + "\r\n.dot\r\n..two\r\nend"; };
  const struct {
    std::string name;
    std::string text;  // the message as READ gives it, NUL bytes included
  } cases[] = {
      {"0 bytes", ""},
      {"1 byte", "x"},
      {"7999 bytes", Lines(7999)},
      {"8000 bytes", Lines(8000)},
      {"8001 bytes", Lines(8001)},
      {"16000 bytes", Lines(16000)},
      {"16001 bytes", Lines(16001)},
      {"5 MB", Lines(5 * 1024 * 1024)},
      {"a stuffed dot as the last byte of part 1", dotLineAt(7999)},
      {"a stuffed dot as the first byte of part 2", dotLineAt(8000)},
      {"a lone dot line across the boundary", std::string(7997, 'a') + "\r\n.\r\nb"},
      {"a NUL byte at the boundary", std::string(8000, 'a') + '\0' + std::string(50, 'b')},
      {"a NUL byte as the last byte", std::string(7999, 'a') + '\0'},
      {"CR LF ending part 1", std::string(7998, 'a') + "\r\n" + std::string(50, 'b')},
      {"CR LF across the boundary", std::string(7999, 'a') + "\r\n" + std::string(50, 'b')},
      {"CR LF beginning part 2", std::string(8000, 'a') + "\r\n" + std::string(50, 'b')},
      {"ends with an empty line at the boundary", std::string(7998, 'a') + "\r\n"},
  };
  for (const auto& c : cases) {
    // chunk 0 lets the server send as it likes; chunk 1 sends one byte at a time, so each read
    // gets a single byte.
    for (const size_t chunk : {size_t{0}, size_t{1}}) {
      // Only the 5 MB case is above 20000 bytes; it is run with chunk 0 only.
      if (chunk == 1 && c.text.size() > 20000) continue;
      SCOPED_TRACE(c.name + (chunk == 1 ? ", sent one byte at a time" : ""));
      FakePop3Options options;
      // Stored adds the CR LF that belongs with the end marker; the parts must give the text
      // without it.
      options.messages = {Stored(c.text)};
      options.chunkSize = chunk;
      FakePop3Server server(options);
      const CallRecord call = CallWith(server, "read_whole", 1);
      // A single message is fetched with UIDL n and RETR n only; CAPA is sent only by a walk over
      // all messages.
      EXPECT_EQ(call.requests, (std::vector<std::string>{"UIDL 1", "RETR 1"}));
      EXPECT_EQ(Describes(call), kWholeColumns);
      ExpectParts(call, 1, FakePop3Server::UidOf(1), WithoutNuls(c.text));
      ASSERT_EQ(call.dones.size(), 1u);
      // The done count must equal the rows actually sent.
      EXPECT_EQ(call.dones[0].count, static_cast<int32_t>(call.rows.size()));
      // No row is cut in READ_WHOLE, so no note may follow.
      EXPECT_TRUE(call.Notes().empty());
    }
  }
}

const std::string kSmall = "Subject: small\r\n\r\nhello\r\n";
// 18 header bytes plus 20002 stored make 20020 bytes; the expected text drops the final CR LF,
// leaving 20018 bytes, which round up to 3 parts.
const std::string kLarge = "Subject: large\r\n\r\n" + Stored(Lines(20000));  // three parts
// An empty message still gives one row, a part of 0 bytes marked last.
const std::string kEmpty = "";

struct WalkCase {
  const char* name;
  std::string command;
  int32_t message;
  std::vector<std::string> mailbox;
  std::function<void(FakePop3Options&)> script;
  // Row number from which srv_sendrow fails, 0 for none.
  int failRowsFrom;
  // Selects the short-wait library, needed where the server goes silent.
  bool shortWait;
  std::vector<std::string> requests;
  // Per message that gave rows: its number, and whether its last part came.
  std::vector<std::pair<int32_t, bool>> messages;
  // The count expected in the single done status.
  int32_t count;
  // Message numbers the server carried out DELE for, in its order.
  std::vector<int> deleted;
  std::vector<std::string> notes;
};

// Each case gets a fresh server built from its mailbox and script, so no state carries over
// between cases.
void RunWalks(const std::vector<WalkCase>& cases) {
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.command + " " + std::to_string(c.message));
    FakePop3Options options;
    options.messages = c.mailbox;
    if (c.script) c.script(options);
    FakePop3Server server(options);
    const CallRecord call = CallWith(server, c.command, c.message, c.failRowsFrom, c.shortWait);
    // The return value is 0 even when the conversation broke.
    EXPECT_EQ(call.returned, 0);
    EXPECT_EQ(call.requests, c.requests);
    std::vector<std::pair<int32_t, bool>> messages;
    for (const host::Row& row : call.rows) {
      // A new entry begins each time the row id changes; it turns true once a row of that message
      // is marked last.
      if (messages.empty() || messages.back().first != row.id) messages.emplace_back(row.id, false);
      if (row.Number("last") == 1) messages.back().second = true;
    }
    EXPECT_EQ(messages, c.messages);
    for (const auto& message : c.messages) {
      // Only messages whose last part came are checked part by part; cut-off ones are covered by
      // the flags above.
      if (!message.second) continue;
      // A server without UIDL leaves the uid empty; outsideIds also turns UIDL off, so its invalid
      // ids are expected empty too.
      const std::string uid = options.uidl ? FakePop3Server::UidOf(message.first) : "";
      // Message numbers start at 1, so message n is mailbox[n - 1].
      const std::string& stored = c.mailbox[static_cast<size_t>(message.first - 1)];
      ExpectParts(call, message.first, uid,
                  stored.empty() ? stored : stored.substr(0, stored.size() - 2));
    }
    ASSERT_EQ(call.dones.size(), 1u);
    // A broken or cut-short walk still ends with the count status, not the error flag.
    EXPECT_EQ(call.dones[0].status, SRV_DONE_COUNT);
    EXPECT_EQ(call.dones[0].count, c.count);
    EXPECT_EQ(server.Deleted(), c.deleted);
    EXPECT_EQ(call.Notes(), c.notes);
  }
}

TEST(ReadWhole, WalksDeletesAndBreaks) {
  const std::vector<std::string> box = {kSmall, kLarge, kEmpty};
  // Without UIDL every uid is empty, and one note says how many messages lacked one.
  auto noUidl = [](FakePop3Options& o) { o.uidl = false; };
  // UIDL is off but its answers are canned, each with a byte outside 0x21-0x7E; they must count as
  // no id at all.
  auto outsideIds = [](FakePop3Options& o) {
    o.uidl = false;
    o.faults = {FakePop3Fault::Canned("UIDL 1", "+OK 1 abc\xE9one\r\n"),
                FakePop3Fault::Canned("UIDL 2", "+OK 2 abc\xE9two\r\n"),
                FakePop3Fault::Canned("UIDL 3", "+OK 3 tab\tid\r\n")};
  };
  // The server refuses to deliver message 2: the walk stops there, after 1 row.
  auto refuse2 = [](FakePop3Options& o) { o.refusedMessages = {2}; };
  // Message 2 breaks off after 10000 bytes of its answer: one part came.
  auto closeIn2 = [](FakePop3Options& o) { o.faults = {FakePop3Fault::CloseAt("RETR 2", 10000)}; };
  // As closeIn2, but the connection stays open and silent; the case uses the short wait so the
  // idle limit ends it.
  auto silentIn2 = [](FakePop3Options& o) { o.faults = {FakePop3Fault::SilentAt("RETR 2", 10000)}; };
  // A walk over all messages asks CAPA first; these servers refuse it.
  const std::vector<std::string> walk = {"CAPA",   "UIDL 1", "RETR 1", "UIDL 2", "RETR 2",
                                         "UIDL 3", "RETR 3", "UIDL 4", "RETR 4"};
  const std::string broken = "The connection to the POP3 server broke; the result may be incomplete.";
  // "all" counts 5 rows: one for kSmall, three for kLarge, one for kEmpty.
  RunWalks({
      {"all", "READ_WHOLE", 0, box, nullptr, 0, false, walk,
       {{1, true}, {2, true}, {3, true}}, 5, {}, {}},
      {"one", "READ_WHOLE", 2, box, nullptr, 0, false, {"UIDL 2", "RETR 2"}, {{2, true}}, 3, {},
       {}},
      {"above the last", "READ_WHOLE", 9, box, nullptr, 0, false, {"UIDL 9", "RETR 9"}, {}, 0, {},
       {}},
      {"refused message ends the walk", "READ_WHOLE", 0, box, refuse2, 0, false,
       {"CAPA", "UIDL 1", "RETR 1", "UIDL 2", "RETR 2"}, {{1, true}}, 1, {}, {}},
      {"all, deleting", "Read_Whole_Del", 0, box, nullptr, 0, false,
       {"CAPA", "UIDL 1", "RETR 1", "DELE 1", "UIDL 2", "RETR 2", "DELE 2", "UIDL 3", "RETR 3",
        "DELE 3", "UIDL 4", "RETR 4", "QUIT"},
       {{1, true}, {2, true}, {3, true}}, 5, {1, 2, 3}, {}},
      {"one, deleting", "READ_WHOLE_DEL", 2, box, nullptr, 0, false,
       {"UIDL 2", "RETR 2", "DELE 2", "QUIT"}, {{2, true}}, 3, {2}, {}},
      // Row 3 is the second part of message 2: it stays, and so does 3.
      {"srv_sendrow fails on the second part", "READ_WHOLE_DEL", 0, box, nullptr, 3, false,
       {"CAPA", "UIDL 1", "RETR 1", "DELE 1", "UIDL 2", "RETR 2", "QUIT"},
       {{2 - 1, true}, {2, false}}, 2, {1}, {}},
      {"srv_sendrow fails, not deleting", "READ_WHOLE", 0, box, nullptr, 3, false,
       {"CAPA", "UIDL 1", "RETR 1", "UIDL 2", "RETR 2"}, {{1, true}, {2, false}}, 2, {}, {}},
      // The conversation is broken: no QUIT, so nothing is deleted.
      {"closed in the middle of a message", "READ_WHOLE_DEL", 0, box, closeIn2, 0, false,
       {"CAPA", "UIDL 1", "RETR 1", "DELE 1", "UIDL 2", "RETR 2"}, {{1, true}, {2, false}}, 2, {},
       {"Nothing was deleted: the connection to the POP3 server broke before QUIT."}},
      {"silent in the middle of a message", "READ_WHOLE", 0, box, silentIn2, 0, true,
       {"CAPA", "UIDL 1", "RETR 1", "UIDL 2", "RETR 2"}, {{1, true}, {2, false}}, 2, {}, {broken}},
      {"server without UIDL", "READ_WHOLE", 0, box, noUidl, 0, false, walk,
       {{1, true}, {2, true}, {3, true}}, 5, {},
       {"The server gave no unique id (UIDL) for 3 messages; their uid is empty."}},
      {"server without UIDL, one message", "READ_WHOLE_DEL", 1, box, noUidl, 0, false,
       {"UIDL 1", "RETR 1", "DELE 1", "QUIT"}, {{1, true}}, 1, {1},
       {"The server gave no unique id (UIDL) for 1 message; its uid is empty."}},
      // Ids with a byte outside 0x21-0x7E are no ids, here as under UIDL: not
      // "abc" for both, which would make two messages one.
      {"ids with a byte above 0x7E", "READ_WHOLE", 0, box, outsideIds, 0, false, walk,
       {{1, true}, {2, true}, {3, true}}, 5, {},
       {"The server gave no unique id (UIDL) for 3 messages; their uid is empty."}},
  });
}

TEST(Uidl, OneAllAndAServerWithout) {
  const std::vector<std::string> box = {kSmall, kLarge, kEmpty};
  // 2000 lines of about 30 bytes each, well over one 8000-byte part, so the listing must be read
  // across parts.
  std::string longListing = "+OK\r\n";
  std::vector<std::pair<int32_t, std::string>> longRows;
  for (int32_t n = 1; n <= 2000; ++n) {
    longListing += std::to_string(n) + " unique-id-of-message-" + std::to_string(n) + "\r\n";
    longRows.emplace_back(n, "unique-id-of-message-" + std::to_string(n));
  }
  longListing += ".\r\n";
  const struct {
    const char* name;
    int32_t message;
    bool uidl;
    // Replaces the server's answer to UIDL; an empty string keeps the built-in answer.
    std::string canned;  // instead of the answer to UIDL, when not empty
    std::vector<std::string> requests;
    std::vector<std::pair<int32_t, std::string>> rows;
    std::vector<std::string> notes;
  } cases[] = {
      {"all", 0, true, "", {"UIDL"}, {{1, "uid-1"}, {2, "uid-2"}, {3, "uid-3"}}, {}},
      {"one", 2, true, "", {"UIDL 2"}, {{2, "uid-2"}}, {}},
      {"above the last", 9, true, "", {"UIDL 9"}, {}, {}},
      {"the numbers come from the lines; lines of another form are skipped", 0, true,
       "+OK\r\n7 abc\r\nnot a line\r\n8   spaced  \r\n0 zero\r\n9\r\n10 two words\r\n11 " +
           std::string(71, 'u') + "\r\n12 " + std::string(70, 'v') + "\r\n-1 x\r\n13 last\r\n.\r\n",
       {"UIDL"}, {{7, "abc"}, {8, "spaced"}, {12, std::string(70, 'v')}, {13, "last"}}, {}},
      {"a listing longer than a part", 0, true, longListing, {"UIDL"}, longRows, {}},
      {"an empty listing", 0, true, "+OK 0 messages\r\n.\r\n", {"UIDL"}, {}, {}},
      {"ids with a byte outside 0x21-0x7E", 0, true,
       "+OK\r\n1 abc\xE9one\r\n2 abc\xE9two\r\n3 tab\tid\r\n4 uid-4\r\n.\r\n", {"UIDL"},
       {{4, "uid-4"}}, {}},
      {"one id with a byte above 0x7E", 2, true, "+OK 2 abc\xE9two\r\n", {"UIDL 2"}, {}, {}},
      {"one id of two words", 2, true, "+OK 2 two words\r\n", {"UIDL 2"}, {}, {}},
      {"server without UIDL, all", 0, false, "", {"UIDL"}, {},
       {"The server refused UIDL: it gives no unique ids."}},
      {"server without UIDL, one", 2, false, "", {"UIDL 2"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Options options;
    options.messages = box;
    options.uidl = c.uidl;
    // The canned answer is used whether all messages or one are asked for; the one-message cases
    // give it the form "+OK n id".
    if (!c.canned.empty()) options.faults = {FakePop3Fault::Canned("UIDL", c.canned)};
    FakePop3Server server(options);
    const CallRecord call = CallWith(server, "uidl", c.message);
    EXPECT_EQ(call.requests, c.requests);
    std::vector<std::pair<int32_t, std::string>> rows;
    // Rows are paired as (id, uid). In the "lines of another form" case the server's lines decide
    // the numbers: 8 is kept with its spaces trimmed, 12 keeps 70 bytes, while 11 with 71 bytes,
    // 0, -1, a missing id and two words are skipped.
    for (const host::Row& row : call.rows) rows.emplace_back(row.id, row.Text("uid"));
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(call.Notes(), c.notes);
    ASSERT_EQ(call.dones.size(), 1u);
    // The done count must equal the number of uid rows.
    EXPECT_EQ(call.dones[0].count, static_cast<int32_t>(c.rows.size()));
    // UIDL describes only the id and uid columns, with the same types as the first two columns of
    // READ_WHOLE.
    EXPECT_EQ(Describes(call),
              std::string(R"({"op":"srv_describe","column":1,"name":"id","namelen":-1,"desttype":56,"destlen":1,"srctype":56,"srclen":1})"
                          R"({"op":"srv_describe","column":2,"name":"uid","namelen":-1,"desttype":167,"destlen":70,"srctype":167,"srclen":0})"));
  }
}

// The READ commands keep their rows, counts and requests; a row cut at 8000
// bytes is told in one note, 20003 of class 0, after the rows and right
// before the done status, and after the notes on deletions that did not
// happen; its deletion clause counts only the cut messages that were
// deleted.
TEST(CutNote, FollowsTheRowsOfTheReadCommands) {
  using F = FakePop3Fault;
  // A header of over 9000 bytes, so only this message is cut by the header-only commands; the
  // headers of kSmall and kLarge are short.
  const std::string longHeader = "Subject: " + std::string(9000, 'h') + "\r\n\r\nbody\r\n";
  // Messages 2, 3 and 4 are longer than a row, so READ of all of them reports 3 cut.
  const std::vector<std::string> box = {kSmall, kLarge, longHeader, kLarge};
  // Every DELE is refused, so all 4 delivered messages stay and no cut message counts as deleted.
  const F refused = F::Refused("DELE", "-ERR no\r\n");
  const struct {
    std::string command;
    int32_t message;
    std::vector<FakePop3Fault> faults;
    std::vector<std::string> notes;
  } cases[] = {
      {"READ", 1, {}, {}},
      {"READ", 2, {},
       {"1 message was longer than a row (8000 bytes) and was cut. READ_WHOLE returns messages "
        "whole."}},
      {"READ", 0, {},
       {"3 messages were longer than a row (8000 bytes) and were cut. READ_WHOLE returns messages "
        "whole."}},
      {"READ_DEL", 0, {},
       {"3 messages were longer than a row (8000 bytes) and were cut; they were deleted all the "
        "same. READ_WHOLE returns messages whole."}},
      {"READ_TOP", 0, {},
       {"1 message header was longer than a row (8000 bytes) and was cut. READ_WHOLE returns "
        "messages whole."}},
      {"READ_TOP_DEL", 3, {},
       {"1 message header was longer than a row (8000 bytes) and was cut; it was deleted all the "
        "same. READ_WHOLE returns messages whole."}},
      {"READ_TOP_DEL", 2, {}, {}},
      {"READ_DEL", 0, {F::Refused("DELE 2", "-ERR no\r\n")},
       {"1 delivered message was not deleted: the POP3 server refused its DELE. It remains in "
        "the mailbox, and the next call returns it again.",
        "3 messages were longer than a row (8000 bytes) and were cut; 2 of them were deleted all "
        "the same. READ_WHOLE returns messages whole."}},
      {"READ_DEL", 0, {refused},
       {"4 delivered messages were not deleted: the POP3 server refused their DELE. They remain "
        "in the mailbox, and the next call returns them again.",
        "3 messages were longer than a row (8000 bytes) and were cut. READ_WHOLE returns messages "
        "whole."}},
      // No answer to QUIT (the library with the 1 s idle limit): whether
      // anything was deleted is not known.
      {"READ_TOP_DEL", 0, {F::Refused("DELE 1", "-ERR no\r\n"), F::SilentAt("QUIT")},
       {"The deletions may not have been carried out: the connection to the POP3 server broke "
        "before it answered QUIT.",
        "1 delivered message was not deleted: the POP3 server refused its DELE. It remains in "
        "the mailbox, and the next call returns it again.",
        "1 message header was longer than a row (8000 bytes) and was cut. READ_WHOLE returns "
        "messages whole."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.message) +
                 (c.faults.empty() ? "" : ", " + c.faults[0].at + " refused"));
    FakePop3Options options;
    options.messages = box;
    options.faults = c.faults;
    FakePop3Server server(options);
    bool silent = false;
    // A fault that leaves the server silent needs the 1 s idle-limit library, or the call would
    // wait the full limit.
    for (const FakePop3Fault& fault : c.faults) silent |= fault.then == F::Then::kStaySilent;
    const CallRecord call = CallWith(server, c.command, c.message, 0, silent);
    EXPECT_EQ(call.Notes(), c.notes);
    // Every message of the call, not only the expected ones, must be an informational 20003 of
    // class 0 and state 1.
    for (const host::Message& note : call.messages) {
      EXPECT_EQ(note.type, SRV_MSG_INFO);
      EXPECT_EQ(note.number, 20003);
      EXPECT_EQ(note.msgClass, 0);
      EXPECT_EQ(note.state, 1);
    }
    const std::vector<host::Event>& ops = call.transcript;
    // With notes present, the next-to-last operation must be srv_sendmsg: the last is the done
    // status, so the notes come right before it.
    if (!c.notes.empty()) {
      ASSERT_GE(ops.size(), 2u);
      EXPECT_EQ(ops[ops.size() - 2].op, "srv_sendmsg");
    }
    // Every row of any READ command, cut or not, holds at most one part of 8000 bytes.
    for (const host::Row& row : call.rows) EXPECT_LE(row.message.size(), kPart);
  }
}

}  // namespace
