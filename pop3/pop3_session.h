// The client side of one POP3 conversation over one TCP connection. Every
// operation answers true or false. When opening or logging in fails, the
// session keeps one line that says where and why (FailureReason); it never
// holds the password, in any form the server may have quoted it back.
//
// An exchange that does not end in a complete answer (nothing within the
// idle limit, the connection closed or reset, a status line over the bound,
// a send that failed), in clear or inside TLS, breaks the session: what the
// server sends later could no longer be told apart from the answer to the
// next request. A broken session closes its connection at once, sends
// nothing more (no request, no QUIT) and answers false to every later
// operation until the next Open.
#ifndef MAILQUARRY_POP3_POP3_SESSION_H
#define MAILQUARRY_POP3_POP3_SESSION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/text.h"
#include "pop3/endpoint.h"
#include "pop3/reply_reader.h"
#include "pop3/shown_text.h"

class CTcpSocket;

class CPop3Session {
 public:
  static constexpr int kPort = 110;
  // The most bytes asked of one receive, into a buffer made once per
  // connection. Measured with bench/run --quick (client CPU / curl's, W2
  // 20 x 5 MB and W4 50 MB): 512 bytes 0.77 and 0.89, 16 KiB 0.26 and 0.28,
  // 32 KiB 0.23 and 0.21, 64 KiB 0.29 and 0.25.
  static constexpr int kReceiveSize = 32 * 1024;
  // No data for longer than this ends a read (and bounds connecting).
  static constexpr uint32_t kIdleLimitMs = 20000;

  // `bodyLimit`: how many bytes of a message or header block the caller can
  // use; the rest is read and dropped.
  explicit CPop3Session(size_t bodyLimit = CReplyReader::kKeepWholeBody,
                        uint32_t idleLimitMs = kIdleLimitMs);
  ~CPop3Session();
  CPop3Session(const CPop3Session&) = delete;
  CPop3Session& operator=(const CPop3Session&) = delete;

  bool Open(const Pop3Endpoint& server);
  void Close();
  bool Login(const Pop3Endpoint& server, const CText& user, const CText& password);
  // The same with the server given as text in any form ParseEndpoint reads;
  // false for a text it refuses.
  bool Open(const CText& server);
  bool Login(const CText& server, const CText& user, const CText& password);
  // The status line of the answer to LIST n, with its CR LF.
  bool List(CText& text, int32_t message);
  // The message, without the CR LF that ends its last line.
  bool Retr(CText& text, int32_t message);
  // The header lines of the message (TOP n 0).
  bool Top(CText& text, int32_t message);
  bool Dele(int32_t message);
  bool Quit();
  // As Quit; `answer` gets the status line of the answer (empty when none
  // came).
  bool Quit(CText& answer);
  // The unique id from the answer to UIDL n ("+OK n id"); false when the
  // answer is negative or holds no id that keeps the rule of unique_id.h.
  bool Uidl(CText& uid, int32_t message);

  // A multi-line answer handed out in parts as it arrives, so that it is
  // never held whole: RetrParts sends RETR n, UidlParts the multi-line UIDL,
  // and each is true when the answer is positive; NextPart then gives the
  // next at most `partSize` bytes of the body (the message as Retr gives
  // it), with `last` on its final part. NextPart is false when there is no
  // part to come: the last was given, or the answer broke off (which breaks
  // the session).
  bool RetrParts(int32_t message, size_t partSize);
  bool UidlParts(size_t partSize);
  bool NextPart(CText& part, bool& last);
  // Reads the rest of an answer being handed out in parts and drops it, so
  // that the conversation can go on; false when it broke off.
  bool SkipParts();

  // The length of the whole body of the last Retr or Top, kept or not.
  uint64_t LastBodyLength() const { return m_lastBodyLength; }

  // Pipelining (RFC 2449), for a server that lists PIPELINING among its
  // capabilities: requests are queued and go out together, in one send, as
  // soon as an answer needs bytes that have not come yet; their answers are
  // read in order. Without queued requests every operation above is one
  // request and its answer.
  enum class Request { kList, kRetr, kTop, kDele, kUidl };
  // Asks CAPA; `pipelining` is true when the answer lists PIPELINING.
  // False when the server refuses CAPA or the exchange broke down.
  bool Capabilities(bool& pipelining);
  // Asks STAT; `count` gets the number of messages in the mailbox. False
  // when refused, broken, or the answer holds no count.
  bool Stat(int32_t& count);
  bool Queue(Request request, int32_t message);
  // Reads the answer to the oldest queued request that has not been
  // answered: a single-line one (LIST, DELE), `status` getting its status
  // line, or a multi-line one (RETR, TOP), `body` getting the body when it
  // is positive. True when it is positive and complete.
  bool ReadStatusAnswer(CText& status);
  bool ReadBodyAnswer(CText& body);
  // The answer to UIDL n, as Uidl reads it.
  bool ReadUidAnswer(CText& uid);
  // Begins a multi-line answer (RETR) to be handed out through NextPart in
  // parts of at most `partSize` bytes; true when it is positive.
  bool ReadPartsAnswer(size_t partSize);
  // Requests sent or queued whose answers have not been read.
  int Outstanding() const { return m_outstanding; }

