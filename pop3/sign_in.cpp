#include "pop3/sign_in.h"

#include "wire/sasl.h"

namespace {

// A SASL continuation: "+" alone or "+ " and data, unlike "+OK".
bool IsContinuation(const CText& status) {
  const char* bytes = status.Data();
  return bytes[0] == '+' && (bytes[1] == ' ' || bytes[1] == '\r' || bytes[1] == '\n');
}

// The data of a continuation line: after "+" and one blank, without CR LF.
std::string ContinuationData(const CText& status) {
  size_t start = status.Length() > 1 && status.Data()[1] == ' ' ? 2 : 1;
  size_t end = status.Length();
  while (end > start && (status.Data()[end - 1] == '\r' || status.Data()[end - 1] == '\n')) --end;
  return std::string(status.Data() + start, end - start);
}

}  // namespace

CSignIn::CSignIn(const Endpoint& server, const CText& user, const CText& secret,
                 uint32_t idleLimitMs)
    : m_server(server), m_user(user), m_secret(secret), m_idleLimitMs(idleLimitMs) {
  // What the server may quote back of the secret; the SASL response is
  // added when it is made.
  m_secrets.Add(secret.Data());
  m_secrets.Add(sasl::Base64Encode(secret.Data()));
}

CSignIn::Next CSignIn::Answer(const CText& status, bool positive) {
  const char* mechanism = sasl::MechanismName(m_server.auth);
  switch (m_step) {
    case Step::kGreeting:
      if (!positive) return Fail("the greeting is negative", &status);
      // Whatever the server says to STLS but "+OK" ends the sign-in: the
      // user name and the secret never go out in clear text.
      if (m_server.security == Security::kStartTls) return Send(Step::kStls, "STLS", "STLS");
      return Authenticate();
    case Step::kStls:
      if (!positive) return Fail("STLS refused", &status);
      return Next::kStartTls;
    case Step::kUser:
      if (!positive) return Fail("USER refused", &status);
      return Send(Step::kPass, std::string("PASS ") + m_secret.Data(), "PASS");
    case Step::kPass:
      if (!positive) return Fail("PASS refused", &status);
      return Next::kSignedIn;
    case Step::kAuth: {
      if (!IsContinuation(status)) return Fail(m_what + " refused", &status);
      // The response goes on a line of its own, never on the AUTH line: the
      // form every server takes, and the only one some take.
      const std::string encoded = sasl::Base64Encode(sasl::InitialResponse(
          m_server.auth, m_user.Data(), m_secret.Data(), m_server.host.Data(), m_server.port));
      m_secrets.Add(encoded);
      // Named by its mechanism and size only: the line holds the secret.
      return Send(Step::kResponse, encoded,
                  std::string("the ") + mechanism + " response (a line of " +
                      std::to_string(encoded.size() + 2) + " bytes)");
    }
    case Step::kResponse:
      if (!IsContinuation(status)) {
        if (positive) return Next::kSignedIn;
        return Fail(std::string(mechanism) + " refused", &status);
      }
      // An error challenge: the server says why and waits for the client to
      // end the exchange before it sends its final answer.
      m_challenge = sasl::ShownChallenge(ContinuationData(status), m_secrets);
      return Send(Step::kErrorResponse, sasl::Base64Encode(sasl::ErrorResponse(m_server.auth)),
                  std::string("the ") + mechanism + " error response");
    case Step::kErrorResponse: {
      if (!IsContinuation(status) && positive) return Next::kSignedIn;
      std::string reason = std::string(mechanism) + " refused";
      if (!m_challenge.Empty()) reason += std::string(": ") + m_challenge.Data();
      return Fail(reason, &status);
    }
  }
  return Fail("the sign-in is out of step");
}

CSignIn::Next CSignIn::NoAnswer(Breakdown breakdown) {
  const bool greeting = m_step == Step::kGreeting;
  // A server drops a SASL line longer than it takes, or ends a failed
  // exchange, without a word; whether that shows as a close or as a reset
  // depends on timing and the platform, so both get one reason.
  if ((m_step == Step::kResponse || m_step == Step::kErrorResponse) &&
      breakdown != Breakdown::kLineTooLong && breakdown != Breakdown::kSilent &&
      breakdown != Breakdown::kNotSentInTime && breakdown != Breakdown::kStopped) {
    return Fail("the connection ended without an answer to " + m_what);
  }
  return Fail(BreakdownReason(breakdown, m_what, greeting, m_idleLimitMs));
}

CSignIn::Next CSignIn::TlsStarted() { return Authenticate(); }

CSignIn::Next CSignIn::Authenticate() {
  if (m_server.auth == Auth::kUser) {
    return Send(Step::kUser, std::string("USER ") + m_user.Data(), "USER");
  }
  const std::string auth = std::string("AUTH ") + sasl::MechanismName(m_server.auth);
  return Send(Step::kAuth, auth, auth);
}

CSignIn::Next CSignIn::Send(Step step, const std::string& line, const std::string& what) {
  m_step = step;
  m_what = what;
  // Built to the line's length: a user name or secret of any length goes
  // out whole.
  m_line.Assign(line.data(), line.size());
  m_line.Append("\r\n", 2);
  return Next::kSend;
}

CSignIn::Next CSignIn::Fail(const std::string& what, const CText* serverLine) {
  // One line: the server's answer, made fit to show, and only up to a
  // length that keeps the message readable.
  constexpr size_t kMostOfServerLine = 400;
  m_reason = what;
  if (serverLine != nullptr) {
    const CText shown =
        ShownServerText(serverLine->Data(), serverLine->Length(), m_secrets, kMostOfServerLine);
    m_reason += ": ";
    m_reason.append(shown.Data(), shown.Length());
  }
  return Next::kFailed;
}
