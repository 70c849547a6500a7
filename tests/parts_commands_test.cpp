// READ_TEXT and ATTACHMENTS through the loaded procedure library, against
// the fake POP3 server: what the server gets (UIDL n and RETR n, pipelined
// where the server allows it, never DELE or QUIT), the columns, the rows of
// each text body and attachment, the notes, and what an answer that breaks
// off in the middle of an attachment leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/call.h"
#include "wire/sasl.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/procedure.h"
#include "tests/support/reliability.h"

namespace {

using testing_support::CallParams;
using testing_support::CallRecord;

// Base64 in lines of 76 characters, as mail programs send it.
std::string Base64Lines(const std::string& bytes) {
  const std::string flat = sasl::Base64Encode(bytes);
  std::string lines;
  for (size_t at = 0; at < flat.size(); at += 76) lines += flat.substr(at, 76) + "\r\n";
  return lines;
}

std::string Bytes(size_t count) {
  std::string bytes;
  for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>(i % 251));
  return bytes;
}

// Text bodies in an alternative inside a mixed, an attachment with an RFC
// 2231 name and an empty one.
const std::string kMixed =
    "From: a@example.com\r\nSubject: one\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
    "preamble\r\n"
    "--outer\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
    "--alt\r\nContent-Type: text/plain; charset=iso-8859-2\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
    "P=F8=EDli=B9 =BElu=BBou=E8k=FD k=F9=F2=\r\n =FAp=ECl\r\n"
    "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hello</p>\r\n"
    "--alt--\r\n"
    "--outer\r\nContent-Type: text/csv\r\n"
    "Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9.csv\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nYSxiDQoxLDINCg==\r\n"
    "--outer\r\nContent-Type: application/octet-stream; name=\"empty.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\n"
    "--outer--\r\n";

// No Content-Type: text/plain, its 8-bit bytes UTF-8; a surrogate pair
// that would straddle the first row's end.
const std::string kPlainText =
    "Subject: two\r\n\r\n" + std::string(3999, 'x') + "\xF0\x9F\x98\x80tail\r\n";

// A binary part holding NUL bytes and a line that begins with a NUL and a
// dot, an attached message, and a base64 attachment of three rows.
const std::string kBinaryContent = std::string("A\0B\r\n\0.\r\n\0", 10);
const std::string kThreeRows = Bytes(20000);
const std::string kAttached = "Subject: inner\r\n\r\nInner text.";
const std::string kFiles =
    "Subject: three\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: application/octet-stream; name=nul.bin\r\n"
    "Content-Transfer-Encoding: binary\r\n\r\n" + kBinaryContent + "\r\n"
    "--b\r\nContent-Type: message/rfc822\r\n\r\n" + kAttached + "\r\n"
    "--b\r\nContent-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename=\"=?utf-8?B?UHLDvGZiZXJpY2h0IE3DpHJ6LnBkZg==?=\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(kThreeRows) +
    "--b--\r\n";

// A text in a charset nobody knows; a file name and a content type longer
// than their columns.
const std::string kLongName(300, 'n');
const std::string kLongType = "application/" + std::string(300, 't');
const std::string kOdd =
    "Subject: four\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n"
    "--c\r\nContent-Type: text/plain; charset=x-nobody\r\n\r\nCaf\xE9\r\n"
    "--c\r\nContent-Type: " + kLongType + "; name=\"" + kLongName + "\"\r\n\r\n" +
    std::string(9000, 'd') + "\r\n--c--\r\n";

const std::vector<std::string> kBox = {kMixed, kPlainText, kFiles, kOdd};

// A row as one line: its columns joined by "|", nvarchar values in UTF-8, a
// varbinary as its bytes in hex when short, or its length.
std::string Shown(const host::Row& row) {
  std::string shown;
  for (const host::Field& field : row.columns) {
    if (!shown.empty()) shown += '|';
    if (!field.isText) {
      shown += std::to_string(field.number);
    } else if (field.isBinary && field.text.size() > 16) {
      shown += std::to_string(field.text.size()) + " bytes";
    } else if (field.isBinary) {
      host::AppendBinaryLiteral(field.text, &shown);
    } else {
      shown += row.Text(field.name);
    }
  }
  return shown;
}

