// Where a session connects and how: the server parameter read into the
// protocol, host, port, security, folder and options. Parsing only; no
// sockets.
#ifndef MAILQUARRY_WIRE_ENDPOINT_H
#define MAILQUARRY_WIRE_ENDPOINT_H

#include <cstdint>
#include <string>

#include "platform/sha256.h"
#include "platform/text.h"

enum class Protocol {
  kPop3,
  kImap
};

enum class Security {
  kNone,         // clear text
  kImplicitTls,  // TLS from the first byte
  kStartTls      // STLS (STARTTLS) right after the greeting; never clear text after a
                 // refusal
};

// How the session signs in once the connection is ready.
enum class Auth {
  kUser,        // USER and PASS (IMAP: LOGIN)
  kPlain,       // SASL PLAIN with the password
  kXoauth2,     // SASL XOAUTH2 with an OAuth2 access token
  kOauthBearer  // SASL OAUTHBEARER with an OAuth2 access token
};

struct Endpoint {
  static constexpr int kPlainPort = 110;
  static constexpr int kTlsPort = 995;
  static constexpr int kImapPort = 143;
  static constexpr int kImapTlsPort = 993;

  Protocol protocol = Protocol::kPop3;
  CText host;
  int port = kPlainPort;
  Security security = Security::kNone;
  // With a fingerprint, the server's certificate is accepted exactly when
  // the SHA-256 digest of its DER form equals it.
  bool pinned = false;
  unsigned char sha256[platform::kSha256Size] = {};
  Auth auth = Auth::kUser;
  bool authGiven = false;
  // The call's time budget in seconds (option timeout=), 0 when none was
  // given.
  uint32_t timeoutSeconds = 0;
  // A guarded deletion (option uid=): the unique id that the message to be
  // deleted must have.
  bool guarded = false;
  CText uid;
  // IMAP: the folder as UTF-8 bytes, as the server spells it (its
  // hierarchy delimiter included); "INBOX" for none.
  std::string folder = "INBOX";
};

// "host:port", as reasons name the server.
CText HostAndPort(const Endpoint& server);

// Reads a server text into `endpoint`. The forms:
//   host                          no colon at all: the text is the host, as it is
//   host:port                     clear text
//   pop3://host[:port]            clear text, port 110
//   pop3s://host[:port]           implicit TLS, port 995
//   pop3+starttls://host[:port]   STLS, port 110
//   imap://host[:port][/folder]           clear text, port 143
//   imaps://host[:port][/folder]          implicit TLS, port 993
//   imap+starttls://host[:port][/folder]  STARTTLS, port 143
// Schemes in any case; port 1 to 65535 in decimal; a POP3 form takes an
// optional '/' after the authority; an IMAP form the folder after it, up to
// '?': its bytes above 0x7F are converted from the process's code page to
// UTF-8, then %XX is that byte (in either case), and the bytes must then
// be UTF-8; none, or "INBOX" in any case, is INBOX. Options after '?' as
// name=value joined by '&', each at most once, names in any case:
//   sha256   a TLS form's certificate fingerprint: 64 hex digits, colons
//            allowed
//   auth     user (the default), plain, xoauth2 or oauthbearer, in any case
//   timeout  the call's time budget: 1 to 86400 seconds, in decimal digits
//   uid      POP3: the unique id that DEL n checks before it deletes
//            message n: percent-decoded (%XX, in either case; '&' is %26,
//            '%' is %25), then 1 to 70 bytes from 0x21 to 0x7E
// In a TLS form, a host that is an IPv4 address must be four decimal
// numbers without leading zeros (192.168.1.10, not 192.168.001.010, 127.1
// or 0x7f.0.0.1); a clear-text form takes whatever inet_addr reads.
// Why a server text was refused, where there is more to tell than that it
// fits no form: an option's value that users write by hand.
enum class EndpointProblem {
  kNone,
  kUidValue,      // uid= is not a unique id once percent-decoded
  kUidOnImap,     // uid= is for POP3, whose messages are numbered
  kFolderEncoding  // the folder is not UTF-8 once percent-decoded
};

// False for any other text that holds a colon; `endpoint` is then
// unspecified, and `why`, when given, says why where it can.
bool ParseEndpoint(const char* text, Endpoint& endpoint, EndpointProblem* why = nullptr);

#endif
