// The client side of one POP3 conversation over one TCP connection: it
// connects, signs in (the steps are CSignIn's), and moves requests and
// their answers. Every operation answers true or false. When opening or
// signing in fails, the session keeps one line that says where and why
// (FailureReason); it never holds the secret, in any form the server may
// have quoted it back.
//
// The session knows what it asked. Queuing a request records the kind of
// its answer (one line, or a multi-line answer); a read takes the oldest
// answer due and must be of its kind: one status line (ReadStatus), or a
// multi-line answer read whole (ReadBody) or handed out in parts as it
// arrives (ReadParts, NextPart). A read of the wrong kind, or any read
// while an answer is still being handed out in parts, would put the
// conversation out of step: it is refused and breaks the session, before a
// byte is sent. Queued requests go out together, in one send, as soon as
// an answer needs bytes that have not come yet; so one request and its
// answer, and many requests on their way at once (pipelining, RFC 2449),
// take the same path.
//
// An exchange that does not end in a complete answer (nothing within the
// idle limit, the connection closed or reset, a status line over the bound,
// a send that failed), in clear or inside TLS, breaks the session: what the
// server sends later could no longer be told apart from the answer to the
// next request. A broken session closes its connection at once, sends
// nothing more (no request, no QUIT) and answers false to every later
// operation until the next Open.
//
// The session's owner may give it a stop check (platform::StopCheck), which
// every wait of the connection asks at least every platform::kStopCheckMs
// and before each send and receive: when it says stop, the wait ends at
// once and the session breaks as above (Stopped). What the check stands for
// is the owner's business; the session only passes it on.
#ifndef MAILQUARRY_POP3_POP3_SESSION_H
#define MAILQUARRY_POP3_POP3_SESSION_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/socket.h"
#include "platform/text.h"
#include "wire/breakdown.h"
#include "wire/endpoint.h"
#include "pop3/reply_reader.h"
#include "wire/shown_text.h"

class CTcpSocket;

class CPop3Session {
 public:
  // The most bytes asked of one receive, into a buffer made once per
  // connection. Measured with bench/run --quick (client CPU / curl's, W2
  // 20 x 5 MB and W4 50 MB): 512 bytes 0.77 and 0.89, 16 KiB 0.26 and 0.28,
  // 32 KiB 0.23 and 0.21, 64 KiB 0.29 and 0.25.
  static constexpr int kReceiveSize = 32 * 1024;
  // No data for longer than this ends a read (and bounds connecting).
  static constexpr uint32_t kIdleLimitMs = 20000;

  // What is asked of the server. The greeting and the sign-in's lines are
  // the session's own; the others are queued with Queue.
  enum class Request {
    kGreeting,  // no line: the server speaks first
    kSignIn,    // a line of the sign-in
    kCapa,      // CAPA: the capability list (multi-line)
    kStat,      // STAT
    kList,      // LIST n
    kRetr,      // RETR n: the message (multi-line)
    kTop,       // TOP n 0: the message's header lines (multi-line)
    kDele,      // DELE n
    kUidl,      // UIDL n
    kUidlAll,   // UIDL: the unique-id listing (multi-line)
    kQuit       // QUIT
  };

  // `bodyLimit`: how many bytes of a multi-line answer read whole the
  // caller can use; the rest is read and dropped. What `stop` refers to
  // must outlive the session.
  explicit CPop3Session(size_t bodyLimit = CReplyReader::kKeepWholeBody,
                        uint32_t idleLimitMs = kIdleLimitMs,
                        const platform::StopCheck& stop = platform::StopCheck());
  ~CPop3Session();
  CPop3Session(const CPop3Session&) = delete;
  CPop3Session& operator=(const CPop3Session&) = delete;

  // Connects (and, for implicit TLS, makes the handshake); the greeting is
  // then the answer due. Closes any connection there was first, without
  // QUIT.
  bool Open(const Endpoint& server);
  // Opens and signs in.
  bool Login(const Endpoint& server, const CText& user, const CText& secret);
  void Close();