// The content of each part whose last row came, by "id section", put
// together from its rows.
std::map<std::string, std::string> Contents(const CallRecord& call, const char* column) {
  std::map<std::string, std::string> contents;
  std::map<std::string, std::string> arriving;
  for (const host::Row& row : call.rows) {
    const std::string key = std::to_string(row.id) + " " + row.Text("section");
    arriving[key] += row.Text(column);
    if (row.Number("last") == 1) contents[key] = arriving[key];
  }
  return contents;
}

const char kTextColumns[] = R"(id:56:1 uid:167:70 section:167:255 content_type:167:255 )"
                            R"(part:56:1 last:56:1 text:231:8000)";
const char kFileColumns[] = R"(id:56:1 uid:167:70 section:167:255 filename:231:510 )"
                            R"(content_type:167:255 part:56:1 last:56:1 data:165:8000)";

std::string Columns(const CallRecord& call) {
  std::string columns;
  for (const host::Event& event : call.transcript) {
    if (event.op != "srv_describe") continue;
    if (!columns.empty()) columns += ' ';
    columns += event.Text("name") + ":" + std::to_string(event.Number("desttype")) + ":" +
               std::to_string(event.Number("destlen"));
  }
  return columns;
}

const std::string kBroken = "The connection to the POP3 server broke; the result may be incomplete.";

struct Case {
  const char* name;
  std::string command;
  int32_t message;
  std::function<void(FakePop3Options&)> script;
  int failRowsFrom;
  bool shortWait;
  std::vector<std::string> requests;
  std::vector<std::string> rows;
  int32_t count;
  std::vector<std::string> notes;
};

const std::vector<std::string> kWalk = {"CAPA",   "UIDL 1", "RETR 1", "UIDL 2", "RETR 2",
                                        "UIDL 3", "RETR 3", "UIDL 4", "RETR 4", "UIDL 5",
                                        "RETR 5"};

const std::vector<std::string> kTextRows = {
    "1|uid-1|1.1|text/plain|1|1|P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 \xC3\xBAp\xC4\x9Bl",
    "1|uid-1|1.2|text/html|1|1|<p>Hello</p>",
    "2|uid-2|1|text/plain|1|0|" + std::string(3999, 'x'),
    "2|uid-2|1|text/plain|2|1|\xF0\x9F\x98\x80tail\r\n",
    "4|uid-4|1|text/plain|1|1|Caf\xC3\xA9",
};
const std::string kNobody = "Charsets nobody knows, read as windows-1252: x-nobody in 1 value.";

