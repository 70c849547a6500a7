// A scriptable POP3 server for tests, run in-process on a thread of its own.
// It listens on 127.0.0.1 or another loopback address (port 110 unless told
// otherwise), serves one connection at a time and any number in sequence,
// logs every command line exactly as it arrived, and serves a mailbox the way
// RFC 1939 describes: multi-line answers dot-stuffed on the wire, deletions
// marked by DELE and carried out only when QUIT arrives (a QUIT with anything
// after it, a blank included, is refused as Cyrus refuses it). Faults can be
// scripted at the greeting or at any command: canned bytes instead of the
// answer (with or without carrying the command out), an answer cut off after
// K bytes, a close, a reset or silence there, an answer that comes late, an
// endless body, a body that trickles in byte by byte.
//
// Each server owns its thread, sockets and state and shares nothing, so
// several can run at once on different ports or addresses.
#ifndef MAILQUARRY_TESTS_SUPPORT_FAKE_POP3_SERVER_H
#define MAILQUARRY_TESTS_SUPPORT_FAKE_POP3_SERVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_server.h"

// A fault of the POP3 server (see FakeFault): every factory of FakeFault,
// and a trickle that begins with a positive status line.
struct FakePop3Fault : FakeFault {
  FakePop3Fault() = default;
  // Implicit, so that FakePop3Fault::Canned(...) and the other factories
  // of FakeFault make one.
  FakePop3Fault(FakeFault fault) : FakeFault(std::move(fault)) {}

  // A positive status line, then one byte of a message every `everyMs` for
  // `forMs`: an answer that keeps arriving without ever ending.
  static FakePop3Fault Trickle(std::string at, unsigned everyMs, unsigned forMs);
};

struct FakePop3Options {
  uint16_t port = 110;  // 0: any free port (see FakePop3Server::Port)
  // The loopback address to listen on: several servers can each have port
  // 110 on an address of their own (127.0.0.2, 127.0.0.3, ...).
  std::string address = "127.0.0.1";
  // The mailbox, message 1 first, each as stored (lines ending in CR LF; a
  // last line without one gets it on the wire).
  std::vector<std::string> messages;
  std::string greeting = "+OK fake POP3 server ready\r\n";
  // Expected credentials; an empty one accepts any value.
  std::string user;
  std::string password;
  bool refusePassword = false;
  // Every request naming one of these numbers (LIST, RETR, TOP, DELE, UIDL)
  // is refused.
  std::set<int> refusedMessages;
  // UIDL answered with each message's unique id, "uid-N" (N its number in
  // the first mailbox), or refused as an unknown command.
  bool uidl = true;
  // Messages the listing (UIDL without a number) leaves out; UIDL n still
  // answers for them.
  std::set<int> unlisted;
  // Unique ids other than "uid-N", by N: any bytes, such as an id that
  // breaks RFC 1939's rule, or one that two messages share.
  std::map<int, std::string> uids;
  // Answers go out in writes of at most this many bytes with a pause between
  // them; 0 sends each answer in one write.
  size_t chunkSize = 0;
  unsigned chunkPauseMs = 0;
  // The status line of a multi-line answer in a write of its own, the body
  // after it; otherwise status, body and end marker go in one write.
  bool statusApart = false;
  // The lines of the answer to CAPA ("PIPELINING", "TOP", ...); with none,
  // CAPA is refused as an unknown command.
  std::vector<std::string> capabilities;
  std::vector<FakePop3Fault> faults;
};

class FakePop3Server {
 public:
  using LoggedLine = FakeLoggedLine;

  // Binds and starts listening before it returns; throws std::runtime_error
  // when it cannot.
  explicit FakePop3Server(FakePop3Options options = FakePop3Options());
  // Stops the thread, ending any connection it is serving.
  ~FakePop3Server();
  FakePop3Server(const FakePop3Server&) = delete;
  FakePop3Server& operator=(const FakePop3Server&) = delete;

  uint16_t Port() const { return m_listener.Port(); }

  // Every command line received, in order, with its connection.
  std::vector<LoggedLine> Log() const;
  // The command lines without their CR LF; `connection` 0 means all.
  std::vector<std::string> Commands(int connection = 0) const;
  // Connections accepted so far, and those that have ended.
  int Connections() const;
  int EndedConnections() const;
  // The messages still stored (deletions count once QUIT carried them out),
  // and the numbers, in the first mailbox, of those that were deleted.
  std::vector<std::string> Mailbox() const;
  std::vector<int> Deleted() const;

  // Waits until `connections` connections have ended, for at most `limit`;
  // false when the limit ran out first. Lets a test check what the server saw
  // after the client has hung up.
  bool WaitForEnded(int connections,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Multi-line answers as they go on the wire, without status line.
  static std::string Stuffed(const std::string& body);
  // The unique id the server gives message `number` of the first mailbox.
  static std::string UidOf(int number) { return "uid-" + std::to_string(number); }
  // The id this server gives message `number`: its own from the options, or
  // UidOf.
  std::string UidFor(int number) const {
    const auto given = m_options.uids.find(number);
    return given != m_options.uids.end() ? given->second : UidOf(number);
  }

 private:
  struct Stored {
    int number;  // in the first mailbox
    std::string text;
  };

  void Serve(int client, int connection);
  // The normal answer to one command line, and whether it ends the session.
  std::string Answer(const std::string& line, std::vector<bool>& marked, bool& authorized,
                     bool& userGiven, bool& quit);
  void LogLine(int connection, const std::string& line);

  FakePop3Options m_options;

  mutable std::mutex m_mutex;
  std::vector<LoggedLine> m_log;
  std::vector<Stored> m_mailbox;
  std::vector<int> m_deleted;

  FakeListener m_listener;  // last: its thread stops before the rest goes
};

#endif
