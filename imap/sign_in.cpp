#include "imap/sign_in.h"

#include "imap/mailbox_name.h"
#include "wire/breakdown.h"
#include "wire/sasl.h"

namespace {

using Kind = CImapEvent::Kind;

// How much of a server's answer a reason quotes.
constexpr size_t kMostOfServerLine = 400;
// A literal of at most this many bytes may go without waiting where the
// server names LITERAL- (RFC 7888).
constexpr size_t kMostLiteralMinus = 4096;

// Whether bytes may stand as an atom or a quoted string of a LOGIN line.
// A quote, a backslash or a byte outside 0x20 to 0x7E goes in a literal:
// servers that mishandle escapes within a quoted string take it whole.
bool Plain(const std::string& bytes) {
  for (const char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

CImapSignIn::CImapSignIn(CImapSession& session, CImapCapabilities& capabilities,
                         const Endpoint& server, const CText& user, const CText& secret)
    : m_session(session),
      m_capabilities(capabilities),
      m_server(server),
      m_user(user),
      m_secret(secret) {
  m_secrets.Add(secret.Data());
  m_secrets.Add(sasl::Base64Encode(secret.Data()));
}

bool CImapSignIn::Run() {
  m_capabilities.Forget();
  if (!Greeting()) return false;
  if (m_server.security == Security::kStartTls) {
    // A server that signs in before STARTTLS would have the call go on in
    // clear text, which the server form rules out.
    if (m_preauth) return Fail("the greeting signed in before STARTTLS (PREAUTH)");
    if (!StartTls()) return false;
  }
  if (m_preauth) return true;
  if (!m_capabilities.Known() && !AskCapabilities()) return false;
  return m_server.auth == Auth::kUser ? Login() : Authenticate();
}

bool CImapSignIn::Greeting() {
  CImapEvent event;
  if (!m_session.Next(event)) return Broke("the greeting");
  if (event.kind != Kind::kUntagged || !m_session.Next(event) || event.kind != Kind::kStatus) {
    if (m_session.Broken()) return Broke("the greeting");
    return Fail("the greeting is not IMAP");
  }
  CImapStatus status;
  status.word = event.text;
  if (!ReadStatusRest(m_session, event, status, &m_capabilities)) return Broke("the greeting");
  if (status.word == "PREAUTH") {
    m_preauth = true;
    return true;
  }
  if (!status.Ok()) return Fail("the greeting is negative", &status);
  return true;
}

bool CImapSignIn::StartTls() {
  const uint32_t tag = m_session.Command("STARTTLS");
  // Whatever the server says to STARTTLS but OK ends the sign-in: the user
  // name and the secret never go out in clear text.
  if (!Completed(tag, "STARTTLS")) return false;
  if (!m_session.StartTls(m_server)) {
    return Fail(m_session.ConnectFailure().empty() ? "the TLS handshake failed"
                                                    : m_session.ConnectFailure());
  }
  // What the server said before TLS counts for nothing after it.
  m_capabilities.Forget();
  return AskCapabilities();
}

bool CImapSignIn::AskCapabilities() {
  const uint32_t tag = m_session.Command("CAPABILITY");
  return Completed(tag, "CAPABILITY");
}

bool CImapSignIn::Login() {
  if (m_capabilities.Has("LOGINDISABLED")) {
    return Fail(
        "the server takes no LOGIN on this connection (LOGINDISABLED): sign in over TLS, with "
        "imaps:// or imap+starttls://");
  }
  const uint32_t tag = m_session.NewTag();
  if (!SendCommand(tag, "LOGIN", m_user.Data(), m_secret.Data())) return false;
  // The capabilities of the tagged OK, where it names them, are those of the
  // signed-in state.
  m_capabilities.Forget();
  return Completed(tag, "LOGIN");
}

bool CImapSignIn::SendCommand(uint32_t tag, const std::string& verb, const std::string& first,
                              const std::string& second) {
  std::string line = CImapSession::TagOf(tag) + " " + verb;
  const bool nonSynchronizing = m_capabilities.Has("LITERAL+");
  const bool minus = m_capabilities.Has("LITERAL-");
  for (const std::string* bytes : {&first, &second}) {
    imap::CImapArgument argument;
    if (Plain(*bytes) && imap::WriteAstring(*bytes, argument) &&
        argument.form != imap::CImapArgument::Form::kLiteral) {
      line += " " + argument.text;
      continue;
    }
    if (bytes->find('\0') != std::string::npos) return Fail(verb + " cannot carry a NUL byte");
    const bool waits = !nonSynchronizing && !(minus && bytes->size() <= kMostLiteralMinus);
    line += " {" + std::to_string(bytes->size()) + (waits ? "}" : "+}") + "\r\n";
    if (waits) {
      m_session.Queue(line);
      line.clear();
      // The server's "+" says it takes the literal; a tagged answer instead
      // refuses the command.
      CImapEvent event;
      for (;;) {
        if (!m_session.Next(event)) return Broke(verb);
        if (event.kind == Kind::kContinuation) {
          if (!m_session.SkipResponse(event)) return Broke(verb);
          break;
        }
        if (event.kind == Kind::kTagged) {
          const bool ours = CImapSession::IsTag(event, tag);
          CImapStatus status;
          if (!m_session.Next(event)) return Broke(verb);
          status.word = event.text;
          if (event.kind != Kind::kStatus || !ReadStatusRest(m_session, event, status)) {
            return m_session.Broken() ? Broke(verb) : Fail(verb + " is out of step");
          }
          if (ours) return Fail(verb + " refused", &status);
          continue;
        }
        if (event.kind == Kind::kUntagged) {
          if (!SkipUntagged(m_session, event, &m_capabilities)) return Broke(verb);
          continue;
        }
        if (!m_session.SkipResponse(event)) return Broke(verb);
      }
    }
    line += *bytes;
  }
  line += "\r\n";
  m_session.Queue(line);
  return true;
}

bool CImapSignIn::Authenticate() {
  const std::string mechanism = sasl::MechanismName(m_server.auth);
  const std::string what = "AUTHENTICATE " + mechanism;
  const std::string encoded = sasl::Base64Encode(sasl::InitialResponse(
      m_server.auth, m_user.Data(), m_secret.Data(), m_server.host.Data(), m_server.port));
  m_secrets.Add(encoded);
  const std::string response = "the " + mechanism + " response (" +
                               std::to_string(encoded.size()) + " bytes)";
  const uint32_t tag = m_session.NewTag();
  std::string line = CImapSession::TagOf(tag) + " " + what;
  // The initial response on the command line saves a round trip, where the
  // server takes it and the line stays within what the client sends.
  const bool initial = m_capabilities.Has("SASL-IR") &&
                       line.size() + 1 + encoded.size() + 2 <= CImapSession::kMostLine;
  if (initial) line += " " + encoded;
  m_session.Queue(line + "\r\n");
  m_capabilities.Forget();
  enum class Step { kAwaitingContinuation, kResponseSent, kErrorSent } step =
      initial ? Step::kResponseSent : Step::kAwaitingContinuation;
  CText challenge;
  CImapEvent event;
  for (;;) {
    if (!m_session.Next(event)) return Broke(step == Step::kAwaitingContinuation ? what : response);
    if (event.kind == Kind::kUntagged) {
      if (!SkipUntagged(m_session, event, &m_capabilities)) return Broke(what);
      continue;
    }
    if (event.kind == Kind::kContinuation) {
      std::string data;
      while (event.kind != Kind::kLineEnd) {
        if (!m_session.Next(event)) return Broke(what);
        if (event.kind == Kind::kText) data = event.text;
      }
      if (step == Step::kAwaitingContinuation) {
        m_session.Queue(encoded + "\r\n");
        step = Step::kResponseSent;
      } else if (step == Step::kResponseSent) {
        // An error challenge: the server says why and waits for the client
        // to end the exchange before it sends its final answer.
        challenge = sasl::ShownChallenge(data, m_secrets);
        m_session.Queue(sasl::Base64Encode(sasl::ErrorResponse(m_server.auth)) + "\r\n");
        step = Step::kErrorSent;
      } else {
        // A challenge after the error response: the exchange is cancelled.
        m_session.Queue("*\r\n");
      }
      continue;
    }
    if (event.kind == Kind::kTagged) {
      const bool ours = CImapSession::IsTag(event, tag);
      if (!m_session.Next(event)) return Broke(what);
      CImapStatus status;
      status.word = event.text;
      if (event.kind != Kind::kStatus ||
          !ReadStatusRest(m_session, event, status, &m_capabilities)) {
        return m_session.Broken() ? Broke(what) : Fail(what + " is out of step");
      }
      if (!ours) continue;
      if (status.Ok()) return true;
      if (step == Step::kAwaitingContinuation) return Fail(what + " refused", &status);
      std::string reason = mechanism + " refused";
      if (!challenge.Empty()) reason += std::string(": ") + challenge.Data();
      return Fail(reason, &status);
    }
    if (!m_session.SkipResponse(event)) return Broke(what);
  }
}

bool CImapSignIn::Completed(uint32_t tag, const std::string& what) {
  CImapStatus status;
  if (!ReadTagged(m_session, tag, status, &m_capabilities)) {
    return m_session.Broken() ? Broke(what) : Fail(what + " is out of step");
  }
  if (!status.Ok()) return Fail(what + " refused", &status);
  return true;
}

bool CImapSignIn::Fail(const std::string& what, const CImapStatus* status) {
  m_reason = what;
  if (status != nullptr) {
    const std::string answer = status->Shown();
    const CText shown = ShownServerText(answer.data(), answer.size(), m_secrets, kMostOfServerLine);
    m_reason += ": ";
    m_reason.append(shown.Data(), shown.Length());
  }
  return false;
}

bool CImapSignIn::Broke(const std::string& what) {
  const bool greeting = what == "the greeting";
  if (m_session.GetBreakdown() == Breakdown::kNotImap) {
    return Fail("the answer to " + what + " is not IMAP (" + m_session.ProtocolError() + ")");
  }
  return Fail(BreakdownReason(m_session.GetBreakdown(), what, greeting, m_session.IdleLimitMs()));
}