const std::vector<std::string> kFileRows = {
    "1|uid-1|2|r\xC3\xA9sum\xC3\xA9.csv|text/csv|1|1|0x612C620D0A312C320D0A",
    "1|uid-1|3|empty.bin|application/octet-stream|1|1|0x",
    "3|uid-3|1|nul.bin|application/octet-stream|1|1|0x4100420D0A002E0D0A00",
    "3|uid-3|2||message/rfc822|1|1|" + std::to_string(kAttached.size()) + " bytes",
    "3|uid-3|3|Pr\xC3\xBC" "fbericht M\xC3\xA4rz.pdf|application/pdf|1|0|8000 bytes",
    "3|uid-3|3|Pr\xC3\xBC" "fbericht M\xC3\xA4rz.pdf|application/pdf|2|0|8000 bytes",
    "3|uid-3|3|Pr\xC3\xBC" "fbericht M\xC3\xA4rz.pdf|application/pdf|3|1|4000 bytes",
    "4|uid-4|2|" + std::string(255, 'n') + "|" + kLongType.substr(0, 255) + "|1|0|8000 bytes",
    "4|uid-4|2|" + std::string(255, 'n') + "|" + kLongType.substr(0, 255) + "|2|1|1000 bytes",
};
const std::string kTwoCut = "2 values were longer than their columns and were cut.";

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.command + " " + std::to_string(c.message));
    FakePop3Options options;
    options.messages = kBox;
    if (c.script) c.script(options);
    FakePop3Server server(options);
    const CallRecord call = testing_support::RunCall(
        c.shortWait ? testing_support::ShortWaitProcedure() : testing_support::Procedure(),
        CallParams("127.0.0.1", "alice", "secret", c.command, c.message), &server,
        c.failRowsFrom);
    EXPECT_EQ(testing_support::CallProblems(call, c.command, &server), std::vector<std::string>{});
    EXPECT_EQ(call.returned, 0);
    EXPECT_EQ(call.requests, c.requests);
    EXPECT_EQ(Columns(call), c.command == "READ_TEXT" ? kTextColumns : kFileColumns);
    std::vector<std::string> rows;
    for (const host::Row& row : call.rows) rows.push_back(Shown(row));
    EXPECT_EQ(rows, c.rows);
    ASSERT_EQ(call.dones.size(), 1u);
    EXPECT_EQ(call.dones[0].status, SRV_DONE_COUNT);
    EXPECT_EQ(call.dones[0].count, c.count);
    EXPECT_EQ(call.Notes(), c.notes);
    EXPECT_TRUE(server.Deleted().empty());
    // The long parts, put together, are exactly what was sent.
    const auto contents = Contents(call, c.command == "READ_TEXT" ? "text" : "data");
    for (const auto& whole : std::vector<std::pair<std::string, std::string>>{
             {"3 3", kThreeRows}, {"3 2", kAttached}, {"4 2", std::string(9000, 'd')}}) {
      const auto found = contents.find(whole.first);
      if (found != contents.end()) {
        EXPECT_TRUE(found->second == whole.second) << whole.first;
      }
    }
  }
}

TEST(TextAndAttachments, RowsRequestsAndNotes) {
  auto pipelining = [](FakePop3Options& o) { o.capabilities = {"PIPELINING"}; };
  auto noUidl = [](FakePop3Options& o) { o.uidl = false; };
  auto refuse2 = [](FakePop3Options& o) { o.refusedMessages = {2}; };
  auto oneByte = [](FakePop3Options& o) { o.chunkSize = 1; };
  // Message 3's answer stops in its third attachment, after its first row.
  const size_t inThird = kFiles.find("base64\r\n\r\n") + 10 + 12000;
  auto closeIn3 = [inThird](FakePop3Options& o) {
    o.faults = {FakePop3Fault::CloseAt("RETR 3", inThird)};
  };
  auto silentIn3 = [inThird](FakePop3Options& o) {
    o.faults = {FakePop3Fault::SilentAt("RETR 3", inThird)};
  };
  std::vector<std::string> pipelined = kWalk;
  pipelined.insert(pipelined.begin() + 1, "STAT");
  std::vector<std::string> withoutUid;
  for (std::string row : kTextRows) withoutUid.push_back(row.replace(2, 5, ""));
  const std::vector<std::string> cutShort(kFileRows.begin(), kFileRows.begin() + 5);
  const std::vector<std::string> toRetr3(kWalk.begin(), kWalk.begin() + 7);
  RunCases({
      {"all", "READ_TEXT", 0, nullptr, 0, false, kWalk, kTextRows, 5, {kNobody}},
      {"all", "ATTACHMENTS", 0, nullptr, 0, false, kWalk, kFileRows, 9, {kTwoCut}},
      {"all, pipelined", "READ_TEXT", 0, pipelining, 0, false, pipelined, kTextRows, 5,
       {kNobody}},
      {"all, pipelined", "ATTACHMENTS", 0, pipelining, 0, false, pipelined, kFileRows, 9,
       {kTwoCut}},
      {"answers one byte at a time", "ATTACHMENTS", 0, oneByte, 0, false, kWalk, kFileRows, 9,
       {kTwoCut}},
      {"one", "ATTACHMENTS", 1, nullptr, 0, false, {"UIDL 1", "RETR 1"},
       {kFileRows[0], kFileRows[1]}, 2, {}},
      {"one without attachments", "ATTACHMENTS", 2, nullptr, 0, false, {"UIDL 2", "RETR 2"}, {},
       0, {}},
      {"above the last", "READ_TEXT", 9, nullptr, 0, false, {"UIDL 9", "RETR 9"}, {}, 0, {}},
      {"a refused message ends the walk", "READ_TEXT", 0, refuse2, 0, false,
       {"CAPA", "UIDL 1", "RETR 1", "UIDL 2", "RETR 2"}, {kTextRows[0], kTextRows[1]}, 2, {}},
      // The walk ends at the row that was not taken; nothing more is asked.
      {"srv_sendrow fails", "ATTACHMENTS", 0, nullptr, 4, false, toRetr3,
       {kFileRows.begin(), kFileRows.begin() + 4}, 3, {}},
      {"closed in the middle of an attachment", "ATTACHMENTS", 0, closeIn3, 0, false, toRetr3,
       cutShort, 5, {kBroken}},
      {"silent in the middle of an attachment", "ATTACHMENTS", 0, silentIn3, 0, true, toRetr3,
       cutShort, 5, {kBroken}},
      {"server without UIDL", "READ_TEXT", 0, noUidl, 0, false, kWalk, withoutUid, 5,
       {"The server gave no unique id (UIDL) for 3 messages; their uid is empty.", kNobody}},
  });
}

