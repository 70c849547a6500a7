// The client side of one POP3 conversation over one TCP connection. Every
// operation answers true or false; the session produces no message text.
#ifndef MAILQUARRY_POP3_POP3_SESSION_H
#define MAILQUARRY_POP3_POP3_SESSION_H

#include <cstddef>
#include <cstdint>

#include "platform/text.h"
#include "pop3/reply_reader.h"

class CTcpSocket;

class CPop3Session {
 public:
  static constexpr int kPort = 110;
  // The most bytes asked of one receive.
  static constexpr int kReceiveSize = 512;
  // No data for longer than this ends a read (and bounds connecting).
  static constexpr uint32_t kIdleLimitMs = 20000;
  // The longest unique id a server may give (RFC 1939).
  static constexpr size_t kMaxUid = 70;

  // `bodyLimit`: how many bytes of a message or header block the caller can
  // use; the rest is read and dropped.
  explicit CPop3Session(size_t bodyLimit = CReplyReader::kKeepWholeBody,
                        uint32_t idleLimitMs = kIdleLimitMs);
  ~CPop3Session();
  CPop3Session(const CPop3Session&) = delete;
  CPop3Session& operator=(const CPop3Session&) = delete;

  bool Open(const CText& server);
  void Close();
  bool Login(const CText& server, const CText& user, const CText& password);
  // The status line of the answer to LIST n, with its CR LF.
  bool List(CText& text, int32_t message);
  // The message, without the CR LF that ends its last line.
  bool Retr(CText& text, int32_t message);
  // The header lines of the message (TOP n 0).
  bool Top(CText& text, int32_t message);
  bool Dele(int32_t message);
  bool Quit();
  // The unique id from the answer to UIDL n ("+OK n id"); false when the
  // answer is negative or holds no id.
  bool Uidl(CText& uid, int32_t message);

  // A multi-line answer handed out in parts as it arrives, so that it is
  // never held whole: RetrParts sends RETR n, UidlParts the multi-line UIDL,
  // and each is true when the answer is positive; NextPart then gives the
  // next at most `partSize` bytes of the body (the message as Retr gives
  // it), with `last` on its final part. NextPart is false when there is no
  // part to come: the last was given, or the answer broke off (the
  // connection closed, failed or stayed silent past the idle limit).
  bool RetrParts(int32_t message, size_t partSize);
  bool UidlParts(size_t partSize);
  bool NextPart(CText& part, bool& last);
  // Reads the rest of an answer begun by RetrParts and drops it, so that
  // the conversation can go on; false when it broke off.
  bool SkipParts();

  // The length of the whole body of the last Retr or Top, kept or not.
  uint64_t LastBodyLength() const { return m_lastBodyLength; }

  bool Connected() const { return m_transport != nullptr; }

 private:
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
  bool StartParts(const char* line, int length, size_t partSize);
  // One receive fed to the reader; false when nothing came.
  bool ReceiveInto(CReplyReader& reader);

  CTcpSocket* m_transport = nullptr;
  size_t m_bodyLimit;
  uint32_t m_idleLimitMs;
  uint64_t m_lastBodyLength = 0;
  // The answer being handed out in parts.
  CReplyReader m_parts;
};

#endif
