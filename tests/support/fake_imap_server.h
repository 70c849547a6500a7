// A scriptable IMAP server for tests, run in-process on a thread of its own,
// in the image of the fake POP3 server (fake_pop3_server.h). It listens on
// 127.0.0.1 or another loopback address (port 143 unless told otherwise),
// serves one connection at a time and any number in sequence, and logs
// every command exactly as it arrived.
//
// It serves a few named folders of messages with UIDs of the test's choice
// (gaps and a first UID such as 4711 included) and a UIDVALIDITY each, and
// answers the commands of RFC 3501 (IMAP4rev1) a mail reader sends:
// CAPABILITY, NOOP, LOGOUT, STARTTLS (refused, or accepted and then the
// connection closed: it does no TLS), LOGIN (atoms, quoted strings,
// literals {n} after a "+" continuation, and {n+} where LITERAL+ is
// offered), AUTHENTICATE PLAIN, XOAUTH2 and OAUTHBEARER (with an initial
// response where SASL-IR is offered, or after a "+"), ENABLE, LIST,
// SELECT, EXAMINE, STATUS, FETCH and UID FETCH (UID, FLAGS, INTERNALDATE,
// RFC822.SIZE, BODY[], BODY[HEADER], BODY[TEXT], their .PEEK forms and
// <origin.count> partials; strings as literals), SEARCH and UID SEARCH (a
// few keys, CHARSET UTF-8, ESEARCH's RETURN), STORE and UID STORE on flags,
// EXPUNGE, UID EXPUNGE (UIDPLUS), CLOSE. Deletions are done as the RFC
// says: STORE marks \Deleted, EXPUNGE, UID EXPUNGE and CLOSE remove, and
// nothing else does. Commands a client pipelines are answered in order.
//
// Faults are scripted at the greeting or at a command (FakeImapFault): all
// of FakeFault's (canned bytes, a cut answer, a close, a reset, silence, a
// late answer, a trickle), and IMAP's own: a BYE inside a literal, another
// client's EXPUNGE or flag change reported between two FETCH responses,
// a message another client expunged between two commands, a tagged NO or
// BAD after the untagged responses, strings quoted where a literal was not
// needed.
//
// The folders are the server's state; each connection has its own session
// (sign-in, selected folder, its message numbers) and nothing else is
// shared.
#ifndef MAILQUARRY_TESTS_SUPPORT_FAKE_IMAP_SERVER_H
#define MAILQUARRY_TESTS_SUPPORT_FAKE_IMAP_SERVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_server.h"

// A fault of the IMAP server. In canned bytes, "$TAG" stands for the tag of
// the command answered and "$UID" for the UID of the first message the
// command names.
struct FakeImapFault : FakeFault {
  // What another client does to the selected folder, as this connection
  // learns it.
  enum class Other {
    kNone,
    // Expunges message `uid`: "* n EXPUNGE" after `afterResponses` FETCH
    // responses of this answer; the rest are numbered without it.
    kExpungeDuringFetch,
    // Sets the flags of message `uid` to `flags`: "* n FETCH (FLAGS (...))"
    // after `afterResponses` FETCH responses of this answer.
    kFlagsDuringFetch,
    // Expunges message `uid` once this command is answered: no FETCH
    // returns it from then on, and the next NOOP, EXPUNGE or UID EXPUNGE
    // reports "* n EXPUNGE".
    kExpungeAfter,
  };

  FakeImapFault() = default;
  // Implicit, so that FakeImapFault::Canned(...) and the other factories of
  // FakeFault make one.
  FakeImapFault(FakeFault fault) : FakeFault(std::move(fault)) {}

  // With `cutAfter`: the bytes counted from the first byte of the answer's
  // first literal, not from the answer's start.
  bool cutInLiteral = false;
  // Every string that may go as a quoted string does (printable ASCII, no
  // CR or LF), instead of a literal.
  bool quoted = false;
  // The tagged answer's status and text instead of the normal one ("NO Some
  // messages could not be FETCHed"), after the untagged responses.
  std::string completion;
  Other other = Other::kNone;
  uint32_t uid = 0;
  std::string flags;  // for kFlagsDuringFetch: "\\Seen \\Flagged"
  size_t afterResponses = 0;