  // Queues a request for message `message` (ignored by the requests that
  // take none).
  bool Queue(Request request, int32_t message = 0);
  // Reads the oldest answer due, which must be a single-line one: `status`
  // gets its status line with CR LF (empty when none came). True when it is
  // positive and complete.
  bool ReadStatus(CText& status);
  // Reads the oldest answer due, a multi-line one, whole: `body` gets its
  // body (at most the body limit of it) when it is positive, and is not
  // touched otherwise. True when it is positive and complete.
  bool ReadBody(CText& body);
  // Begins the oldest answer due, a multi-line one, to be handed out in
  // parts of at most `partSize` bytes; true when it is positive. NextPart
  // then gives the next part of the body (as ReadBody would give it), with
  // `last` on its final one; it is false when there is no part to come: the
  // last was given, or the answer broke off (which breaks the session).
  // With Zeros::kKeep the parts are bytes, NUL bytes included, each of at
  // most `partSize` bytes and handed out as soon as they arrived (see
  // CReplyReader), taken with the NextPart of a std::string. With
  // LastLineBreak::kKeep the body keeps the CR LF that ends its last line.
  bool ReadParts(size_t partSize, CReplyReader::Zeros zeros = CReplyReader::Zeros::kDrop,
                 CReplyReader::LastLineBreak lastLineBreak = CReplyReader::LastLineBreak::kDrop);
  bool NextPart(CText& part, bool& last);
  bool NextPart(std::string& part, bool& last);
  // Reads the rest of the answer being handed out in parts, if there is
  // one, and drops it; false when it broke off.
  bool SkipParts();
  // Reads the oldest answer due, of either kind, and drops it (a read, so
  // refused while parts are handed out); false when it broke off.
  bool SkipAnswer();

  // Answers due: requests queued or sent (and the greeting) not yet read.
  size_t Due() const { return m_due.size(); }
  // The oldest of them: its request and message; false when none is due.
  bool OldestDue(Request& request, int32_t& message) const;
  // The length of the whole body of the last ReadBody, kept or not.
  uint64_t LastBodyLength() const { return m_lastBodyLength; }

  bool Connected() const { return m_transport != nullptr; }
  // True once an exchange of the current conversation has broken down.
  bool Broken() const { return m_broken; }
  // True when the stop check ended the last Open or Login, or broke the
  // current conversation off.
  bool Stopped() const { return m_breakdown == Breakdown::kStopped; }
  // "host:port" of the last Open.
  const CText& Where() const { return m_where; }
  // "host:port: what failed", for the last failed Open or Login; empty
  // after one that succeeded.
  const CText& FailureReason() const { return m_failure; }
  // The forms of the last Login's secret, which a text from the server must
  // not show (ShownServerText).
  const CSecretForms& Secrets() const { return m_secrets; }

 private:
  struct DueAnswer {
    Request request;
    int32_t message;
  };

  // The TLS handshake on the open connection; closes it on failure.
  bool StartTls(const Endpoint& server);
  bool QueueLine(const char* line, size_t length, Request request, int32_t message);
  // Sends the queued lines whole; false (and the session broken) when they
  // could not be sent.
  bool SendQueued();
  // True when the oldest answer due is of the kind a read asks for;
  // otherwise the read is refused and the session breaks.
  bool Expect(bool multiLine);
  // Receives and feeds until the reader has its answer, and ends it.
  bool ReadAnswer(CReplyReader& reader);
  // Feeds the reader the bytes held; when there are none, sends the queued
  // lines and receives once. False (and the session broken) when the
  // connection closes, fails or stays silent past the idle limit.
  bool Feed(CReplyReader& reader);
  // Ends the read of an answer that is no longer kNeedMore: true when it is
  // complete; a status line over the bound breaks the session.
  bool EndAnswer(const CReplyReader& reader);
  // Ends the answer being handed out in parts once all of it has arrived.
  bool SettleParts();
  template <typename Part>
  bool TakePart(Part& part, bool& last);
  void Fail(const char* what);
  // Marks the session broken and closes the connection.
  void Break(Breakdown breakdown);

  std::unique_ptr<CTcpSocket> m_transport;
  bool m_broken = false;
  Breakdown m_breakdown = Breakdown::kNone;
  // Request lines not sent yet, and the answers due, oldest first.
  CText m_queued;
  std::deque<DueAnswer> m_due;
  // The receive buffer, made with the first connection. Bytes that came
  // after the end of an answer are the start of the next one while answers
  // are due; otherwise nobody asked for them, and they are dropped.
  std::unique_ptr<char[]> m_input;
  size_t m_inputStart = 0;
  size_t m_inputEnd = 0;
  CText m_where;  // "host:port"
  CText m_failure;
  CSecretForms m_secrets;
  size_t m_bodyLimit;
  uint32_t m_idleLimitMs;
  platform::StopCheck m_stop;
  uint64_t m_lastBodyLength = 0;
  // The answer being handed out in parts: whether its last part is still to
  // be handed out, and whether its end is still to arrive.
  CReplyReader m_parts;
  bool m_handingOut = false;
  bool m_partsArriving = false;
};

#endif
