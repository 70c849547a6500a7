// The procedure's intake, through the loaded library as the database server
// calls it: which parameters are asked for and in which order, and the one
// message and done status each wrong call gets.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/call.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/procedure.h"

namespace {

using host::Param;
using testing_support::Procedure;

const std::string kUsage =
    "Usage:\n"
    "exec master..mailquarry 'server', 'user', 'password', 'command', message_id\n"
    "\tcommand:\n"
    "\t\tREAD\t\tread message\n"
    "\t\tREAD_TOP\tread message header only\n"
    "\t\tREAD_DEL\tread message and delete it from email box\n"
    "\t\tREAD_TOP_DEL\tread message header only and delete the message from email box\n"
    "\t\tLIST\t\tshow scan listing\n"
    "\t\tDEL\t\tdelete message from email box\n"
    "\t\tREAD_WHOLE\tread whole message, in rows of 8000 bytes (id, uid, part, last, message)\n"
    "\t\tREAD_WHOLE_DEL\tread whole message and delete it from email box\n"
    "\t\tUIDL\t\tshow unique-id listing\n"
    "\t\tENVELOPE\tread sender, recipients, subject and date, decoded, one row per message (id, "
    "uid, sent, sender, sender_address, recipients, cc, subject, message_id)\n"
    "\t\tHEADERS\t\tread header fields, decoded, one row per field (id, uid, position, name, "
    "value)\n"
    "\t\tREAD_TEXT\tread the text of each message, decoded, in rows of 4000 characters (id, "
    "uid, section, content_type, part, last, text)\n"
    "\t\tATTACHMENTS\tread the attached files of each message, decoded, in rows of 8000 bytes "
    "(id, uid, section, filename, content_type, part, last, data)\n"
    "\tmess_id:\n"
    "\t\t0 - all messages\n"
    "\t\t>0 - message-number\n";
const std::string kWrongType = "Parameter data type is wrong.";
const std::string kTooLong = "Parameter too long.";
const std::string kEmpty1 = "Parameter 1 can not be empty.";
const std::string kEmpty2 = "Parameter 2 can not be empty.";
const std::string kEmpty3 = "Parameter 3 can not be empty.";
const std::string kBreak2 = "Parameter 2 can not contain line breaks.";
const std::string kBreak3 = "Parameter 3 can not contain line breaks.";
const std::string kWrongCommand =
    "Parameter 4 is wrong.\nUse anyone from the list: READ,READ_TOP,READ_DEL,READ_TOP_DEL,LIST,DEL,"
    "READ_WHOLE,READ_WHOLE_DEL,UIDL,ENVELOPE,HEADERS,READ_TEXT,ATTACHMENTS";
const std::string kNegative = "Parameter 5 can not be negative.";
const std::string kNull = "Parameter 5 can not be NULL.";
const std::string kBadServer = "Parameter 1 is not a valid server address.";
const std::string kUidValueReason =
    "Parameter 1: uid= takes a unique id of 1 to 70 bytes from 0x21 to 0x7E, percent-decoded "
    "(%25 for %, %26 for &).";
const std::string kUidCommandReason =
    "Parameter 1: uid= is for DEL of one message (message_id above 0), which then deletes that "
    "message only when its unique id is the one given.";
// Every check passed and the call went on to log in; nothing listens on
// port 110 in the test's own network namespace.
const std::string kNoConnection = "Can not establish connection to POP3 server.";

// The parameter operations of a call that read parameters 1 to n whole
// through the legacy operations, each after srv_paraminfo has answered FAIL.
std::string ReadThrough(int n) {
  std::string ops = "count";
  for (int i = 1; i <= n; ++i) {
    const std::string k = std::to_string(i);
    ops += " info" + k + " type" + k + " len" + k + " data" + k;
  }
  return ops;
}
const std::string kAllFive = ReadThrough(5);

// The call's operations in a compact form: "count type1 len1 data1 ... msg done".
std::string Operations(const host::Call& call) {
  static const std::map<std::string, std::string> kShort = {
      {"srv_rpcparams", "count"}, {"srv_paramtype", "type"}, {"srv_paramlen", "len"},
      {"srv_paramdata", "data"},  {"srv_paraminfo", "info"}, {"srv_sendmsg", "msg"},
      {"srv_senddone", "done"}};
  std::string ops;
  for (const host::Event& event : call.Transcript()) {
    const auto known = kShort.find(event.op);
    std::string op = known != kShort.end() ? known->second : event.op;
    if (event.Has("param")) op += std::to_string(event.Number("param"));
    ops += (ops.empty() ? "" : " ") + op;
  }
  return ops;
}

std::string LittleEndian(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}

Param Text(const std::string& text) { return Param::Text(text); }

// A call whose every parameter is right, with parameter n replaced.
std::vector<Param> Good() {
  return {Text("127.0.0.1"), Text("alice"), Text("secret"), Text("READ"), Param::Int(0)};
}
std::vector<Param> With(std::vector<std::pair<int, Param>> changes) {
  std::vector<Param> params = Good();
  for (auto& change : changes) params[static_cast<size_t>(change.first - 1)] = change.second;
  return params;
}

// The one failure report every wrong call ends with: message 20001 at line
// 304 with the text, then the error done status, and the failure code. A
// failed login is preceded by one informational message, 20002, that says
// why (`reason`, when given).
void ExpectReported(const host::Call& call, int returned, const std::string& text,
                    const std::string& reason = "") {
  EXPECT_EQ(returned, 1);
  const size_t infos = text == kNoConnection || !reason.empty() ? 1 : 0;
  ASSERT_EQ(call.Messages().size(), infos + 1);
  if (infos == 1) {
    const host::Message& info = call.Messages()[0];
    EXPECT_EQ(info.type, 1);
    EXPECT_EQ(info.number, 20002);
    EXPECT_EQ(info.msgClass, 0);
    EXPECT_EQ(info.state, 1);
    EXPECT_EQ(info.line, 0);
    if (!reason.empty()) {
      EXPECT_EQ(info.text, reason);
    }
  }
  const host::Message& message = call.Messages()[infos];
  EXPECT_EQ(message.text, text);
  EXPECT_EQ(message.type, 2);
  EXPECT_EQ(message.number, 20001);
  EXPECT_EQ(message.msgClass, 1);
  EXPECT_EQ(message.state, 1);
  EXPECT_EQ(message.line, 304);
  ASSERT_GE(call.Transcript().size(), 2u);
  const host::Event& sent = call.Transcript()[call.Transcript().size() - 2];
  ASSERT_EQ(sent.op, "srv_sendmsg");
  EXPECT_EQ(sent.Number("procnamelen"), 0);
  EXPECT_EQ(sent.Number("textlen"), -1);
  ASSERT_EQ(call.Dones().size(), 1u);
  EXPECT_EQ(call.Dones()[0].status, 3);
  EXPECT_EQ(call.Dones()[0].info, 0);
  EXPECT_EQ(call.Dones()[0].count, 0);
  EXPECT_TRUE(call.Rows().empty());
  EXPECT_TRUE(call.Columns().empty());
}

struct IntakeCase {
  std::string name;
  std::vector<Param> params;
  std::string asked;  // the parameter operations, in order
  std::string message;
  // The informational message 20002 before it, where there is one.
  std::string reason = std::string();
};

void PrintTo(const IntakeCase& c, std::ostream* out) { *out << c.name; }

std::vector<IntakeCase> Cases() {
  const std::string s511(511, 's');
  const std::string s512(512, 's');
  return {
      // How many parameters: none is looked at unless there are five.
      {"NoParameters", {}, "count", kUsage},
      {"FourParameters",
       {Text("127.0.0.1"), Text("alice"), Text("secret"), Text("READ")},
       "count",
       kUsage},
      {"SixParameters",
       {Text("127.0.0.1"), Text("alice"), Text("secret"), Text("READ"), Param::Int(0),
        Param::Int(0)},
       "count",
       kUsage},

      // Types. A text parameter's type and length are both asked before
      // either is judged; the first wrong one ends the reading.
      {"ServerAsInteger", With({{1, Param::Int(5)}}), "count info1 type1 len1", kWrongType},
      {"UserAsNull", With({{2, Param::Null()}}), ReadThrough(1) + " info2 type2 len2", kWrongType},
      {"PasswordAsInt4", With({{3, Param::Raw(SRVINT4, 4, LittleEndian(7))}}),
       ReadThrough(2) + " info3 type3 len3", kWrongType},
      {"CommandAsBigVarchar", With({{4, Param::Text("READ", SRVBIGVARCHAR)}}),
       ReadThrough(3) + " info4 type4 len4", kWrongType},
      {"AllTextsAsChar",
       With({{1, Param::Text("127.0.0.1", SRVCHAR)},
             {2, Param::Text("alice", SRVCHAR)},
             {3, Param::Text("secret", SRVCHAR)},
             {4, Param::Text("READ", SRVCHAR)}}),
       kAllFive, kNoConnection},
      {"MessageIdAsText", With({{5, Text("5")}}), ReadThrough(4) + " info5 type5", kWrongType},
      {"MessageIdAsInt4", With({{5, Param::Raw(SRVINT4, 4, LittleEndian(5))}}),
       ReadThrough(4) + " info5 type5", kWrongType},

      // Lengths: 511 bytes is a whole value, 512 is too long (the password:
      // 8000 and 8001), and a wrong type is reported as such whatever its
      // length.
      {"AllTextsOf511Bytes",
       {Text(s511), Text(s511), Text(s511), Text(std::string(511, 'R')), Param::Int(0)},
       kAllFive,
       kWrongCommand},
      {"ServerOf512Bytes", With({{1, Text(s512)}}), "count info1 type1 len1", kTooLong},
      {"PasswordOf8000Bytes", With({{3, Text(std::string(8000, 'p'))}}), kAllFive, kNoConnection},
      {"PasswordOf8001Bytes", With({{3, Text(std::string(8001, 'p'))}}),
       ReadThrough(2) + " info3 type3 len3", kTooLong},
      {"CommandOf8000Bytes", With({{4, Text(std::string(8000, 'R'))}}),
       ReadThrough(3) + " info4 type4 len4", kTooLong},
      {"UserOf600BytesAndWrongType", With({{2, Param::Raw(SRVINT4, 600, std::string(600, 'u'))}}),
       ReadThrough(1) + " info2 type2 len2", kWrongType},
      {"NegativeLengthReadsAsEmpty", With({{1, Param::Raw(SRVVARCHAR, -1, "127.0.0.1")}}), kAllFive,
       kEmpty1},
      {"TextWithoutDataReadsAsEmpty", With({{2, Param::NoData(SRVVARCHAR, 5)}}), kAllFive, kEmpty2},

      // All five are read before any is judged.
      {"EmptyServerAndMessageIdAsText", With({{1, Text("")}, {5, Text("0")}}),
       ReadThrough(4) + " info5 type5", kWrongType},
      {"EmptyServerAndNullMessageId", With({{1, Text("")}, {5, Param::Null()}}), kAllFive, kNull},
      {"EmptyServer", With({{1, Text("")}}), kAllFive, kEmpty1},
      {"EmptyUser", With({{2, Text("")}}), kAllFive, kEmpty2},
      {"EmptyPassword", With({{3, Text("")}}), kAllFive, kEmpty3},
      {"EmptyUserAndPassword", With({{2, Text("")}, {3, Text("")}}), kAllFive, kEmpty2},
      {"EmptyPasswordAndNegative", With({{3, Text("")}, {5, Param::Int(-1)}}), kAllFive, kEmpty3},
      {"EmptyServerAndWrongCommand", With({{1, Text("")}, {4, Text("NOPE")}}), kAllFive, kEmpty1},

      // A value that begins with a space reads as empty; other spaces stay.
      {"ServerBeginsWithSpace", With({{1, Text(" 127.0.0.1")}}), kAllFive, kEmpty1},
      {"UserBeginsWithSpace", With({{2, Text(" alice")}}), kAllFive, kEmpty2},
      {"PasswordIsOneSpace", With({{3, Text(" ")}}), kAllFive, kEmpty3},
      {"CommandBeginsWithSpace", With({{4, Text(" READ")}}), kAllFive, kWrongCommand},
      {"CommandEndsWithSpace", With({{4, Text("READ ")}}), kAllFive, kWrongCommand},
      {"UserBeginsWithTab", With({{2, Text("\talice")}}), kAllFive, kNoConnection},

      // A zero byte ends the value.
      {"CommandCutAtZero", With({{4, Text(std::string("READ\0junk", 9))}}), kAllFive,
       kNoConnection},
      {"CommandCutInside", With({{4, Text(std::string("RE\0AD", 5))}}), kAllFive, kWrongCommand},
      {"ServerBeginsWithZero", With({{1, Text(std::string(1, '\0') + "127.0.0.1")}}), kAllFive,
       kEmpty1},
      {"PasswordBeginsWithZero", With({{3, Text(std::string("\0secret", 7))}}), kAllFive, kEmpty3},

      // The command in any case; nothing but the six keywords.
      {"CommandReadTopLower", With({{4, Text("read_top")}}), kAllFive, kNoConnection},
      {"CommandReadDelMixed", With({{4, Text("Read_Del")}}), kAllFive, kNoConnection},
      {"CommandListLower", With({{4, Text("list")}}), kAllFive, kNoConnection},
      {"CommandReadAll", With({{4, Text("READ_ALL")}}), kAllFive, kWrongCommand},
      {"CommandDelete", With({{4, Text("DELETE")}}), kAllFive, kWrongCommand},
      {"CommandReadTopDe", With({{4, Text("READ_TOP_DE")}}), kAllFive, kWrongCommand},
      {"CommandEmpty", With({{4, Text("")}}), kAllFive, kWrongCommand},
      {"CommandWithLineBreak", With({{4, Text("READ\r\n")}}), kAllFive, kWrongCommand},

      // The message number: four little-endian bytes, 0 and up pass.
      {"MessageIdMinusOne", With({{5, Param::Int(-1)}}), kAllFive, kNegative},
      {"MessageIdLowest", With({{5, Param::Int(INT32_MIN)}}), kAllFive, kNegative},
      {"MessageIdZero", With({{5, Param::Int(0)}}), kAllFive, kNoConnection},
      {"MessageIdSeven", With({{5, Param::Int(7)}}), kAllFive, kNoConnection},
      {"MessageIdHighByteLast", With({{5, Param::Raw(SRVINTN, 4, std::string("\0\0\0\x80", 4))}}),
       kAllFive, kNegative},
      {"MessageIdHighByteFirst", With({{5, Param::Raw(SRVINTN, 4, std::string("\x80\0\0\0", 4))}}),
       kAllFive, kNoConnection},

      // A line break in the user name or password would become a POP3
      // command of its own; it is refused after the empty checks and before
      // the command check.
      {"UserBeginsWithCr", With({{2, Text("\ralice")}}), kAllFive, kBreak2},
      {"UserWithLfInside", With({{2, Text("al\nice")}}), kAllFive, kBreak2},
      {"UserEndsWithCrLf", With({{2, Text("alice\r\n")}}), kAllFive, kBreak2},
      {"PasswordBeginsWithLf", With({{3, Text("\nsecret")}}), kAllFive, kBreak3},
      {"PasswordWithCrInside", With({{3, Text("sec\rret")}}), kAllFive, kBreak3},
      {"PasswordEndsWithCr", With({{3, Text("secret\r")}}), kAllFive, kBreak3},
      {"BreaksInUserAndPassword", With({{2, Text("a\nb")}, {3, Text("c\nd")}}), kAllFive, kBreak2},
      {"BreakInUserAndEmptyPassword", With({{2, Text("\r")}, {3, Text("")}}), kAllFive, kEmpty3},
      {"BreakInUserAndWrongCommand", With({{2, Text("a\rb")}, {4, Text("NOPE")}}), kAllFive,
       kBreak2},
      {"BreakInPasswordAndNegative", With({{3, Text("a\nb")}, {5, Param::Int(-1)}}), kAllFive,
       kBreak3},
      {"BreakInServerIsNotJudged", With({{1, Text("mail\r\nhost")}, {4, Text("NOPE")}}), kAllFive,
       kWrongCommand},

      // A server text with a colon must be one of the server forms; it is
      // judged after the checks of parameters 1 to 3 and before the command.
      {"ServerWithUnknownScheme", With({{1, Text("smtp://127.0.0.1")}}), kAllFive, kBadServer},
      {"ServerWithPortZero", With({{1, Text("127.0.0.1:0")}}), kAllFive, kBadServer},
      {"TlsServerAddressWithLeadingZero", With({{1, Text("pop3s://127.0.0.010")}}), kAllFive,
       kBadServer},
      {"ServerBadAndWrongCommand", With({{1, Text("pop3s://")}, {4, Text("NOPE")}}), kAllFive,
       kBadServer},
      {"ServerBadAndNegative", With({{1, Text("a:b")}, {5, Param::Int(-1)}}), kAllFive,
       kBadServer},
      {"ServerBadAndEmptyUser", With({{1, Text("a:b")}, {2, Text("")}}), kAllFive, kEmpty2},
      {"ServerBadAndBreakInPassword", With({{1, Text("a:b")}, {3, Text("x\ny")}}), kAllFive,
       kBreak3},
      {"ServerWithPort", With({{1, Text("127.0.0.1:110")}}), kAllFive, kNoConnection},

      // A guarded deletion: uid= holds a unique id, percent-decoded, and
      // goes with DEL of one message only; each refusal says why, after the
      // command and message number were judged.
      {"GuardedDeletion", With({{1, Text("pop3://127.0.0.1?uid=a%26b%25c")}, {4, Text("del")},
                                {5, Param::Int(3)}}),
       kAllFive, kNoConnection},
      {"GuardNotAnId", With({{1, Text("pop3://127.0.0.1?uid=a%20b")}, {4, Text("DEL")},
                             {5, Param::Int(3)}}),
       kAllFive, kBadServer, kUidValueReason},
      {"GuardBadEscape", With({{1, Text("pop3://127.0.0.1?uid=a%2")}, {4, Text("DEL")},
                               {5, Param::Int(3)}}),
       kAllFive, kBadServer, kUidValueReason},
      {"GuardTooLong", With({{1, Text("pop3://127.0.0.1?uid=" + std::string(71, 'x'))},
                             {4, Text("DEL")}, {5, Param::Int(3)}}),
       kAllFive, kBadServer, kUidValueReason},
      {"GuardEmptyAndWrongCommand", With({{1, Text("pop3://127.0.0.1?uid=")}, {4, Text("NOPE")}}),
       kAllFive, kBadServer, kUidValueReason},
      {"GuardOnAllMessages", With({{1, Text("pop3://127.0.0.1?uid=x")}, {4, Text("DEL")}}),
       kAllFive, kBadServer, kUidCommandReason},
      {"GuardOnRead", With({{1, Text("pop3://127.0.0.1?uid=x")}, {5, Param::Int(3)}}), kAllFive,
       kBadServer, kUidCommandReason},
      {"GuardOnReadDel", With({{1, Text("pop3://127.0.0.1?uid=x")}, {4, Text("READ_DEL")},
                              {5, Param::Int(3)}}),
       kAllFive, kBadServer, kUidCommandReason},
      {"GuardAndWrongCommand", With({{1, Text("pop3://127.0.0.1?uid=x")}, {4, Text("NOPE")}}),
       kAllFive, kWrongCommand},
      {"GuardAndNegative", With({{1, Text("pop3://127.0.0.1?uid=x")}, {4, Text("DEL")},
                                 {5, Param::Int(-3)}}),
       kAllFive, kNegative},
      {"ServerAsPop3Url", With({{1, Text("POP3://127.0.0.1/")}}), kAllFive, kNoConnection},

      // A message number without four bytes of data.
      {"MessageIdNull", With({{5, Param::Null()}}), kAllFive, kNull},
      {"MessageIdLengthZero", With({{5, Param::Raw(SRVINTN, 0, "")}}), kAllFive, kNull},
      {"MessageIdWithoutData", With({{5, Param::NoData(SRVINTN, 4)}}), kAllFive, kNull},
      {"MessageIdOfTwoBytes", With({{5, Param::Raw(SRVINTN, 2, std::string("\x05\0", 2))}}),
       kAllFive, kWrongType},
      {"MessageIdOfEightBytes",
       With({{5, Param::Raw(SRVINTN, 8, std::string("\x05\0\0\0\0\0\0\0", 8))}}), kAllFive,
       kWrongType},

      // Bytes of 0x80 and up are ordinary bytes: 0xA0 is no space, 0x85 no
      // line break, and the command is not a keyword with them.
      {"HighBytesInServerUserPassword",
       With({{1, Text("\xA0m\xE9il")},
             {2, Text("\xA0\x85\xFF")},
             {3, Text("\x8D\x8A")},
             {4, Text("NOPE")}}),
       kAllFive, kWrongCommand},
      {"HighByteAfterCommand", With({{4, Text("READ\xC9")}}), kAllFive, kWrongCommand},
      {"HighByteBeforeCommand", With({{4, Text("\xA0READ")}}), kAllFive, kWrongCommand},
  };
}

// The cases above give the host's answers to the legacy operations directly
// (raw parameters), so they run on a host without srv_paraminfo.
class IntakeTest : public testing::TestWithParam<IntakeCase> {};

TEST_P(IntakeTest, AsksInOrderAndReportsTheFirstFailure) {
  const IntakeCase& c = GetParam();
  host::HostOptions legacyHost;
  legacyHost.paramInfo = false;
  host::Call call(c.params, legacyHost);
  const int returned = Procedure().Execute(call);
  const bool explained = c.message == kNoConnection || !c.reason.empty();
  EXPECT_EQ(Operations(call), c.asked + (explained ? " msg msg done" : " msg done"));
  // Nothing listens in the test's own network namespace.
  ExpectReported(call, returned, c.message,
                 c.message == kNoConnection ? "127.0.0.1:110: the connection was refused"
                                            : c.reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, IntakeTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<IntakeCase>& info) {
                           return info.param.name;
                         });

// Values of the client's own types, on each kind of host: SQL Server 2005
// and later or 2000, with srv_paraminfo or without it. Through srv_paraminfo
// every value arrives whole on both; without it a 2005 host cuts varchar and
// nvarchar at 255 bytes and pads char and nchar to 255 (the fault the whole
// reading mends), and the procedure reads what it is given, as it always did.
struct Host {
  const char* name;
  host::HostOptions options;
};
const Host kHosts[] = {
    {"2005", {2005, true}},
    {"2000", {2000, true}},
    {"2005 without srv_paraminfo", {2005, false}},
    {"2000 without srv_paraminfo", {2000, false}},
};

struct ValueCase {
  std::string name;
  std::vector<Param> params;
  // Per host, in the order of kHosts: the message, and what the POP3 server
  // received ("" for nothing; the server refuses every password).
  std::vector<std::string> message;
  std::vector<std::string> received;
};

std::string Repeat(const std::string& unit, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Fills both columns for every host from one value when they all agree.
std::vector<std::string> All(const std::string& value) { return {value, value, value, value}; }

// USER and PASS as the server logs them.
std::string Login(const std::string& user, const std::string& password = "secret") {
  return "USER " + user + "\r\nPASS " + password + "\r\n";
}

std::vector<ValueCase> ValueCases() {
  std::vector<ValueCase> cases;
  auto add = [&](std::string name, std::vector<std::pair<int, Param>> changes,
                 std::vector<std::string> message, std::vector<std::string> received) {
    cases.push_back({std::move(name), With(std::move(changes)), std::move(message),
                     std::move(received)});
  };
  const std::string empties[] = {kEmpty1, kEmpty2, kEmpty3, kWrongCommand};

  // varchar of every length around the 255 and 512 bytes that matter, and
  // around the 8000 bytes the password (an OAuth2 token) may take.
  for (const int param : {1, 2, 3, 4}) {
    const char fill = "xupR"[param - 1];
    const size_t longest = param == 3 ? 8000 : 511;
    std::vector<size_t> lengths = {0, 1, 254, 255, 256, 511, 512, 600};
    if (param == 3) lengths.insert(lengths.end(), {8000, 8001});
    for (const size_t length : lengths) {
      std::vector<std::string> message;
      std::vector<std::string> received;
      for (const Host& host : kHosts) {
        const bool cut = !host.options.paramInfo && host.options.version >= 2005;
        const size_t seen = cut ? std::min<size_t>(length, 255) : length;
        const std::string value(seen, fill);
        std::string expected = kNoConnection;
        std::string log;
        if (seen == 0) {
          expected = empties[param - 1];
        } else if (seen > longest) {
          expected = kTooLong;
        } else if (param == 4) {
          expected = kWrongCommand;
        } else if (param == 2) {
          log = Login(value);
        } else if (param == 3) {
          log = Login("alice", value);
        }
        message.push_back(expected);
        received.push_back(log);
      }
      add("varchar " + std::to_string(length) + " as parameter " + std::to_string(param),
          {{param, Param::Varchar(std::string(length, fill))}}, message, received);
    }
  }

  // char: its padding is not part of the value; read through the legacy
  // operations it stays (to the declared length, or to 255 on 2005).
  const std::string pad15(15, ' ');
  const std::string pad250(250, ' ');
  add("READ as char(10)", {{4, Param::Char("READ", 10)}},
      {kNoConnection, kNoConnection, kWrongCommand, kWrongCommand},
      {Login("alice"), Login("alice"), "", ""});
  add("user as char(20)", {{2, Param::Char("alice", 20)}}, All(kNoConnection),
      {Login("alice"), Login("alice"), Login("alice" + pad250), Login("alice" + pad15)});
  add("user as char(600)", {{2, Param::Char("alice", 600)}},
      {kNoConnection, kNoConnection, kNoConnection, kTooLong},
      {Login("alice"), Login("alice"), Login("alice" + pad250), ""});
  add("password as an empty char(10)", {{3, Param::Char("", 10)}}, All(kEmpty3), All(""));
  add("command as nchar(10)", {{4, Param::NChar(u"list", 10)}},
      {kNoConnection, kNoConnection, kWrongCommand, kWrongCommand},
      {Login("alice"), Login("alice"), "", ""});

  // nvarchar outside ASCII: UTF-8 is the procedure's code page here, and
  // the server's own conversion on the legacy path gives the same bytes.
  add("server as nvarchar", {{1, Param::NVarchar(u"127.0.0.1")}}, All(kNoConnection),
      All(Login("alice")));
  add("user and password as nvarchar",
      {{2, Param::NVarchar(u"J\u00F6rg")}, {3, Param::NVarchar(u"\u30D1\u30B9\u00E9\u20AC")}},
      All(kNoConnection),
      All(Login("J\xC3\xB6rg", "\xE3\x83\x91\xE3\x82\xB9\xC3\xA9\xE2\x82\xAC")));
  const std::string e200 = Repeat("\xC3\xA9", 200);
  // 255 bytes: the 2005 host cuts inside the 128th character.
  const std::string e255 = Repeat("\xC3\xA9", 127) + "\xC3";
  const std::string e300 = Repeat("\xC3\xA9", 300);
  add("password as nvarchar of 300 characters (600 bytes)",
      {{3, Param::NVarchar(std::u16string(300, u'\u00E9'))}}, All(kNoConnection),
      {Login("alice", e300), Login("alice", e300), Login("alice", e255), Login("alice", e300)});
  add("user as nvarchar of 300 characters (600 bytes)",
      {{2, Param::NVarchar(std::u16string(300, u'\u00E9'))}},
      {kTooLong, kTooLong, kNoConnection, kTooLong}, {"", "", Login(e255), ""});
  add("user as nvarchar of 200 characters (400 bytes)",
      {{2, Param::NVarchar(std::u16string(200, u'\u00E9'))}}, All(kNoConnection),
      {Login(e200), Login(e200), Login(e255), Login(e200)});
  // A character the procedure's code page cannot hold exactly: the server's
  // own conversion substitutes it on the legacy path.
  add("user as nvarchar with an unpaired surrogate", {{2, Param::NVarchar(u"a\xD800")}},
      {kWrongType, kWrongType, kNoConnection, kNoConnection},
      {"", "", Login("a?"), Login("a?")});
  add("command as ntext", {{4, Param::NText(Wide("READ"))}}, All(kWrongType), All(""));

  // NULL of each parameter's type.
  for (const int param : {1, 2, 3, 4}) {
    add("NULL varchar as parameter " + std::to_string(param),
        {{param, Param::NullOf(Param::Kind::kVarchar, 10)}}, All(empties[param - 1]), All(""));
  }
  add("NULL char as the password", {{3, Param::NullOf(Param::Kind::kChar, 10)}}, All(kEmpty3),
      All(""));
  add("NULL int as the message number", {{5, Param::Null()}}, All(kNull), All(""));

  // The message number: only a 4-byte int.
  add("int 7", {{5, Param::Int(7)}}, All(kNoConnection), All(Login("alice")));
  add("int -1", {{5, Param::Int(-1)}}, All(kNegative), All(""));
  add("tinyint", {{5, Param::Integer(7, 1)}}, All(kWrongType), All(""));
  add("smallint", {{5, Param::Integer(7, 2)}}, All(kWrongType), All(""));
  add("bigint", {{5, Param::Integer(7, 8)}}, All(kWrongType), All(""));
  add("message number as varchar", {{5, Param::Varchar("7")}}, All(kWrongType), All(""));
  return cases;
}

class IntakeWholeValues : public testing::TestWithParam<size_t> {};

TEST_P(IntakeWholeValues, ReachTheProcedureAsTheHostPassesThem) {
  const size_t h = GetParam();
  const Host& host = kHosts[h];
  for (const ValueCase& c : ValueCases()) {
    SCOPED_TRACE(c.name);
    FakePop3Options options;
    options.refusePassword = true;
    FakePop3Server server(options);
    std::vector<Param> params = c.params;
    // Every value of the call is the client's own, so that the host's
    // version decides how it arrives.
    for (Param& param : params) {
      if (param.kind == Param::Kind::kRaw) param = Param::Varchar(param.bytes);
    }
    host::Call call(params, host.options);
    const int returned = Procedure().Execute(call);
    ExpectReported(call, returned, c.message[h]);
    if (!c.received[h].empty()) {
      EXPECT_TRUE(server.WaitForEnded(1, std::chrono::seconds(2)));
    }
    std::string received;
    for (const FakePop3Server::LoggedLine& line : server.Log()) received += line.bytes;
    EXPECT_EQ(received, c.received[h]);
    // Which operations read the parameters: srv_paraminfo alone, or the
    // legacy ones after it answered FAIL.
    bool legacy = false;
    for (const host::Event& event : call.Transcript()) {
      if (event.op == "srv_paramtype") legacy = true;
      if (event.op == "srv_paraminfo" && host.options.paramInfo) {
        EXPECT_EQ(event.Number("result"), SUCCEED);
      }
    }
    EXPECT_EQ(legacy, !host.options.paramInfo);
  }
}

std::string HostName(const testing::TestParamInfo<size_t>& info) {
  std::string name;
  for (const char c : std::string(kHosts[info.param].name)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return "Sql" + name;
}

INSTANTIATE_TEST_SUITE_P(Hosts, IntakeWholeValues,
                         testing::Range<size_t>(0, sizeof kHosts / sizeof kHosts[0]), HostName);

// What the intake keeps is what reaches the server: the whole value, cut
// only at a zero byte, its case and every other byte unchanged.
TEST(IntakeValues, ReachTheServerUnchanged) {
  struct Case {
    const char* name;
    std::string server;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"511 bytes each", "127.0.0.1", std::string(510, 'u') + "U", std::string(510, 'p') + "P"},
      {"high bytes", "127.0.0.1", "\xA0j\xF6rg\x85", "\xE9t\xE9\xFF"},
      {"case and inner spaces kept", "127.0.0.1", "Alice Smith ", "Se Cret  "},
      {"cut at a zero byte", std::string("127.0.0.1\0junk", 14), std::string("bob\0by", 6),
       std::string("pw\0\r\n", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = c.user.substr(0, c.user.find('\0'));
    const std::string password = c.password.substr(0, c.password.find('\0'));
    FakePop3Options options;
    options.refusePassword = true;
    FakePop3Server server(options);
    host::Call call({Text(c.server), Text(c.user), Text(c.password), Text("read"), Param::Int(0)});
    const int returned = Procedure().Execute(call);
    ExpectReported(call, returned, kNoConnection,
                   "127.0.0.1:110: PASS refused: -ERR invalid password");
    const std::vector<std::string> expected = {"USER " + user + "\r\n",
                                               "PASS " + password + "\r\n"};
    ASSERT_TRUE(server.WaitForEnded(1));
    std::vector<std::string> lines;
    for (const FakePop3Server::LoggedLine& line : server.Log()) lines.push_back(line.bytes);
    EXPECT_EQ(lines, expected);
  }
}

// Calls on different threads each see only their own parameters and get
// only their own message.
TEST(IntakeThreads, CallsShareNothing) {
  const std::vector<std::pair<std::vector<Param>, std::string>> calls = {
      {With({{1, Text("")}}), kEmpty1},
      {With({{4, Text("NOPE")}}), kWrongCommand},
      {With({{5, Param::Int(-3)}}), kNegative},
      {{}, kUsage},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < calls.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        host::Call call(calls[t].first);
        const int returned = Procedure().Execute(call);
        if (returned != 1 || call.Messages().size() != 1 ||
            call.Messages()[0].text != calls[t].second) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