// Line breaks as Python's email package reads them. A message that is not
// multipart ends its content with the line break of its last line (the CR
// LF before the end marker); in a multipart the line break before the
// missing closing boundary line is that line's, and the epilogue holds the
// last one. A CR alone ends lines in a multipart as CR LF does. Each
// message alone in the mailbox, READ_TEXT 1 and ATTACHMENTS 1.
TEST(TextAndAttachments, LineBreaksAsPythonReadsThem) {
  const std::string csv = "Content-Type: text/csv\r\n\r\na,b\r\n1,2\r\n";
  const std::string attached = "Subject: inner\r\n\r\nInner text.\r\n";
  const struct {
    const char* name;
    std::string message;
    std::vector<std::string> texts;  // READ_TEXT's rows
    std::vector<std::string> files;  // ATTACHMENTS' rows
  } cases[] = {
      {"text/csv", csv, {}, {"1|uid-1|1||text/csv|1|1|0x612C620D0A312C320D0A"}},
      {"text/plain", "Subject: x\r\n\r\nline 1\r\nline 2\r\n",
       {"1|uid-1|1|text/plain|1|1|line 1\r\nline 2\r\n"}, {}},
      {"quoted-printable text",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable"
       "\r\n\r\ncaf=C3=A9\r\nend\r\n",
       {"1|uid-1|1|text/plain|1|1|caf\xC3\xA9\r\nend\r\n"}, {}},
      {"quoted-printable attachment",
       "Content-Type: text/csv\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "a=2Cb\r\n1,2\r\n",
       {}, {"1|uid-1|1||text/csv|1|1|0x612C620D0A312C320D0A"}},
      {"quoted-printable ending in a soft line break: no line break",
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nend=\r\n",
       {"1|uid-1|1|text/plain|1|1|end"}, {}},
      {"base64: the line break is the encoding's",
       "Content-Type: text/csv\r\nContent-Transfer-Encoding: base64\r\n\r\nYSxiDQoxLDI=\r\n", {},
       {"1|uid-1|1||text/csv|1|1|0x612C620D0A312C32"}},
      {"an empty message", "", {"1|uid-1|1|text/plain|1|1|"}, {}},
      {"a message of one empty line", "\r\n", {"1|uid-1|1|text/plain|1|1|"}, {}},
      {"an attached message", "Content-Type: message/rfc822\r\n\r\n" + attached, {},
       {"1|uid-1|1||message/rfc822|1|1|" + std::to_string(attached.size()) + " bytes"}},
      {"a multipart without its closing boundary",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n\r\n",
       {"1|uid-1|1|text/plain|1|1|one\r\n"}, {}},
      {"a multipart with its closing boundary and an epilogue",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
       "Content-Type: text/csv\r\n\r\na,b\r\n--b--\r\nepilogue\r\n",
       {}, {"1|uid-1|1||text/csv|1|1|0x612C62"}},
      {"a multipart whose lines end with a CR alone",
       "Content-Type: multipart/mixed; boundary=b\r\r--b\rContent-Type: text/plain\r\rone\r\rtwo\r"
       "--b\rContent-Type: text/csv\r\ra,b\r1,2\r--b--\r",
       {"1|uid-1|1|text/plain|1|1|one\r\rtwo"}, {"1|uid-1|2||text/csv|1|1|0x612C620D312C32"}},
  };
  for (const auto& c : cases) {
    for (const bool files : {false, true}) {
      const char* command = files ? "ATTACHMENTS" : "READ_TEXT";
      SCOPED_TRACE(std::string(c.name) + ": " + command);
      FakePop3Options options;
      options.messages = {c.message};
      FakePop3Server server(options);
      const CallRecord call = testing_support::RunCall(
          testing_support::Procedure(), CallParams("127.0.0.1", "alice", "secret", command, 1),
          &server);
      std::vector<std::string> rows;
      for (const host::Row& row : call.rows) rows.push_back(Shown(row));
      EXPECT_EQ(rows, files ? c.files : c.texts);
      EXPECT_TRUE(call.Notes().empty());
    }
  }
  // Closed just before the end marker: the bytes of the last line came, but
  // not the end of the message, so the text gets no last row.
  FakePop3Options options;
  options.messages = {"Subject: x\r\n\r\nline\r\n"};
  const std::string answer =
      "+OK " + std::to_string(options.messages[0].size()) + " octets\r\n" + options.messages[0];
  options.faults = {FakePop3Fault::CloseAt("RETR 1", answer.size())};
  FakePop3Server server(options);
  const CallRecord call = testing_support::RunCall(
      testing_support::Procedure(), CallParams("127.0.0.1", "alice", "secret", "READ_TEXT", 1),
      &server);
  EXPECT_TRUE(call.rows.empty());
  EXPECT_EQ(call.Notes(), std::vector<std::string>{kBroken});
}

