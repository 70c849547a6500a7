// Signing in on a POP3 connection, as a step function in the manner of a
// SASL engine: the server's line goes in, the client's next line (or the
// end of the sign-in) comes out. The greeting, STLS (RFC 2595), USER and
// PASS, and AUTH with PLAIN, XOAUTH2 or OAUTHBEARER (RFC 5034). It never
// touches a socket: the session sends, reads and makes the TLS handshake.
//
// When the sign-in fails, Reason says what failed in one line, with the
// server's answer where there was one, made fit to show: never the secret,
// in any form the server may have quoted it back.
#ifndef MAILQUARRY_POP3_SIGN_IN_H
#define MAILQUARRY_POP3_SIGN_IN_H

#include <cstdint>
#include <string>

#include "platform/text.h"
#include "wire/breakdown.h"
#include "wire/endpoint.h"
#include "wire/shown_text.h"

class CSignIn {
 public:
  enum class Next {
    kSend,      // send Line() and pass the answer on (Answer or NoAnswer)
    kStartTls,  // make the TLS handshake on the connection, then TlsStarted
    kSignedIn,
    kFailed     // Reason() says why
  };

  // The three texts must outlive the sign-in. `idleLimitMs` is the wait
  // that a reason for a silent server names.
  CSignIn(const Endpoint& server, const CText& user, const CText& secret,
          uint32_t idleLimitMs);

  // The complete answer to what was sent last (first: the greeting), and
  // whether it is positive.
  Next Answer(const CText& status, bool positive);
  // No complete answer came, or the line could not be sent.
  Next NoAnswer(Breakdown breakdown);
  Next TlsStarted();

  // The line to send, with its CR LF.
  const CText& Line() const { return m_line; }
  // What failed, without the server's address.
  const std::string& Reason() const { return m_reason; }
  // The forms of the secret that a text from the server must not show.
  const CSecretForms& Secrets() const { return m_secrets; }

 private:
  enum class Step { kGreeting, kStls, kUser, kPass, kAuth, kResponse, kErrorResponse };

  Next Send(Step step, const std::string& line, const std::string& what);
  Next Authenticate();
  Next Fail(const std::string& what, const CText* serverLine = nullptr);

  const Endpoint& m_server;
  const CText& m_user;
  const CText& m_secret;
  uint32_t m_idleLimitMs;
  Step m_step = Step::kGreeting;
  CText m_line;
  // The step as a reason names it: "USER", "AUTH PLAIN", ...
  std::string m_what = "the greeting";
  // What a SASL error challenge said, for the reason after the final answer.
  CText m_challenge;
  CSecretForms m_secrets;
  std::string m_reason;
};

#endif
