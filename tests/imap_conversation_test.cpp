// IMAP through the loaded procedure library, as the database server calls
// it, against the scripted IMAP server on 127.0.0.1:143: what the client
// sends (the sign-in as the capabilities allow, the folder, the search, the
// fetches, the deletion of exactly what was delivered), and what Dovecot
// will not do: no UIDPLUS, no SASL-IR, no LITERAL+, LOGINDISABLED,
// PREAUTH, a BYE greeting, BYE inside a literal, another client's EXPUNGE
// and flags between FETCH responses, NO to a FETCH, strings quoted instead
// of literals, UIDs beyond an int, a deletion broken off or refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/call.h"
#include "tests/support/fake_imap_server.h"
#include "tests/support/procedure.h"

namespace {

using testing_support::CallRecord;

const std::string kOne =
    "From: One <one@example.com>\r\nSubject: one\r\n\r\nThe first body.\r\n";
const std::string kTwo = "From: Two <two@example.com>\r\nSubject: two\r\n\r\nSecond.\r\n";
const std::string kThree = "Subject: three\r\n\r\nThird.\r\n";

FakeImapOptions Folder(uint32_t firstUid = 4711) {
  FakeImapOptions options;
  options.folders = {FakeImapFolder::Of("INBOX", {kOne, kTwo, kThree}, firstUid, 77)};
  return options;
}

CallRecord Call(const std::string& command, int32_t message,
                const std::string& server = "imap://127.0.0.1", const std::string& user = "alice",
                const std::string& secret = "secret") {
  return testing_support::RunCall(
      testing_support::ShortWaitProcedure(),
      testing_support::CallParams(server, user, secret, command, message));
}

std::vector<std::string> Texts(const CallRecord& record, const char* column) {
  std::vector<std::string> texts;
  for (const host::Row& row : record.rows) texts.push_back(row.Text(column));
  return texts;
}

std::string Reason(const CallRecord& record) {
  return record.messages.size() == 2 ? record.messages[0].text : "(no reason)";
}

// What goes out for a walk over a folder and for one message: the
// capabilities of the signed-in state asked with the folder (the sign-in's
// answer did not name them), the folder read-only unless the call deletes,
// one search, the fetches by UID, and LOGOUT; ids are UIDs, uid is
// UIDVALIDITY:UID.
TEST(ImapConversation, AsksForWhatTheCommandNeeds) {
  const struct {
    const char* command;
    int32_t message;
    std::vector<std::string> commands;
  } cases[] = {
      {"READ", 0,
       {"LOGIN alice secret", "CAPABILITY", "EXAMINE INBOX", "UID SEARCH RETURN (ALL) ALL",
        "UID FETCH 4711:4713 (UID RFC822.SIZE BODY.PEEK[]<0.8002>)", "LOGOUT"}},
      {"READ_WHOLE", 4712,
       {"LOGIN alice secret", "CAPABILITY", "EXAMINE INBOX", "UID FETCH 4712 (UID BODY.PEEK[])", "LOGOUT"}},
      {"ENVELOPE", 0,
       {"LOGIN alice secret", "CAPABILITY", "EXAMINE INBOX", "UID SEARCH RETURN (ALL) ALL",
        "UID FETCH 4711:4713 (UID BODY.PEEK[HEADER])", "LOGOUT"}},
      {"LIST", 0,
       {"LOGIN alice secret", "CAPABILITY", "EXAMINE INBOX", "UID SEARCH RETURN (ALL) ALL",
        "UID FETCH 4711:4713 (UID RFC822.SIZE)", "LOGOUT"}},
      {"UIDL", 0,
       {"LOGIN alice secret", "CAPABILITY", "EXAMINE INBOX", "UID SEARCH RETURN (ALL) ALL", "LOGOUT"}},
      {"READ_DEL", 0,
       {"LOGIN alice secret", "CAPABILITY", "SELECT INBOX", "UID SEARCH RETURN (ALL) ALL",
        "UID FETCH 4711:4713 (UID RFC822.SIZE BODY.PEEK[]<0.8002>)",
        "UID STORE 4711:4713 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 4711:4713", "LOGOUT"}},
      {"DEL", 4712,
       {"LOGIN alice secret", "CAPABILITY", "SELECT INBOX", "UID FETCH 4712 (UID)",
        "UID STORE 4712 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 4712", "LOGOUT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.message));
    FakeImapServer server(Folder());
    const CallRecord record = Call(c.command, c.message);
    ASSERT_EQ(record.returned, 0) << Reason(record);
    server.WaitForEnded(1);
    std::vector<std::string> commands;
    for (const std::string& line : server.Commands()) commands.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(commands, c.commands);
  }
  FakeImapServer server(Folder());
  const CallRecord record = Call("UIDL", 0);
  EXPECT_EQ(Texts(record, "uid"), (std::vector<std::string>{"77:4711", "77:4712", "77:4713"}));
  EXPECT_EQ(record.rows[0].Number("id"), 4711);
}

// A folder beyond ASCII goes in modified UTF-7, or in UTF-8 where the
// server offers and enables UTF8=ACCEPT; a name that needs neither is not
// held up by the ENABLE.
TEST(ImapConversation, NamesTheFolderAsTheServerTakesIt) {
  const struct {
    const char* folder;     // as the fake server holds it
    const char* server;     // parameter 1
    bool utf8;              // the server offers UTF8=ACCEPT
    std::vector<std::string> commands;
  } cases[] = {
      {"Entw&APw-rfe", "imap://127.0.0.1/Entw%C3%BCrfe", false,
       {"LOGIN alice secret", "CAPABILITY", "EXAMINE Entw&APw-rfe", "UID SEARCH RETURN (ALL) ALL",
        "UID FETCH 1:3 (UID RFC822.SIZE)", "LOGOUT"}},
      {"Entw\xc3\xbcrfe", "imap://127.0.0.1/Entw%C3%BCrfe", true,
       {"LOGIN alice secret", "CAPABILITY", "ENABLE UTF8=ACCEPT", "EXAMINE \"Entw\xc3\xbcrfe\"",
        "UID SEARCH RETURN (ALL) ALL", "UID FETCH 1:3 (UID RFC822.SIZE)", "LOGOUT"}},
      {"R&AOk-sum&-s", "imap://127.0.0.1/R\xc3\xa9sum&s", false,
       {"LOGIN alice secret", "CAPABILITY", "EXAMINE R&AOk-sum&-s", "UID SEARCH RETURN (ALL) ALL",
        "UID FETCH 1:3 (UID RFC822.SIZE)", "LOGOUT"}},
      {"Sent Items", "imap://127.0.0.1/Sent%20Items", true,
       {"LOGIN alice secret", "CAPABILITY", "EXAMINE \"Sent Items\"",
        "UID SEARCH RETURN (ALL) ALL", "UID FETCH 1:3 (UID RFC822.SIZE)", "LOGOUT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    FakeImapOptions options;
    options.folders = {FakeImapFolder::Of("INBOX", {}),
                       FakeImapFolder::Of(c.folder, {kOne, kTwo, kThree})};
    if (c.utf8) options.capabilities.push_back("UTF8=ACCEPT");
    FakeImapServer server(options);
    const CallRecord record = Call("LIST", 0, c.server);
    ASSERT_EQ(record.returned, 0) << Reason(record);
    EXPECT_EQ(record.rows.size(), 3u);
    server.WaitForEnded(1);
    std::vector<std::string> commands;
    for (const std::string& line : server.Commands()) commands.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(commands, c.commands);
  }
}

// The sign-in as the server's capabilities allow: LOGIN's strings quoted or
// as literals (waiting for "+" without LITERAL+), AUTHENTICATE's response on
// the command line with SASL-IR or after "+" without; and the refusals.
TEST(ImapConversation, SignsInAsTheServerAllows) {
  const auto without = [](std::vector<std::string> capabilities, const char* word) {
    capabilities.erase(std::remove(capabilities.begin(), capabilities.end(), word),
                       capabilities.end());
    return capabilities;
  };
  {
    // A password with a quote goes as a literal; with LITERAL+ it does not
    // wait.
    FakeImapOptions options = Folder();
    FakeImapServer server(options);
    const CallRecord record = Call("LIST", 0, "imap://127.0.0.1", "alice", "se\"cret");
    ASSERT_EQ(record.returned, 0) << Reason(record);
    EXPECT_EQ(server.Commands()[0], "A1 LOGIN alice {7+}\r\nse\"cret");
  }
  {
    FakeImapOptions options = Folder();
    options.capabilities = without(options.capabilities, "LITERAL+");
    FakeImapServer server(options);
    const CallRecord record = Call("LIST", 0, "imap://127.0.0.1", "alice", "se\"cret");
    ASSERT_EQ(record.returned, 0) << Reason(record);
    ASSERT_FALSE(server.Log().empty());
    EXPECT_FALSE(server.Log()[0].literalUnawaited);
  }
  {
    // PLAIN's response on the command line, and after "+" without SASL-IR.
    FakeImapServer server(Folder());
    ASSERT_EQ(Call("LIST", 0, "imap://127.0.0.1?auth=plain").returned, 0);
    EXPECT_EQ(server.Commands()[0], "A1 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==");
  }
  {
    FakeImapOptions options = Folder();
    options.capabilities = without(options.capabilities, "SASL-IR");
    FakeImapServer server(options);
    const CallRecord record = Call("LIST", 0, "imap://127.0.0.1?auth=plain");
    ASSERT_EQ(record.returned, 0) << Reason(record);
    EXPECT_EQ(server.Commands()[0], "A1 AUTHENTICATE PLAIN");
  }
  {
    // A PREAUTH greeting needs no sign-in.
    FakeImapOptions options = Folder();
    options.greeting = FakeImapOptions::Greeting::kPreauth;
    FakeImapServer server(options);
    ASSERT_EQ(Call("LIST", 0).returned, 0);
    EXPECT_EQ(server.Commands()[0], "A1 EXAMINE INBOX");
  }
  const struct {
    const char* name;
    std::function<void(FakeImapOptions&)> change;
    const char* server;
    const char* reason;
  } refusals[] = {
      {"a BYE greeting", [](FakeImapOptions& o) { o.greeting = FakeImapOptions::Greeting::kBye; },
       "imap://127.0.0.1", "127.0.0.1:143: the greeting is negative: BYE"},
      {"LOGINDISABLED",
       [](FakeImapOptions& o) { o.capabilities.push_back("LOGINDISABLED"); }, "imap://127.0.0.1",
       "127.0.0.1:143: the server takes no LOGIN on this connection (LOGINDISABLED): sign in "
       "over TLS, with imaps:// or imap+starttls://"},
      {"a wrong password", [](FakeImapOptions& o) { o.password = "other"; }, "imap://127.0.0.1",
       "127.0.0.1:143: LOGIN refused: NO"},
      {"STARTTLS refused", [](FakeImapOptions& o) { o.capabilities.push_back("STARTTLS"); },
       "imap+starttls://127.0.0.1", "127.0.0.1:143: STARTTLS refused: "},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    FakeImapOptions options = Folder();
    c.change(options);
    FakeImapServer server(options);
    const CallRecord record = Call("LIST", 0, c.server);
    EXPECT_EQ(record.returned, 1);
    EXPECT_EQ(Reason(record).rfind(c.reason, 0), 0u) << Reason(record);
    ASSERT_FALSE(record.messages.empty());
    EXPECT_EQ(record.messages.back().text, "Can not establish connection to IMAP server.");
    // Nothing after a refused STARTTLS: neither the user name nor the secret.
    if (std::string(c.server).rfind("imap+starttls", 0) == 0) {
      EXPECT_EQ(server.Commands(), (std::vector<std::string>{"A1 STARTTLS"}));
    }
  }
}

// What Dovecot does not do: responses nobody asked for between the FETCH
// responses, another client's expunge, a refused FETCH, quoted strings, a
// BYE in the middle of a literal, a search that answers with part of the
// folder, UIDs beyond an int.
TEST(ImapConversation, ReadsWhatServersSend) {
  {
    FakeImapOptions options = Folder();
    options.faults = {FakeImapFault::ExpungeDuringFetch("UID FETCH", 4713, 1),
                      FakeImapFault::FlagsDuringFetch("UID FETCH", 4712, "\\Seen", 1)};
    FakeImapServer server(options);
    const CallRecord record = Call("READ", 0);
    ASSERT_EQ(record.returned, 0) << Reason(record);
    EXPECT_EQ(Texts(record, "message").size(), 2u);
    EXPECT_TRUE(record.Notes().empty());
  }
  {
    FakeImapOptions options = Folder();
    options.faults = {FakeImapFault::Quoted("UID FETCH")};
    FakeImapServer server(options);
    const CallRecord record = Call("READ", 0);
    ASSERT_EQ(record.returned, 0) << Reason(record);
    EXPECT_EQ(Texts(record, "message"),
              (std::vector<std::string>{kOne.substr(0, kOne.size() - 2),
                                        kTwo.substr(0, kTwo.size() - 2),
                                        kThree.substr(0, kThree.size() - 2)}));
  }
  {
    FakeImapOptions options = Folder();
    options.faults = {FakeImapFault::Completion("UID FETCH", "NO [SERVERBUG] Not now")};
    FakeImapServer server(options);
    const CallRecord record = Call("READ_DEL", 0);
    ASSERT_EQ(record.returned, 0) << Reason(record);
    EXPECT_EQ(record.Notes(), (std::vector<std::string>{
                                  "The IMAP server refused a FETCH: NO [SERVERBUG] Not now; the "
                                  "result may be incomplete."}));
    // What was delivered is deleted all the same.
    EXPECT_EQ(record.Count(), 3);
    EXPECT_EQ(server.Uids().size(), 0u);
  }
  {
    FakeImapOptions options = Folder();
    options.faults = {FakeImapFault::ByeInLiteral("UID FETCH", 5)};
    FakeImapServer server(options);
    const CallRecord record = Call("READ_WHOLE_DEL", 0);
    ASSERT_EQ(record.returned, 0) << Reason(record);
    EXPECT_EQ(record.Notes(), (std::vector<std::string>{
                                  "The connection to the IMAP server broke; the result may be "
                                  "incomplete."}));
    EXPECT_EQ(server.Uids().size(), 3u);
  }
  for (const bool esearch : {true, false}) {
    // A server that answers a search with at most two UIDs: the search goes
    // on above the highest found until the folder's count is reached.
    SCOPED_TRACE(esearch ? "ESEARCH" : "SEARCH");
    FakeImapOptions options;
    options.folders = {FakeImapFolder::Of("INBOX", {kOne, kTwo, kThree, kOne, kTwo}, 7)};
    options.searchLimit = 2;
    if (!esearch) {
      options.capabilities.erase(
          std::find(options.capabilities.begin(), options.capabilities.end(), "ESEARCH"));
    }
    FakeImapServer server(options);
    const CallRecord record = Call("UIDL", 0);
    ASSERT_EQ(record.returned, 0) << Reason(record);
    EXPECT_EQ(record.Ids(), (std::vector<int32_t>{7, 8, 9, 10, 11}));
    EXPECT_TRUE(record.Notes().empty());
    const std::string search = esearch ? "UID SEARCH RETURN (ALL) " : "UID SEARCH ";
    std::vector<std::string> searches;
    for (const std::string& line : server.Commands()) {
      if (line.find(" UID SEARCH ") != std::string::npos) searches.push_back(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(searches, (std::vector<std::string>{search + "ALL", search + "UID 9:*",
                                                  search + "UID 11:*"}));
  }
  {
    FakeImapServer server(Folder(2147483646u));
    const CallRecord record = Call("UIDL", 0);
    ASSERT_EQ(record.rows.size(), 3u);
    EXPECT_EQ(record.rows[1].Number("id"), 2147483647);
    EXPECT_TRUE(record.rows[2].columns[0].isNull);
    EXPECT_EQ(record.rows[2].Text("uid"), "77:2147483648");
  }
}

// Deletion at the end, of exactly what was delivered: without UIDPLUS the
// messages are flagged and a note says why they stay; a call the client
// cancels flags nothing.
TEST(ImapConversation, DeletesOnlyWhatWasDelivered) {
  {
    FakeImapOptions options = Folder();
    options.capabilities.erase(
        std::remove(options.capabilities.begin(), options.capabilities.end(), "UIDPLUS"),
        options.capabilities.end());
    FakeImapServer server(options);
    const CallRecord record = Call("READ_DEL", 0);
    ASSERT_EQ(record.returned, 0) << Reason(record);
    EXPECT_EQ(record.Notes(),
              (std::vector<std::string>{
                  "3 delivered messages were flagged \\Deleted but not removed: the IMAP server "
                  "has no UID EXPUNGE (UIDPLUS), and EXPUNGE would also remove what other "
                  "clients flagged."}));
    EXPECT_EQ(server.Uids().size(), 3u);
    for (const std::string& line : server.Commands()) {
      EXPECT_EQ(line.find("EXPUNGE"), std::string::npos) << line;
    }
  }
  // The deletion going wrong after the walk: the rows stand, and a note
  // says what may still be there; a refusal that came after the server
  // had removed them all is no loss.
  struct DeletionFault {
    FakeImapFault fault;
    bool uidPlus;
    const char* note;  // how the one note begins; empty: no note
    size_t left;       // messages still in the folder
  };
  const DeletionFault deletionFaults[] = {
      {FakeImapFault::CloseAt("UID STORE"), true,
       "The deletions may not have been carried out: the connection to the IMAP server broke "
       "before it answered UID EXPUNGE.",
       3},
      {FakeImapFault::CloseAt("UID STORE"), false,
       "The deletions may not have been carried out: the connection to the IMAP server broke "
       "before it answered UID STORE.",
       3},
      {FakeImapFault::Refused("UID EXPUNGE", "$TAG NO [SERVERBUG] Not now\r\n"), true,
       "3 delivered messages were flagged \\Deleted but not removed: the IMAP server refused "
       "UID EXPUNGE: NO [SERVERBUG] Not now",
       3},
      {FakeImapFault::Completion("UID EXPUNGE", "NO [SERVERBUG] Not now"), true, "", 0},
  };
  for (const DeletionFault& c : deletionFaults) {
    FakeImapOptions options = Folder();
    if (!c.uidPlus) {
      options.capabilities.erase(
          std::remove(options.capabilities.begin(), options.capabilities.end(), "UIDPLUS"),
          options.capabilities.end());
    }
    options.faults = {c.fault};
    FakeImapServer server(options);
    const CallRecord record = Call("READ_DEL", 0);
    ASSERT_EQ(record.returned, 0) << Reason(record);
    EXPECT_EQ(record.rows.size(), 3u) << c.note;
    const std::vector<std::string> notes = record.Notes();
    if (*c.note == '\0') {
      EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
    } else {
      ASSERT_EQ(notes.size(), 1u) << c.note << "\n" << ::testing::PrintToString(notes);
      EXPECT_EQ(notes[0].rfind(c.note, 0), 0u) << c.note << "\n" << notes[0];
    }
    EXPECT_EQ(server.Uids().size(), c.left) << c.note;
  }
  {
    FakeImapServer server(Folder());
    const CallRecord record = testing_support::RunAttendedCall(
        testing_support::Procedure(),
        testing_support::CallParams("imap://127.0.0.1", "alice", "secret", "READ_DEL", 0),
        testing_support::Attention{-1, 2});
    EXPECT_EQ(record.returned, 1);
    server.WaitForEnded(1);
    for (const std::string& line : server.Commands()) {
      EXPECT_EQ(line.find("STORE"), std::string::npos) << line;
    }
    EXPECT_EQ(server.Uids().size(), 3u);
  }
}

}  // namespace
