// Signing in on an IMAP connection: the greeting (OK, PREAUTH or BYE, with
// the capabilities where it names them), STARTTLS where the server form
// asks for it, then LOGIN or AUTHENTICATE with PLAIN, XOAUTH2 or
// OAUTHBEARER (RFC 9051, RFC 7628, RFC 4959's initial response where the
// server takes one). It reads and sends through the session; when it
// fails, Reason says what failed in one line, with the server's answer
// where there was one, made fit to show: never the secret.
#ifndef MAILQUARRY_IMAP_SIGN_IN_H
#define MAILQUARRY_IMAP_SIGN_IN_H

#include <string>

#include "imap/imap_session.h"
#include "imap/responses.h"
#include "platform/text.h"
#include "wire/endpoint.h"
#include "wire/shown_text.h"

class CImapSignIn {
 public:
  // Everything given must outlive the sign-in. `capabilities` gets what the
  // server names on the way; after the sign-in it holds those of the
  // tagged OK's [CAPABILITY] code, or is unknown.
  CImapSignIn(CImapSession& session, CImapCapabilities& capabilities, const Endpoint& server,
              const CText& user, const CText& secret);

  // Reads the greeting, makes TLS where asked and signs in; true once
  // signed in (a PREAUTH greeting is signed in already).
  bool Run();
  // What failed, without the server's address.
  const std::string& Reason() const { return m_reason; }
  const CSecretForms& Secrets() const { return m_secrets; }

 private:
  bool Greeting();
  bool StartTls();
  bool AskCapabilities();
  bool Login();
  bool Authenticate();
  // Sends a command whose arguments may be literals: the pieces go out in
  // turn, and a synchronizing literal waits for the server's "+". False
  // (with the reason) when the server refused the command before its end.
  bool SendCommand(uint32_t tag, const std::string& verb,
                   const std::string& first, const std::string& second);
  // The tagged answer to `tag`: true when OK; otherwise the reason says
  // that `what` was refused, quoting the server.
  bool Completed(uint32_t tag, const std::string& what);
  bool Fail(const std::string& what, const CImapStatus* status = nullptr);
  // The reason for a session that broke while waiting for `what`.
  bool Broke(const std::string& what);

  CImapSession& m_session;
  CImapCapabilities& m_capabilities;
  const Endpoint& m_server;
  const CText& m_user;
  const CText& m_secret;
  CSecretForms m_secrets;
  std::string m_reason;
  bool m_preauth = false;
};

#endif
