// The fake IMAP server as the IMAP tests will lean on it: what it sends for
// the faults a test scripts (byte for byte, since a client is judged by
// how it takes exactly these bytes), the numbering after another client's
// expunges, deletions as RFC 3501 has them, the literals and SASL-IR it
// takes or refuses by its capabilities, and what it logs. A raw socket is
// the client here; tests/fake_imap_check talks to it with Python's imaplib.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_imap_server.h"

namespace {

// A blocking client of one connection, with every wait bounded so that a
// server that does not answer fails the test instead of hanging it.
class RawClient {
 public:
  // Connects to the loopback address at the given port; a failed connect is recorded as a
  // non-fatal failure and the object still gets built, so the test goes on and its later sends and
  // reads fail visibly.
  explicit RawClient(uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by any child process the test run
    // starts.
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot connect";
    }
  }
  // Copying is deleted because the destructor closes the descriptor, and two copies would close
  // the same one twice.
  ~RawClient() { close(m_socket); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // MSG_NOSIGNAL turns a send to a connection the server already closed into an error return
  // instead of SIGPIPE, which would end the whole test process; a short send fails the test as
  // well.
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything up to and including the line that begins with `end` (a tag
  // and a blank, "+ " or "* OK "), or up to the close when `end` is empty.
  std::string ReadUntil(const std::string& end) {
    // Looks in the bytes already buffered before reading more, because one recv can bring the
    // answers to several pipelined commands and the surplus from an earlier call waits in
    // m_pending.
    for (;;) {
      // An empty `end` never matches, so the loop only leaves through the close or the timeout.
      const size_t at = end.empty() ? std::string::npos : Find(end);
      if (at != std::string::npos) {
        // The matching line must also be complete; a line whose CRLF has not arrived yet sends the
        // loop back to recv.
        const size_t lineEnd = m_pending.find("\r\n", at);
        if (lineEnd != std::string::npos) {
          // Hands back everything through that line's CRLF and keeps the rest: with "* 2 FETCH
          // (UID 4712)\r\nc OK x\r\nd OK" buffered and `end` "c ", it returns up to "c OK x\r\n"
          // and keeps "d OK".
          const std::string got = m_pending.substr(0, lineEnd + 2);
          m_pending.erase(0, lineEnd + 2);
          return got;
        }
      }
      pollfd entry = {m_socket, POLLIN, 0};
      // A 10 s wait with nothing arriving fails the test and returns what is buffered, without
      // clearing it.
      if (poll(&entry, 1, 10000) <= 0) {
        ADD_FAILURE() << "no answer ending in " << end << "; so far: " << m_pending;
        return m_pending;
      }
      char buffer[4096];
      const ssize_t got = recv(m_socket, buffer, sizeof buffer, 0);
      // Zero means the server closed, negative a receive error; either way the buffer is returned
      // and emptied, and only a read that was waiting for a line counts it as a failure, since
      // reading to the close expects it.
      if (got <= 0) {
        const std::string rest = m_pending;
        m_pending.clear();
        if (!end.empty()) ADD_FAILURE() << "closed before " << end << "; got: " << rest;
        return rest;
      }
      m_pending.append(buffer, static_cast<size_t>(got));
    }
  }

 private:
  // Where a line begins with `start`.
  size_t Find(const std::string& start) const {
    // A line starts either at the front of the buffer or right after a CRLF.
    if (m_pending.compare(0, start.size(), start) == 0) return 0;
    const size_t at = m_pending.find("\r\n" + start);
    // Skips the two CRLF bytes so the index is the line's first byte: in "* OK hi\r\nc OK\r\n" the
    // search for "\r\nc " finds 7, giving 9.
    return at == std::string::npos ? at : at + 2;
  }

  int m_socket = -1;
  // Bytes received but not yet handed out; they carry over from one ReadUntil to the next.
  std::string m_pending;
};

// Sizes the expected bytes rely on: kOne is 24 bytes, and the headers of kTwo and kThree, through
// the blank line, are 16 and 18 bytes.
const std::string kOne = "Subject: one\r\n\r\nBody 1\r\n";
const std::string kTwo = "Subject: two\r\n\r\nBody 2\r\n";
const std::string kThree = "Subject: three\r\n\r\nBody 3\r\n";

// INBOX with UIDs 4711, 4712 and 4800.
FakeImapOptions ThreeMessages() {
  // Port 0 here; each client connects to whatever server.Port() reports.
  FakeImapOptions options;
  options.port = 0;
  // UIDs run up from 4711, and 7 is the UIDVALIDITY the EXAMINE exchange reports.
  options.folders = {FakeImapFolder::Of("INBOX", {kOne, kTwo, kThree}, 4711, 7)};
  // Moves the third message to 4800 so that UID ranges such as 4712:* and sets such as
  // 4711:4712,4800 cross a gap, and UIDNEXT becomes 4801.
  options.folders[0].messages[2].uid = 4800;
  return options;
}

// Both commands go out in one send; the reader waits for "b " so that the LOGIN and SELECT answers
// are consumed before the compared writes.
const std::string kSignedIn = "a LOGIN alice secret\r\nb SELECT INBOX\r\n";

// A conversation: optionally signed in with INBOX selected (kSignedIn,
// answers not compared), then each of `writes` sent and read up to the line
// that begins with its `until` (the tag of its last command, "+ ", or ""
// for up to the close). `expected` is all that those reads got.
struct Exchange {
  const char* name;
  // May be empty; the test then runs with ThreeMessages unchanged.
  std::function<void(FakeImapOptions&)> script;
  bool signedIn;
  std::vector<std::pair<std::string, std::string>> writes;  // bytes, until
  std::string expected;
};

// Each conversation opens a fresh connection and reads the greeting first, so only the answers to
// `writes` end up in the compared string.
std::string Converse(const Exchange& exchange, FakeImapServer& server) {
  RawClient client(server.Port());
  client.ReadUntil("* ");
  if (exchange.signedIn) {
    client.Send(kSignedIn);
    client.ReadUntil("b ");
  }
  std::string got;
  for (const auto& [bytes, until] : exchange.writes) {
    client.Send(bytes);
    got += client.ReadUntil(until);
  }
  return got;
}

TEST(FakeImapServer, AnswersAndFaultsByteForByte) {
  const std::vector<Exchange> exchanges = {
      {"UID FETCH names UIDs with gaps, partial and sections as literals",
       nullptr,
       true,
       {{"c UID FETCH 4712:* (FLAGS BODY.PEEK[HEADER] BODY.PEEK[]<2.5>)\r\n", "c "}},
       "* 2 FETCH (UID 4712 FLAGS () BODY[HEADER] {16}\r\nSubject: two\r\n\r\n BODY[]<2> {5}\r\nbject)\r\n"
       "* 3 FETCH (UID 4800 FLAGS () BODY[HEADER] {18}\r\nSubject: three\r\n\r\n BODY[]<2> {5}\r\nbject)\r\n"
       "c OK UID FETCH completed.\r\n"},
      {"quoted strings where the grammar allows them",
       [](FakeImapOptions& o) { o.faults = {FakeImapFault::Quoted("UID FETCH")}; },
       true,
       {{"c UID FETCH 4711 (BODY.PEEK[]<0.7> BODY.PEEK[TEXT])\r\n", "c "}},
       "* 1 FETCH (UID 4711 BODY[]<0> \"Subject\" BODY[TEXT] {8}\r\nBody 1\r\n)\r\nc OK UID FETCH completed.\r\n"},
      {"another client's EXPUNGE between two FETCH responses renumbers the rest",
       [](FakeImapOptions& o) { o.faults = {FakeImapFault::ExpungeDuringFetch("UID FETCH", 4712, 1)}; },
       true,
       {{"c UID FETCH 1:* (UID)\r\n", "c "}},
       "* 1 FETCH (UID 4711)\r\n* 2 EXPUNGE\r\n* 2 FETCH (UID 4800)\r\nc OK UID FETCH completed.\r\n"},
      {"another client's flags between two FETCH responses",
       [](FakeImapOptions& o) {
         // The expected bytes put the unsolicited flags of message 3 right after the first FETCH
         // response, and that message's own response later still carries number 3 and UID 4800.
         o.faults = {FakeImapFault::FlagsDuringFetch("UID FETCH", 4800, "\\Seen \\Flagged", 1)};
       },
       true,
       {{"c UID FETCH 1:* (UID)\r\n", "c "}},
       "* 1 FETCH (UID 4711)\r\n* 3 FETCH (FLAGS (\\Seen \\Flagged))\r\n* 2 FETCH (UID 4712)\r\n"
       "* 3 FETCH (UID 4800)\r\nc OK UID FETCH completed.\r\n"},
      {"a message expunged between two commands is not fetched, and NOOP reports it",
       [](FakeImapOptions& o) { o.faults = {FakeImapFault::ExpungeAfter("UID SEARCH", 4711)}; },
       true,
       {{"c UID SEARCH ALL\r\n", "c "},
        {"d UID FETCH 4711:4712 (UID)\r\ne NOOP\r\nf UID FETCH 1:* (UID)\r\n", "f "}},
       "* SEARCH 4711 4712 4800\r\nc OK UID SEARCH completed.\r\n"
       "* 2 FETCH (UID 4712)\r\nd OK UID FETCH completed.\r\n* 1 EXPUNGE\r\ne OK NOOP completed.\r\n"
       "* 1 FETCH (UID 4712)\r\n* 2 FETCH (UID 4800)\r\nf OK UID FETCH completed.\r\n"},
      {"BYE inside a literal, then the close",
       [](FakeImapOptions& o) { o.faults = {FakeImapFault::ByeInLiteral("UID FETCH", 4)}; },
       true,
       {{"c UID FETCH 4711 (BODY.PEEK[])\r\n", ""}},
       "* 1 FETCH (UID 4711 BODY[] {24}\r\nSubj\r\n* BYE Server shutting down.\r\n"},
      {"NO after the FETCH responses",
       [](FakeImapOptions& o) {
         // Only the tagged completion is replaced; the FETCH responses for 4711 and 4800 still
         // come first, numbered 1 and 3.
         o.faults = {FakeImapFault::Completion("UID FETCH", "NO Some messages could not be FETCHed")};
       },
       true,
       {{"c UID FETCH 4711,4800 (UID)\r\n", "c "}},
       "* 1 FETCH (UID 4711)\r\n* 3 FETCH (UID 4800)\r\nc NO Some messages could not be FETCHed\r\n"},
      {"canned bytes with the client's tag",
       [](FakeImapOptions& o) { o.faults = {FakeImapFault::Canned("UID FETCH", "$TAG BAD [SERVERBUG] $UID\r\n")}; },
       true,
       {{"c7 UID FETCH 4712:4800 (UID)\r\n", "c7 "}},
       "c7 BAD [SERVERBUG] 4712\r\n"},
      {"UID SEARCH with CHARSET UTF-8, keys and ESEARCH's RETURN",
       [](FakeImapOptions& o) { o.folders[0].messages[0].flags = {"\\Seen"}; },
       true,
       {{"c UID SEARCH CHARSET UTF-8 UNSEEN SUBJECT {3+}\r\nt\xc3\xa4\r\nd UID SEARCH RETURN (MIN COUNT ALL) "
         "OR SUBJECT one SINCE 2-Jan-2024\r\ne UID SEARCH UID 4712:* NOT SUBJECT three\r\n", "e "}},
       "* SEARCH\r\nc OK UID SEARCH completed.\r\n"
       "* ESEARCH (TAG \"d\") UID MIN 4711 COUNT 3 ALL 4711:4712,4800\r\nd OK UID SEARCH completed.\r\n"
       "* SEARCH 4712\r\ne OK UID SEARCH completed.\r\n"},
      {"{n+} refused where LITERAL+ is not offered, {n} after its +",
       [](FakeImapOptions& o) { o.capabilities = {"IMAP4rev1"}; },
       false,
       {{"a LOGIN {5+}\r\nalice secret\r\n", "a "}, {"b LOGIN {5}\r\n", "+ "}, {"alice secret\r\n", "b "}},
       "a BAD LITERAL+ is not offered\r\n+ Ready for literal data\r\nb OK Logged in\r\n"},
      {"AUTHENTICATE with an initial response refused without SASL-IR, then after +",
       [](FakeImapOptions& o) { o.capabilities = {"IMAP4rev1", "AUTH=PLAIN"}; },
       false,
       {{"a AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\r\n", "a "},
        {"b AUTHENTICATE PLAIN\r\n", "+ "},
        {"AGFsaWNlAHNlY3JldA==\r\nc CAPABILITY\r\n", "c "}},
       "a BAD Error in IMAP command AUTHENTICATE: SASL-IR\r\n+ \r\n"
       "b OK Logged in\r\n* CAPABILITY IMAP4rev1\r\nc OK Capability completed.\r\n"},
      {"a refused bearer token: the error as a challenge, then NO",
       [](FakeImapOptions& o) { o.token = "good"; },
       false,
       {{"a AUTHENTICATE XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciBiYWQBAQ==\r\n", "+ "}, {"\r\n", "a "}},
       "+ eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=\r\n"
       "a NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"},
      {"LOGINDISABLED refuses LOGIN",
       [](FakeImapOptions& o) { o.capabilities = {"IMAP4rev1", "STARTTLS", "LOGINDISABLED"}; },
       false,
       {{"a STARTTLS\r\nb LOGIN alice secret\r\n", "b "}},
       "a NO [UNAVAILABLE] TLS is not available.\r\n"
       "b NO [PRIVACYREQUIRED] Plaintext authentication disallowed.\r\n"},
      {"EXAMINE: read-only, and no RECENT under IMAP4rev2",
       [](FakeImapOptions& o) { o.capabilities = {"IMAP4rev2"}; },
       false,
       {{"a LOGIN alice secret\r\nb EXAMINE inbox\r\nc UID STORE 4711 +FLAGS (\\Deleted)\r\n", "c "}},
       "a OK Logged in\r\n* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n* OK [PERMANENTFLAGS ()] Flags permitted.\r\n"
       "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n* OK [UIDNEXT 4801] Predicted next UID\r\n"
       "b OK [READ-ONLY] Examine completed.\r\nc NO [READ-ONLY] Mailbox is read-only.\r\n"},
  };
  for (const Exchange& exchange : exchanges) {
    SCOPED_TRACE(exchange.name);
    // Every exchange starts from the same three messages and gets its own server, so a fault, flag
    // or capability set by one script never reaches the next.
    FakeImapOptions options = ThreeMessages();
    if (exchange.script) exchange.script(options);
    FakeImapServer server(options);
    EXPECT_EQ(Converse(exchange, server), exchange.expected);
  }
}

// STORE marks, only EXPUNGE, UID EXPUNGE and CLOSE remove; LOGOUT and a
// second connection do not.
TEST(FakeImapServer, DeletesAsRfc3501Says) {
  // One server serves three connections in turn, so flags and removals from one connection are
  // visible to the next.
  FakeImapServer server(ThreeMessages());
  {
    RawClient client(server.Port());
    client.ReadUntil("* ");
    // +FLAGS.SILENT asks for no FETCH echo, and LOGOUT must not expunge the two flagged messages.
    client.Send(kSignedIn + "c UID STORE 4711:4712 +FLAGS.SILENT (\\Deleted)\r\nd LOGOUT\r\n");
    EXPECT_EQ(client.ReadUntil("d ").find("FETCH"), std::string::npos);
  }
  // Waits until the server has ended the first connection before reading its mailbox state, so the
  // check cannot race the server's handling of LOGOUT.
  ASSERT_TRUE(server.WaitForEnded(1));
  EXPECT_EQ(server.Uids(), (std::vector<uint32_t>{4711, 4712, 4800}));
  {
    RawClient client(server.Port());
    client.ReadUntil("* ");
    // Only 4712 is both flagged (by the first connection) and in 4712:4800, so UID EXPUNGE removes
    // message 2 and leaves the flagged 4711.
    client.Send(kSignedIn + "c UID EXPUNGE 4712:4800\r\n");
    EXPECT_TRUE(client.ReadUntil("c ").find("* 2 EXPUNGE\r\nc OK") != std::string::npos);
    // Plain EXPUNGE then removes 4711, which is message 1 by now.
    client.Send("d EXPUNGE\r\n");
    EXPECT_TRUE(client.ReadUntil("d ").find("* 1 EXPUNGE\r\nd OK") != std::string::npos);
  }
  ASSERT_TRUE(server.WaitForEnded(2));
  EXPECT_EQ(server.Uids(), (std::vector<uint32_t>{4800}));
  {
    RawClient client(server.Port());
    client.ReadUntil("* ");
    // 4800 is now message 1; a STORE without .SILENT echoes its flags, and CLOSE removes it
    // without any EXPUNGE response.
    client.Send(kSignedIn + "c STORE 1 +FLAGS (\\Deleted)\r\nd CLOSE\r\n");
    const std::string got = client.ReadUntil("d ");
    EXPECT_NE(got.find("* 1 FETCH (FLAGS (\\Deleted))\r\nc OK STORE completed.\r\nd OK Close"),
              std::string::npos)
        << got;
  }
  ASSERT_TRUE(server.WaitForEnded(3));
  EXPECT_TRUE(server.Uids().empty());
  const std::vector<FakeImapServer::Removal> deleted = server.Deleted();
  // Removals in the order they happened: 4712 by UID EXPUNGE, 4711 by EXPUNGE, 4800 by CLOSE.
  ASSERT_EQ(deleted.size(), 3u);
  EXPECT_EQ(deleted[0].uid, 4712u);
  EXPECT_EQ(deleted[1].uid, 4711u);
  EXPECT_EQ(deleted[2].uid, 4800u);
}

// Every command logged as it came, literals inside; pipelined commands
// share their receive; a literal sent before the "+" is marked.
TEST(FakeImapServer, LogsCommandsAsReceived) {
  FakeImapServer server(ThreeMessages());
  {
    RawClient client(server.Port());
    client.ReadUntil("* ");
    // The literal is sent only after the "+", so the LOGIN entry is not marked as sent unawaited.
    client.Send("a LOGIN {5}\r\n");
    client.ReadUntil("+ ");
    // The literal, a quoted string with an escaped quote, and two NOOPs travel in one send; that
    // is why the log gives the first three commands the same receive.
    client.Send("alice \"se\\\"cret\"\r\nb NOOP\r\nc NOOP\r\n");
    client.ReadUntil("c ");
    client.Send("d LOGOUT {3}\r\nabc\r\n");  // the literal without waiting
    // Reads to the close, since LOGOUT ends the connection.
    client.ReadUntil("");
  }
  ASSERT_TRUE(server.WaitForEnded(1));
  const std::vector<FakeImapServer::LoggedLine> log = server.Log();
  // Four entries for four commands: each literal stays inside its own command's entry.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].bytes, "a LOGIN {5}\r\nalice \"se\\\"cret\"\r\n");
  EXPECT_FALSE(log[0].literalUnawaited);
  EXPECT_EQ(log[1].bytes, "b NOOP\r\n");
  EXPECT_EQ(log[1].receive, log[2].receive);
  EXPECT_EQ(log[0].receive, log[1].receive);
  EXPECT_EQ(log[3].bytes, "d LOGOUT {3}\r\nabc\r\n");
  EXPECT_TRUE(log[3].literalUnawaited);
  // The entry from Commands holds the literal inline like the log, but without the final CRLF that
  // the logged bytes keep.
  EXPECT_EQ(server.Commands(1).front(), "a LOGIN {5}\r\nalice \"se\\\"cret\"");
}

}  // namespace
