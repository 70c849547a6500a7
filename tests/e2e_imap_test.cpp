// IMAP end to end against Debian's Dovecot, which serves the same mailbox
// over POP3 (127.0.0.1:110) and IMAP (127.0.0.1:143): every command, for
// all messages and for one, gives on IMAP the rows it gives on POP3 but
// for the id (the UID) and the uid column (UIDVALIDITY:UID); folders named
// with blanks, beyond ASCII and in a hierarchy are read; the deleting
// commands remove exactly what was delivered; a call cancelled in its walk
// removes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/call.h"
#include "tests/support/dovecot.h"
#include "tests/support/procedure.h"

namespace {

using testing_support::CallRecord;
using testing_support::Dovecot;

const char kPassword[] = "secret";

Dovecot& Server() {
  static Dovecot server;
  return server;
}

std::string Lines(const std::string& head, size_t size) {
  std::string text = head;
  for (int n = 1; text.size() < size; ++n) text += "Line " + std::to_string(n) + " of the text.\n";
  return text;
}

// A message that Dovecot sends as exactly `size` bytes (its LF as CR LF).
std::string OfSentSize(size_t size) {
  std::string text = "Subject: sized\n\n";
  size_t sent = text.size() + 2;  // two LF sent as CR LF
  while (sent + 2 < size) {
    text += 'x';
    ++sent;
  }
  return text + "\n";
}

const std::vector<std::string>& Messages() {
  static const std::vector<std::string> messages = {
      "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <jm@example.de>\n"
      "To: Anna <anna@example.com>\nSubject: =?ISO-8859-1?Q?Gr=FC=DFe?=\n"
      "Date: Wed, 11 Dec 2024 19:30:02 +0100\nMessage-ID: <1@example.de>\n\nHallo.\n",
      "From: billing@example.com\nSubject: Invoice\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
      "Content-Type: multipart/alternative; boundary=\"c\"\n\n--c\n"
      "Content-Type: text/plain; charset=utf-8\n\nThe invoice.\n--c\n"
      "Content-Type: text/html; charset=utf-8\n\n<p>The invoice.</p>\n--c--\n--b\n"
      "Content-Type: text/csv; name=\"a.csv\"\nContent-Disposition: attachment; "
      "filename=\"a.csv\"\nContent-Transfer-Encoding: base64\n\nYSxiDQoxLDINCg==\n--b--\n",
      Lines("From: long@example.com\nSubject: long\n\n", 20000),
      // 8000 bytes of row and the CR LF that ends it: not cut; one more: cut.
      OfSentSize(8002),
      OfSentSize(8003),
      "Subject: empty body\n\n",
  };
  return messages;
}

// A row without its id and uid columns: what POP3 and IMAP must agree on.
std::vector<std::string> Values(const host::Row& row) {
  std::vector<std::string> values;
  for (const host::Field& field : row.columns) {
    if (field.name == "id" || field.name == "uid") continue;
    values.push_back(field.isText ? field.text + std::string(field.wide.begin(), field.wide.end())
                                  : std::to_string(field.number));
  }
  return values;
}

std::vector<std::vector<std::string>> AllValues(const CallRecord& record) {
  std::vector<std::vector<std::string>> all;
  for (const host::Row& row : record.rows) all.push_back(Values(row));
  return all;
}

CallRecord Call(const std::string& server, const std::string& user, const std::string& command,
                int32_t message) {
  return testing_support::Call(server, user, kPassword, command, message);
}

TEST(ImapEndToEnd, EveryCommandGivesPop3sRows) {
  const std::string user = Server().NewMailbox(Messages(), kPassword);
  for (const char* command : {"READ", "READ_TOP", "LIST", "UIDL", "READ_WHOLE", "ENVELOPE",
                              "HEADERS", "READ_TEXT", "ATTACHMENTS"}) {
    for (const int32_t message : {0, 2, 4, 5}) {
      SCOPED_TRACE(std::string(command) + " " + std::to_string(message));
      const CallRecord pop3 = Call("pop3://127.0.0.1", user, command, message);
      const CallRecord imap = Call("imap://127.0.0.1", user, command, message);
      ASSERT_EQ(pop3.returned, 0);
      ASSERT_EQ(imap.returned, 0) << (imap.messages.empty() ? "" : imap.messages[0].text);
      EXPECT_EQ(AllValues(imap), AllValues(pop3));
      EXPECT_EQ(imap.Count(), pop3.Count());
      EXPECT_EQ(imap.Notes(), pop3.Notes());
      // A fresh folder's UIDs are 1, 2, ...: the message numbers.
      ASSERT_EQ(imap.rows.size(), pop3.rows.size());
      for (size_t i = 0; i < imap.rows.size(); ++i) {
        EXPECT_EQ(imap.rows[i].Number("id"), pop3.rows[i].Number("id"));
        if (pop3.rows[i].columns.size() > 1 && pop3.rows[i].columns[1].name == "uid") {
          const std::string uid = imap.rows[i].Text("uid");
          EXPECT_EQ(uid.substr(uid.find(':') + 1), std::to_string(imap.rows[i].Number("id")));
        }
      }
    }
  }
}

// Folders as the server spells them: "." between levels (Dovecot's
// maildir++), blanks and non-ASCII percent-encoded in parameter 1.
TEST(ImapEndToEnd, ReadsAnyFolder) {
  const std::vector<std::string>& messages = Messages();
  const std::string user = Server().NewMailbox({messages[0]}, kPassword);
  Server().NewFolder(user, "Sent Items", {messages[1]});
  Server().NewFolder(user, "Entw\xC3\xBCrfe", {messages[5], messages[0]});
  Server().NewFolder(user, "Archive", {});
  Server().NewFolder(user, "Archive.2024", {messages[3]});
  const struct {
    const char* server;
    size_t rows;
  } cases[] = {
      {"imap://127.0.0.1", 1},
      {"imap://127.0.0.1/inbox", 1},
      {"imap://127.0.0.1/Sent%20Items", 1},
      {"imap://127.0.0.1/Entw%C3%BCrfe", 2},
      {"imap://127.0.0.1/Archive", 0},
      {"imap://127.0.0.1/Archive.2024", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const CallRecord record = Call(c.server, user, "READ", 0);
    ASSERT_EQ(record.returned, 0) << (record.messages.empty() ? "" : record.messages[0].text);
    EXPECT_EQ(record.rows.size(), c.rows);
  }
  const CallRecord missing = Call("imap://127.0.0.1/Nowhere", user, "LIST", 0);
  EXPECT_EQ(missing.returned, 1);
  ASSERT_EQ(missing.messages.size(), 2u);
  EXPECT_EQ(missing.messages[0].text.rfind("127.0.0.1:143: EXAMINE refused: NO ", 0), 0u)
      << missing.messages[0].text;
  EXPECT_EQ(missing.messages[1].text, "Can not establish connection to IMAP server.");
}

// The deleting commands remove what was delivered, and nothing else; a call
// the client cancels removes nothing, as one that never got to its end.
TEST(ImapEndToEnd, DeletesWhatWasDelivered) {
  const std::vector<std::string>& messages = Messages();
  const struct {
    const char* command;
    int32_t message;
    int32_t count;
    std::vector<int> remaining;
  } cases[] = {
      {"READ_DEL", 2, 1, {1, 3, 4, 5, 6}},
      {"READ_TOP_DEL", 0, 6, {}},
      {"READ_WHOLE_DEL", 0, 9, {}},  // rows: the long messages take 3 and 2
      {"DEL", 3, 1, {1, 2, 4, 5, 6}},
      {"DEL", 0, 6, {}},
      {"DEL", 9, 0, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.message));
    const std::string user = Server().NewMailbox(messages, kPassword);
    const CallRecord record = Call("imap://127.0.0.1", user, c.command, c.message);
    ASSERT_EQ(record.returned, 0);
    EXPECT_EQ(record.Count(), c.count);
    EXPECT_TRUE(record.Notes().empty()) << record.Notes()[0];
    EXPECT_EQ(Server().Remaining(user), c.remaining);
  }
  const std::string user = Server().NewMailbox(messages, kPassword);
  const CallRecord cancelled = testing_support::RunAttendedCall(
      testing_support::Procedure(),
      testing_support::CallParams("imap://127.0.0.1", user, kPassword, "READ_DEL", 0),
      testing_support::Attention{-1, 2});
  EXPECT_EQ(cancelled.returned, 1);
  EXPECT_EQ(Server().Remaining(user), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
