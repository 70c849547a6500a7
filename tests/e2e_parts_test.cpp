// READ_TEXT and ATTACHMENTS end to end against Debian's Dovecot on
// 127.0.0.1:110: a 5 MB base64 attachment, texts in iso-8859-2 and in
// shift_jis, a binary part with NUL bytes, read over all messages (Dovecot
// lists PIPELINING, so the walk keeps its requests on their way) and one
// message at a time; the parts put together are exactly what was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/call.h"
#include "platform/text.h"
#include "wire/sasl.h"
#include "tests/support/dovecot.h"
#include "tests/support/procedure.h"

namespace {

using testing_support::Dovecot;

const char kPassword[] = "secret";

Dovecot& Server() {
  static Dovecot server;
  return server;
}

std::string Base64Lines(const std::string& bytes) {
  const std::string flat = sasl::Base64Encode(bytes);
  std::string lines;
  for (size_t at = 0; at < flat.size(); at += 76) lines += flat.substr(at, 76) + "\n";
  return lines;
}

// Bytes that look random, the same on every run.
std::string Noise(size_t count) {
  std::string bytes(count, '\0');
  uint32_t state = 22;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string Utf8(const std::u16string& text) {
  std::string utf8;
  platform::AppendUtf8From16(text.data(), text.size(), &utf8);
  return utf8;
}

const std::u16string kCzech = u"Příliš žluťoučký kůň úpěl ďábelské ódy.";
const std::u16string kJapanese = u"日本語のメールです。添付ファイルをご確認ください。";
const std::string kFiveMegabytes = Noise(5 * 1024 * 1024);
// No CR or LF: Dovecot stores LF line ends and sends CR LF.
const std::string kWithNuls = std::string("\0\x01\x02\0\x7F\x80\xFF\0", 8);
const std::string kCsv = "id;name\r\n1;Anna\r\n";

// Stored with LF line ends, as maildir keeps them.
const std::vector<std::string>& Mailbox() {
  static const std::vector<std::string> box = {
      "From: reports@example.com\nSubject: report\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"=_b1\"\n\n"
      "--=_b1\nContent-Type: text/plain; charset=iso-8859-2\n"
      "Content-Transfer-Encoding: quoted-printable\n\n"
      "P=F8=EDli=B9 =BElu=BBou=E8k=FD k=F9=F2 =FAp=ECl =EF=E1belsk=E9 =F3dy.\n"
      "--=_b1\nContent-Type: application/octet-stream\n"
      "Content-Disposition: attachment; filename=\"report.bin\"\n"
      "Content-Transfer-Encoding: base64\n\n" +
          Base64Lines(kFiveMegabytes) +
          "--=_b1\nContent-Type: application/octet-stream; name=nul.bin\n"
          "Content-Transfer-Encoding: binary\n\n" +
          kWithNuls + "\n--=_b1--\n",
      std::string("From: tokyo@example.jp\nSubject: sjis\nMIME-Version: 1.0\n"
                  "Content-Type: multipart/mixed; boundary=outer\n\n"
                  "--outer\nContent-Type: multipart/alternative; boundary=inner\n\n"
                  "--inner\nContent-Type: text/plain; charset=shift_jis\n"
                  "Content-Transfer-Encoding: 8bit\n\n"
                  "\x93\xFA\x96{\x8C\xEA\x82\xCC\x83\x81\x81[\x83\x8B\x82\xC5\x82\xB7\x81"
                  "B\x93Y\x95t\x83t\x83@\x83"
                  "C\x83\x8B\x82\xF0\x82\xB2\x8Am\x94"
                  "F\x82\xAD\x82\xBE\x82\xB3\x82\xA2\x81"
                  "B\n"
                  "--inner\nContent-Type: text/html; charset=utf-8\n\n<p>html</p>\n"
                  "--inner--\n"
                  "--outer\nContent-Type: text/csv; name=data.csv\n"
                  "Content-Transfer-Encoding: base64\n\n") +
          Base64Lines("id;name\r\n1;Anna\r\n") + "--outer--\n",
  };
  return box;
}

// A long text without Content-Type, UTF-8 over several rows.
std::string LongText() {
  std::string text;
  for (int line = 0; line < 400; ++line) {
    text += Utf8(u"Строка текста номер ") + std::to_string(line) + "\n";
  }
  return text;
}

struct Part {
  std::string uid;
  std::string contentType;
  std::string fileName;
  std::string content;  // bytes, or the text in UTF-8
  int32_t rows = 0;
  bool ended = false;
};

// The parts of a call by "id section", their rows checked on the way:
// numbered from 1, each one uid and file name, every row but the last full
// (8000 bytes; 4000 UTF-16 units, or 3999 before a surrogate pair).
std::map<std::string, Part> PartsOf(const std::vector<host::Row>& rows, bool text) {
  std::map<std::string, Part> parts;
  for (const host::Row& row : rows) {
    const std::string key = std::to_string(row.id) + " " + row.Text("section");
    Part& part = parts[key];
    EXPECT_FALSE(part.ended) << "a row after the last of " << key;
    EXPECT_EQ(row.Number("part"), ++part.rows) << key;
    if (part.rows == 1) {
      part.uid = row.Text("uid");
      part.contentType = row.Text("content_type");
      if (!text) part.fileName = row.Text("filename");
    }
    EXPECT_EQ(row.Text("uid"), part.uid);
    part.ended = row.Number("last") == 1;
    if (text) {
      const size_t units = row.Wide("text").size();
      EXPECT_TRUE(part.ended || units == 4000 || units == 3999) << key;
      part.content += row.Text("text");
    } else {
      const std::string data = row.Text("data");
      EXPECT_TRUE(part.ended || data.size() == 8000u) << key;
      part.content += data;
    }
  }
  return parts;
}

std::vector<host::Row> Rows(const std::string& user, const char* command, int32_t message) {
  host::Call call({host::Param::Text("127.0.0.1"), host::Param::Text(user),
                   host::Param::Text(kPassword), host::Param::Text(command),
                   host::Param::Int(message)});
  EXPECT_EQ(testing_support::Procedure().Execute(call), XP_NOERROR);
  EXPECT_TRUE(call.Messages().empty());
  EXPECT_EQ(call.Dones().size(), 1u);
  if (!call.Dones().empty()) {
    EXPECT_EQ(call.Dones()[0].count, static_cast<int32_t>(call.Rows().size()));
  }
  return call.Rows();
}

std::map<int32_t, std::string> UniqueIds(const std::string& user) {
  std::map<int32_t, std::string> uids;
  for (const host::Row& row : Rows(user, "UIDL", 0)) uids[row.id] = row.Text("uid");
  return uids;
}

// The rows as one text, to compare two calls.
std::string Joined(const std::vector<host::Row>& rows) {
  std::string joined;
  for (const host::Row& row : rows) {
    for (const host::Field& field : row.columns) {
      joined += field.isText ? (field.isWide ? Utf8(field.wide) : field.text)
                             : std::to_string(field.number);
      joined += '|';
    }
    joined += '\n';
  }
  return joined;
}

TEST(EndToEndParts, TextsAndAttachmentsOverAllMessagesAndOneByOne) {
  std::vector<std::string> box = Mailbox();
  box.push_back("Subject: no content type\n\n" + LongText());
  const std::string user = Server().NewMailbox(box, kPassword);
  const std::map<int32_t, std::string> uids = UniqueIds(user);
  ASSERT_EQ(uids.size(), box.size());
  // Its last line keeps its CR LF: the message is not multipart.
  std::string longText;
  for (const char c : LongText()) longText += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const struct {
    const char* command;
    // id section, content type, file name, content.
    std::vector<std::pair<std::string, std::vector<std::string>>> parts;
  } cases[] = {
      {"READ_TEXT",
       {{"1 1", {"text/plain", "", Utf8(kCzech)}},
        {"2 1.1", {"text/plain", "", Utf8(kJapanese)}},
        {"2 1.2", {"text/html", "", "<p>html</p>"}},
        {"3 1", {"text/plain", "", longText}}}},
      {"ATTACHMENTS",
       {{"1 2", {"application/octet-stream", "report.bin", kFiveMegabytes}},
        {"1 3", {"application/octet-stream", "nul.bin", kWithNuls}},
        {"2 2", {"text/csv", "data.csv", kCsv}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const bool text = std::string(c.command) == "READ_TEXT";
    const std::vector<host::Row> all = Rows(user, c.command, 0);
    const std::map<std::string, Part> parts = PartsOf(all, text);
    ASSERT_EQ(parts.size(), c.parts.size());
    for (const auto& expected : c.parts) {
      SCOPED_TRACE(expected.first);
      const auto found = parts.find(expected.first);
      ASSERT_NE(found, parts.end());
      const Part& part = found->second;
      EXPECT_TRUE(part.ended);
      EXPECT_EQ(part.uid, uids.at(std::stoi(expected.first)));
      EXPECT_EQ(part.contentType, expected.second[0]);
      EXPECT_EQ(part.fileName, expected.second[1]);
      EXPECT_EQ(part.content.size(), expected.second[2].size());
      EXPECT_TRUE(part.content == expected.second[2]);
    }
    // One message at a time (no pipelining): the same rows.
    std::vector<host::Row> oneByOne;
    for (int32_t message = 1; message <= static_cast<int32_t>(box.size()); ++message) {
      for (host::Row& row : Rows(user, c.command, message)) oneByOne.push_back(std::move(row));
    }
    EXPECT_TRUE(Joined(oneByOne) == Joined(all));
  }
  // Neither command deletes.
  EXPECT_EQ(Server().Remaining(user).size(), box.size());
}

}  // namespace