  bool Connected() const { return m_transport != nullptr; }
  // "host:port: what failed", for the last failed Open or Login; empty
  // after one that succeeded.
  const CText& FailureReason() const { return m_failure; }
  // True once an exchange of the current conversation has broken down.
  bool Broken() const { return m_broken; }
  // The forms of the last Login's secret, which a text from the server must
  // not show (ShownServerText).
  const CSecretForms& Secrets() const { return m_secrets; }

 private:
  // The TLS handshake on the open connection; closes it on failure.
  bool StartTls(const Pop3Endpoint& server);
  // SASL: AUTH with the endpoint's mechanism, the base64 response on a line
  // of its own after the server's "+", and a server's error challenge
  // answered as the mechanism wants before its final answer.
  bool Authenticate(const Pop3Endpoint& server, const CText& user, const CText& secret);
  // Sends `line` (a SASL line: never named in a reason by its content) and
  // reads one line; false with the reason set when none came. A close and a
  // reset give the same reason.
  bool SaslStep(const std::string& line, const char* what, CReplyReader& reader);
  bool SendUser(const CText& user);
  bool SendPass(const CText& password);
  // Queues one request line.
  bool QueueLine(const char* line, int length);
  // Sends the queued lines whole, in one send where the system takes them
  // all; false when they could not be sent.
  bool SendQueued();
  // A single-line exchange: send, then read the answer.
  bool Exchange(const char* line, int length, CText& answer);
  // Receives and feeds until the reader has its answer; false when the
  // connection closes, fails or stays silent past the idle limit first.
  bool ReadReply(CReplyReader& reader);
  // One step of the login: sends `line` (none for the greeting) and reads a
  // single-line answer. On failure the reason names the step as `what`.
  bool LoginStep(const char* line, int length, const char* what);
  // Sends `line` when given and reads one single-line answer into `reader`;
  // false with the reason set when it could not be sent or no complete
  // answer came.
  bool SendAndRead(const char* line, int length, const char* what, CReplyReader& reader);
  // Sets the failure reason: where, `what`, and the server's line if given.
  void Fail(const char* what, const CText* serverLine = nullptr);
  // Feeds the reader the bytes held; when there are none, sends the queued
  // lines and receives once. False (and the session broken) when the
  // connection closes, fails or stays silent past the idle limit.
  bool FeedReader(CReplyReader& reader);
  // Ends the read of an answer that is no longer kNeedMore: true when it is
  // complete; a status line over the bound breaks the session.
  bool EndAnswer(const CReplyReader& reader);
  // Ends the answer being handed out in parts once it is complete.
  bool SettleParts();
  // Marks the session broken and closes the connection.
  void Break();

  CTcpSocket* m_transport = nullptr;
  bool m_broken = false;
  // Request lines not sent yet, and requests whose answers are still due.
  CText m_queued;
  int m_outstanding = 0;
  // The receive buffer, made with the connection. Bytes that came after the
  // end of an answer are the start of the next one while requests are
  // outstanding; otherwise nobody asked for them, and they are dropped.
  std::unique_ptr<char[]> m_input;
  size_t m_inputStart = 0;
  size_t m_inputEnd = 0;
  CText m_where;    // "host:port"
  CText m_failure;
  CSecretForms m_secrets;
  // The last send or receive: whether the wait limit ran out, and the
  // receive's result (0 closed, -1 failed or timed out). Kept here since a
  // failure breaks the session and the transport goes with it.
  bool m_lastTimedOut = false;
  int m_lastReceive = 1;
  size_t m_bodyLimit;
  uint32_t m_idleLimitMs;
  uint64_t m_lastBodyLength = 0;
  // The answer being handed out in parts, and whether its end is still to
  // be read.
  CReplyReader m_parts;
  bool m_partsDue = false;
};

#endif