  // "* 1 FETCH (UID $UID BODY[] {1000000}" and then one byte every
  // `everyMs` for `forMs`: a literal that keeps arriving.
  static FakeImapFault Trickle(std::string at, unsigned everyMs, unsigned forMs);
  // The normal answer up to `afterBytes` bytes into its first literal, then
  // "* BYE", and the connection closes.
  static FakeImapFault ByeInLiteral(std::string at, size_t afterBytes);
  static FakeImapFault ExpungeDuringFetch(std::string at, uint32_t uid, size_t afterResponses);
  static FakeImapFault FlagsDuringFetch(std::string at, uint32_t uid, std::string flags,
                                        size_t afterResponses);
  static FakeImapFault ExpungeAfter(std::string at, uint32_t uid);
  static FakeImapFault Completion(std::string at, std::string completion);
  static FakeImapFault Quoted(std::string at);
};

struct FakeImapMessage {
  uint32_t uid = 0;
  // As stored: lines ending in CR LF. RFC822.SIZE is its length.
  std::string text;
  // System flags and keywords, such as "\\Seen".
  std::vector<std::string> flags;
  // INTERNALDATE, and what SINCE and BEFORE compare, in seconds since 1970
  // (UTC).
  std::time_t internalDate = 1704067200;  // 1 Jan 2024
};

struct FakeImapFolder {
  // As LIST sends it and SELECT takes it (modified UTF-7 for non-ASCII);
  // "INBOX" is matched in any case.
  std::string name = "INBOX";
  uint32_t uidValidity = 1;
  // 0: one more than the highest UID of its messages.
  uint32_t uidNext = 0;
  std::vector<FakeImapMessage> messages;

  // A folder of `texts` with the UIDs first, first + 1, ...
  static FakeImapFolder Of(std::string name, const std::vector<std::string>& texts,
                           uint32_t firstUid = 1, uint32_t uidValidity = 1);
};

struct FakeImapOptions {
  enum class Greeting { kOk, kPreauth, kBye };

  uint16_t port = 143;  // 0: any free port (see FakeImapServer::Port)
  std::string address = "127.0.0.1";
  std::vector<FakeImapFolder> folders = {FakeImapFolder()};
  char delimiter = '/';

  Greeting greeting = Greeting::kOk;
  // Whether the greeting carries a [CAPABILITY ...] code.
  bool capabilityInGreeting = true;
  std::string greetingText = "fake IMAP server ready";

  // What CAPABILITY lists. STARTTLS, LOGINDISABLED and AUTH=... are listed
  // before sign-in only. The words the server acts on: LITERAL+ ({n+}
  // taken; otherwise answered BAD), SASL-IR (an initial response taken;
  // otherwise BAD), UIDPLUS (UID EXPUNGE), LOGINDISABLED (LOGIN refused),
  // STARTTLS, ENABLE, ESEARCH (SEARCH RETURN (...)), IMAP4rev2 (to ENABLE;
  // without IMAP4rev1 it is on from the start: no RECENT, ESEARCH answers),
  // UTF8=ACCEPT (to ENABLE), AUTH=PLAIN, AUTH=XOAUTH2, AUTH=OAUTHBEARER.
  std::vector<std::string> capabilities = {"IMAP4rev1",  "LITERAL+",    "SASL-IR",
                                           "UIDPLUS",    "ENABLE",      "ESEARCH",
                                           "AUTH=PLAIN", "AUTH=XOAUTH2", "AUTH=OAUTHBEARER"};
  // STARTTLS answered OK (and the connection closed at the client's next
  // bytes, its TLS handshake), or NO.
  bool acceptStartTls = false;