// A section never grows past its column: a multipart whose parts could get
// one longer than 255 characters is one opaque part, never numbered with a
// section cut short (which could name two parts alike).
TEST(TextAndAttachments, SectionsFitTheirColumn) {
  // Each level holds 9999 empty parts before the one that nests further:
  // sections of 6 characters a level ("10000.").
  std::string message = "Content-Type: multipart/mixed; boundary=0\r\n\r\n";
  const int levels = 45;
  for (int level = 0; level < levels; ++level) {
    const std::string boundary = "--" + std::to_string(level) + "\r\n";
    for (int part = 1; part < 10000; ++part) message += boundary + "\r\n";
    message += boundary + "Content-Type: multipart/mixed; boundary=" +
               std::to_string(level + 1) + "\r\n\r\n";
  }
  message += "--" + std::to_string(levels) +
             "\r\nContent-Type: application/octet-stream\r\n\r\ndeep\r\n";
  FakePop3Options options;
  options.messages = {message};
  FakePop3Server server(options);
  const CallRecord call = testing_support::RunCall(
      testing_support::Procedure(), CallParams("127.0.0.1", "alice", "secret", "ATTACHMENTS", 1),
      &server);
  ASSERT_FALSE(call.rows.empty());
  // The 41st multipart, whose parts would have sections of 246 characters
  // and more, is the one attachment.
  std::string section;
  for (int level = 0; level < 40; ++level) section += "10000.";
  section += "10000";
  for (const host::Row& row : call.rows) {
    EXPECT_EQ(row.Text("section"), section);
    EXPECT_EQ(row.Text("content_type"), "multipart/mixed");
  }
  EXPECT_EQ(call.rows.back().Number("last"), 1);
  EXPECT_TRUE(call.Notes().empty());
}

}  // namespace
