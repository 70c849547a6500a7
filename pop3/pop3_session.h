// The client side of one POP3 conversation over one TCP connection. Every
// operation answers true or false. When opening or logging in fails, the
// session keeps one line that says where and why (FailureReason); it never
// holds the password.
#ifndef MAILQUARRY_POP3_POP3_SESSION_H
#define MAILQUARRY_POP3_POP3_SESSION_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text.h"
#include "pop3/endpoint.h"
#include "pop3/reply_reader.h"

class CTcpSocket;

class CPop3Session {
 public:
  // The most bytes asked of one receive.
  static constexpr int kReceiveSize = 512;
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

  bool Connected() const { return m_transport != nullptr; }
  // "host:port: what failed", for the last failed Open or Login; empty
  // after one that succeeded.
  const CText& FailureReason() const { return m_failure; }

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
  // Sends one command line whole; false when it could not be sent.
  bool SendCommand(const char* line, int length);
  // One single-line answer; `text` gets its status line.
  bool ReadResponse(CText& text);
  // A single-line exchange: send, then read the answer.
  bool Exchange(const char* line, int length, CText& answer);
  // A multi-line exchange: `text` gets the body when the answer is positive
  // and complete, and is left as it was otherwise.
  bool ExchangeMultiline(const char* line, int length, CText& text);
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

  CTcpSocket* m_transport = nullptr;
  CText m_where;    // "host:port"
  CText m_failure;
  // The result of the last receive: 0 closed, -1 failed or timed out.
  int m_lastReceive = 1;
  size_t m_bodyLimit;
  uint32_t m_idleLimitMs;
};

#endif