  // Expected credentials; an empty one accepts any value. `token` is the
  // bearer token of XOAUTH2 and OAUTHBEARER.
  std::string user;
  std::string password;
  std::string token;
  bool refuseLogin = false;

  // A search answers with at most this many results, the first ones, as
  // some servers do (Yahoo: 1,000); 0 for all.
  size_t searchLimit = 0;

  // Answers go out in writes of at most this many bytes with a pause
  // between them; 0 sends each answer in one write.
  size_t chunkSize = 0;
  unsigned chunkPauseMs = 0;

  std::vector<FakeImapFault> faults;
};

class FakeImapServer {
 public:
  // A command as it arrived: all its lines and literals, CR LF included;
  // a line that answers AUTHENTICATE's "+" is an entry of its own.
  struct LoggedLine : FakeLoggedLine {
    // A synchronizing literal's bytes had come before the server sent "+".
    bool literalUnawaited = false;
  };
  struct Removal {
    std::string folder;
    uint32_t uid;
  };

  // Binds and starts listening before it returns; throws std::runtime_error
  // when it cannot.
  explicit FakeImapServer(FakeImapOptions options = FakeImapOptions());
  // Stops the thread, ending any connection it is serving.
  ~FakeImapServer();
  FakeImapServer(const FakeImapServer&) = delete;
  FakeImapServer& operator=(const FakeImapServer&) = delete;

  uint16_t Port() const { return m_listener.Port(); }

  std::vector<LoggedLine> Log() const;
  // The commands without the CR LF that ends them; `connection` 0 means all.
  std::vector<std::string> Commands(int connection = 0) const;
  int Connections() const { return m_listener.Connections(); }
  int EndedConnections() const { return m_listener.EndedConnections(); }
  bool WaitForEnded(int connections,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return m_listener.WaitForEnded(connections, limit);
  }

  // The folders as they are now.
  std::vector<FakeImapFolder> Folders() const;
  // The UIDs of a folder's messages, in order.
  std::vector<uint32_t> Uids(const std::string& folder = "INBOX") const;
  // What the clients expunged, in order (not what "another client" did).
  std::vector<Removal> Deleted() const;

 private:
  struct Session;
  struct Command;

  void Serve(int client, int connection);
  // Reads the next command, literals included, sending "+" where a
  // synchronizing literal asks for it; false when the connection ends.
  bool ReadCommand(int client, Session& session, std::string& pending, LoggedLine& command);
  // Reads one line that answers a "+" of AUTHENTICATE; false when the
  // connection ends.
  bool ReadLine(int client, Session& session, std::string& pending, std::string& line);
  bool Send(int client, const std::string& bytes);
  void LogEntry(const LoggedLine& line);

  // The answer to one command; `close` when the connection ends after it.
  std::string Answer(int client, Session& session, std::string& pending, const Command& command,
                     const FakeImapFault* fault, bool& close);
  std::string Authenticate(int client, Session& session, std::string& pending,
                           const Command& command);
  std::string Select(Session& session, const Command& command);
  std::string Fetch(Session& session, const Command& command, const FakeImapFault* fault);
  std::string Search(Session& session, const Command& command);
  std::string Store(Session& session, const Command& command);
  std::string Expunge(Session& session, const Command& command, bool byUid);
  std::string List(const Command& command) const;
  std::string Status(const Command& command) const;
  std::string CapabilityLine(const Session& session) const;
  bool Offers(const std::string& capability) const;
  // Whether `name` is a command this server takes, with its capabilities.
  bool Known(const std::string& name) const;
  // Reports and drops the messages another client expunged.
  std::string Announce(Session& session);

  FakeImapFolder* FindFolder(const std::string& name);
  const FakeImapFolder* FindFolder(const std::string& name) const;

  FakeImapOptions m_options;

  mutable std::mutex m_mutex;  // the log, the folders, the deletions
  std::vector<LoggedLine> m_log;
  std::vector<FakeImapFolder> m_folders;
  std::vector<Removal> m_deleted;

  FakeListener m_listener;  // last: its thread stops before the rest goes
};

#endif
