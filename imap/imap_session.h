// The client side of one IMAP connection: it connects (and makes the TLS
// handshake), sends tagged command lines and continuation lines, and hands
// out the server's side as the response reader's events, receiving as the
// reader needs bytes. It knows no command beyond the tags it gives: the
// sign-in and the conversation above it read the events and act on them.
//
// Queued lines go out together, in one send, as soon as an event needs
// bytes that have not come yet; so one command and its answer, and many
// commands on their way at once, take the same path.
//
// An exchange that does not end as it should (nothing within the idle
// limit, the connection closed or reset, a send that failed, bytes that
// cannot be IMAP), in clear or inside TLS, breaks the session: it closes
// its connection at once, sends nothing more and answers false to every
// later operation until the next Open. Every wait asks the owner's stop
// check, as the POP3 session does.
#ifndef MAILQUARRY_IMAP_IMAP_SESSION_H
#define MAILQUARRY_IMAP_IMAP_SESSION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "imap/response_reader.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "wire/breakdown.h"
#include "wire/endpoint.h"

class CTcpSocket;

class CImapSession {
 public:
  // The most bytes asked of one receive, into a buffer made once per
  // connection (as the POP3 session's).
  static constexpr int kReceiveSize = 32 * 1024;
  // The longest command line the client sends, CR LF included.
  static constexpr size_t kMostLine = 8000;

  explicit CImapSession(uint32_t idleLimitMs,
                        const platform::StopCheck& stop = platform::StopCheck());
  ~CImapSession();
  CImapSession(const CImapSession&) = delete;
  CImapSession& operator=(const CImapSession&) = delete;

  // Connects (and, for implicit TLS, makes the handshake); the greeting is
  // the first response to read. Closes any connection there was first.
  bool Open(const Endpoint& server);
  // The TLS handshake on the open connection (after STARTTLS was
  // accepted); closes it on failure. Bytes received before it are dropped.
  bool StartTls(const Endpoint& server);
  void Close();

  // Queues a command: its tag, a space and `line`, then CR LF; gives its
  // tag's number (the tag is "A" and that number).
  uint32_t Command(const std::string& line);
  // A new tag's number, for a command whose line goes out in pieces (a
  // literal that waits for the server's "+"): queue TagOf it and the rest.
  uint32_t NewTag() { return m_nextTag++; }
  // Queues bytes as they are (a continuation line with its CR LF, or a
  // literal's bytes).
  void Queue(const std::string& bytes);
  // Sends what is queued now; false (and broken) when it could not be sent.
  bool Flush();

  // The next event of the server's side; false when the session is or
  // becomes broken (the reason: Breakdown()).
  bool Next(CImapEvent& event);
  // Reads and drops the rest of the response whose first events were read,
  // to its line end; false when the session broke.
  bool SkipResponse(CImapEvent& event);

  // "A" and the number: the tag as the server echoes it.
  static std::string TagOf(uint32_t number);
  // Whether a kTagged event's text is the tag of `number`.
  static bool IsTag(const CImapEvent& event, uint32_t number);

  bool Connected() const { return m_transport != nullptr; }
  bool Broken() const { return m_broken; }
  // True when the stop check ended the last Open, or broke the session off.
  bool Stopped() const { return m_breakdown == Breakdown::kStopped; }
  Breakdown GetBreakdown() const { return m_breakdown; }
  // Why the bytes could not be IMAP, after a broken kProtocolError.
  const std::string& ProtocolError() const { return m_protocolError; }
  // "host:port" of the last Open.
  const CText& Where() const { return m_where; }
  // What failed in the last Open or StartTls, without the address.
  const std::string& ConnectFailure() const { return m_connectFailure; }
  uint32_t IdleLimitMs() const { return m_idleLimitMs; }

  // Marks the session broken and closes the connection.
  void Break(Breakdown breakdown);

 private:
  // Receives once and feeds the reader; false (and broken) when the
  // connection closes, fails or stays silent past the idle limit.
  bool Receive();

  std::unique_ptr<CTcpSocket> m_transport;
  CImapResponseReader m_reader;
  bool m_broken = false;
  Breakdown m_breakdown = Breakdown::kNone;
  std::string m_protocolError;
  std::string m_queued;
  uint32_t m_nextTag = 1;
  std::unique_ptr<char[]> m_input;
  size_t m_inputStart = 0;
  size_t m_inputEnd = 0;
  CText m_where;
  std::string m_connectFailure;
  uint32_t m_idleLimitMs;
  platform::StopCheck m_stop;
};

#endif
