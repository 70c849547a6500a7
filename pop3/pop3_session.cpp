#include "pop3/pop3_session.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "pop3/sasl.h"
#include "pop3/shown_text.h"
#include "pop3/tcp_socket.h"
#include "pop3/unique_id.h"

namespace {

// "WORD argument\r\n", built to the argument's length: a user name or
// password of any length goes out whole.
CText CommandLine(const char* word, const CText& argument) {
  CText line(word);
  line.Append(" ", 1);
  line.Append(argument.Data(), argument.Length());
  line.Append("\r\n", 2);
  return line;
}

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

// What a server's error challenge says, for the reason: decoded when it is
// base64, as it came otherwise (the secret hidden and control bytes shown
// as '?' either way), and cut to a length that keeps the message readable.
CText ReadableChallenge(const std::string& data, const CSecretForms& secrets) {
  constexpr size_t kMost = 300;
  std::string text;
  if (!sasl::Base64Decode(data.data(), data.size(), text)) text = data;
  return ShownServerText(text.data(), text.size(), secrets, kMost);
}

}  // namespace

CPop3Session::CPop3Session(size_t bodyLimit, uint32_t idleLimitMs)
    : m_bodyLimit(bodyLimit),
      m_idleLimitMs(idleLimitMs),
      m_parts(CReplyReader::Kind::kSingleLine, 0) {}

CPop3Session::~CPop3Session() { Close(); }

bool CPop3Session::Open(const CText& server) {
  Pop3Endpoint endpoint;
  if (!ParseEndpoint(server.Data(), endpoint)) {
    m_where = server;
    Fail("not a valid server address");
    return false;
  }
  return Open(endpoint);
}

bool CPop3Session::Login(const CText& server, const CText& user, const CText& password) {
  Pop3Endpoint endpoint;
  if (!ParseEndpoint(server.Data(), endpoint)) {
    m_where = server;
    Fail("not a valid server address");
    return false;
  }
  return Login(endpoint, user, password);
}

bool CPop3Session::Open(const Pop3Endpoint& server) {
  Close();
  m_broken = false;
  m_lastTimedOut = false;
  m_lastReceive = 1;
  m_failure.Clear();
  char port[16];
  const int portLength = std::snprintf(port, sizeof port, ":%d", server.port);
  m_where = server.host;
  m_where.Append(port, static_cast<size_t>(portLength));
  try {
    if (m_input == nullptr) m_input.reset(new char[kReceiveSize]);
    m_transport = new CTcpSocket(server.host.Data(), server.port, m_idleLimitMs);
  } catch (const CSocketException& failure) {
    m_transport = nullptr;
    Fail(failure.Text());
    return false;
  } catch (...) {
    m_transport = nullptr;
    Fail("the connection could not be made");
    return false;
  }
  if (server.security == Security::kImplicitTls) return StartTls(server);
  return true;
}

bool CPop3Session::StartTls(const Pop3Endpoint& server) {
  try {
    m_transport->StartTls(server.host.Data(), server.pinned ? server.sha256 : nullptr);
  } catch (const CSocketException& failure) {
    Fail(failure.Text());
    Close();
    return false;
  } catch (...) {
    Fail("the TLS handshake could not be made");
    Close();
    return false;
  }
  return true;
}

void CPop3Session::Close() {
  delete m_transport;
  m_transport = nullptr;
  m_queued.Clear();
  m_outstanding = 0;
  m_inputStart = m_inputEnd = 0;
  m_partsDue = false;
}

void CPop3Session::Break() {
  m_broken = true;
  Close();
}

bool CPop3Session::Login(const Pop3Endpoint& server, const CText& user, const CText& password) {
  // What the server may quote back of the secret; the SASL response is added
  // when it is made.
  m_secrets.Clear();
  m_secrets.Add(password.Data());
  m_secrets.Add(sasl::Base64Encode(password.Data()));
  if (!Open(server)) return false;
  if (!LoginStep(nullptr, 0, "the greeting")) return false;
  if (server.security == Security::kStartTls) {
    // Whatever the server says but "+OK" ends the login: the user name and
    // password never go out in clear text.
    static const char kStls[] = "STLS\r\n";
    if (!LoginStep(kStls, sizeof kStls - 1, "STLS")) return false;
    if (!StartTls(server)) return false;
  }
  if (server.auth != Auth::kUser) return Authenticate(server, user, password);
  if (!SendUser(user)) return false;
  return SendPass(password);
}

bool CPop3Session::Authenticate(const Pop3Endpoint& server, const CText& user,
                                const CText& secret) {
  const char* mechanism = sasl::MechanismName(server.auth);
  char what[96];
  std::snprintf(what, sizeof what, "AUTH %s", mechanism);
  CReplyReader offer(CReplyReader::Kind::kSingleLine, 0);
  const std::string authLine = std::string(what) + "\r\n";
  if (!SendAndRead(authLine.data(), static_cast<int>(authLine.size()), what, offer)) return false;
  if (!IsContinuation(offer.StatusLine())) {
    Fail((std::string(what) + " refused").c_str(), &offer.StatusLine());
    return false;
  }

  // The response goes on a line of its own, never on the AUTH line: the form
  // every server takes, and the only one some take.
  const std::string encoded = sasl::Base64Encode(sasl::InitialResponse(
      server.auth, user.Data(), secret.Data(), server.host.Data(), server.port));
  m_secrets.Add(encoded);
  const std::string response = encoded + "\r\n";
  // Named by its mechanism and size only: the line holds the secret.
  std::snprintf(what, sizeof what, "the %s response (a line of %u bytes)", mechanism,
                static_cast<unsigned>(response.size()));
  CReplyReader answer(CReplyReader::Kind::kSingleLine, 0);
  if (!SaslStep(response, what, answer)) return false;
  if (!IsContinuation(answer.StatusLine())) {
    if (answer.Positive()) return true;
    std::snprintf(what, sizeof what, "%s refused", mechanism);
    Fail(what, &answer.StatusLine());
    return false;
  }

  // An error challenge: the server says why and waits for the client to end
  // the exchange before it sends its final answer.
  const CText why = ReadableChallenge(ContinuationData(answer.StatusLine()), m_secrets);
  std::snprintf(what, sizeof what, "the %s error response", mechanism);
  CReplyReader last(CReplyReader::Kind::kSingleLine, 0);
  if (!SaslStep(sasl::Base64Encode(sasl::ErrorResponse(server.auth)) + "\r\n", what, last)) {
    return false;
  }
  if (!IsContinuation(last.StatusLine()) && last.Positive()) return true;
  std::string reason = std::string(mechanism) + " refused";
  if (!why.Empty()) reason += std::string(": ") + why.Data();
  Fail(reason.c_str(), &last.StatusLine());
  return false;
}

bool CPop3Session::SaslStep(const std::string& line, const char* what, CReplyReader& reader) {
  if (SendAndRead(line.data(), static_cast<int>(line.size()), what, reader)) return true;
  // A server drops a line longer than it takes, or ends a failed exchange,
  // without a word; whether that shows here as a close or as a reset
  // depends on timing and the platform, so both get one reason.
  if (reader.GetState() != CReplyReader::State::kFailed && !m_lastTimedOut) {
    char text[192];
    std::snprintf(text, sizeof text, "the connection ended without an answer to %s", what);
    Fail(text);
  }
  return false;
}

bool CPop3Session::SendUser(const CText& user) {
  const CText line = CommandLine("USER", user);
  return LoginStep(line.Data(), static_cast<int>(line.Length()), "USER");
}

bool CPop3Session::SendPass(const CText& password) {
  const CText line = CommandLine("PASS", password);
  return LoginStep(line.Data(), static_cast<int>(line.Length()), "PASS");
}

bool CPop3Session::LoginStep(const char* line, int length, const char* what) {
  CReplyReader reader(CReplyReader::Kind::kSingleLine, 0);
  if (!SendAndRead(line, length, what, reader)) return false;
  if (!reader.Positive()) {
    char text[160];
    if (line == nullptr) {
      std::snprintf(text, sizeof text, "the greeting is negative");
    } else {
      std::snprintf(text, sizeof text, "%s refused", what);
    }
    Fail(text, &reader.StatusLine());
    return false;
  }
  return true;
}

bool CPop3Session::SendAndRead(const char* line, int length, const char* what,
                               CReplyReader& reader) {
  char text[192];
  // Each step of the login is one request and its answer, sent at once.
  if (line != nullptr && !(QueueLine(line, length) && SendQueued())) {
    std::snprintf(text, sizeof text, "%s could not be sent (%s)", what,
                  m_lastTimedOut ? "no room within the time limit" : "the connection failed");
    Fail(text);
    return false;
  }
  if (!ReadReply(reader)) {
    if (reader.GetState() == CReplyReader::State::kFailed) {
      std::snprintf(text, sizeof text, "the answer to %s is a line too long", what);
    } else if (m_lastReceive == 0) {
      std::snprintf(text, sizeof text, "the server closed the connection before %s%s",
                    line == nullptr ? "" : "answering ", what);
    } else if (m_lastTimedOut) {
      const unsigned seconds = static_cast<unsigned>((m_idleLimitMs + 999) / 1000);
      std::snprintf(text, sizeof text, "no %s%s within %u second%s",
                    line == nullptr ? "" : "answer to ", line == nullptr ? "greeting" : what,
                    seconds, seconds == 1 ? "" : "s");
    } else {
      std::snprintf(text, sizeof text, "the connection failed while waiting for %s%s",
                    line == nullptr ? "" : "the answer to ", what);
    }
    Fail(text);
    return false;
  }
  return true;
}

void CPop3Session::Fail(const char* what, const CText* serverLine) {
  // One line: the server's answer, made fit to show, and only up to a
  // length that keeps the message readable.
  constexpr size_t kMostOfServerLine = 400;
  m_failure = m_where;
  m_failure.Append(": ", 2);
  m_failure.Append(what, std::strlen(what));
  if (serverLine == nullptr) return;
  const CText shown =
      ShownServerText(serverLine->Data(), serverLine->Length(), m_secrets, kMostOfServerLine);
  m_failure.Append(": ", 2);
  m_failure.Append(shown.Data(), shown.Length());
}

bool CPop3Session::List(CText& text, int32_t message) {
  return Queue(Request::kList, message) && ReadStatusAnswer(text);
}

bool CPop3Session::Dele(int32_t message) {
  CText answer;
  return Queue(Request::kDele, message) && ReadStatusAnswer(answer);
}

bool CPop3Session::Quit() {
  CText answer;
  return Quit(answer);
}

bool CPop3Session::Quit(CText& answer) {
  // No blank before CR LF: QUIT takes no argument, and a server may refuse
  // the blank (Cyrus answers "-ERR Syntax error" and then deletes nothing).
  static const char kQuit[] = "QUIT\r\n";
  return Exchange(kQuit, sizeof kQuit - 1, answer);
}

bool CPop3Session::Top(CText& text, int32_t message) {
  return Queue(Request::kTop, message) && ReadBodyAnswer(text);
}

bool CPop3Session::Retr(CText& text, int32_t message) {
  return Queue(Request::kRetr, message) && ReadBodyAnswer(text);
}

bool CPop3Session::Uidl(CText& uid, int32_t message) {
  return Queue(Request::kUidl, message) && ReadUidAnswer(uid);
}

bool CPop3Session::ReadUidAnswer(CText& uid) {
  CText answer;
  if (!ReadStatusAnswer(answer)) return false;
  // "+OK n id" and its CR LF: after "+OK" and its blank comes a line of the
  // form the listing has.
  const char* at = answer.Data() + answer.Find("+OK") + 3;
  const char* const end = answer.Data() + answer.Length() - 2;
  while (at < end && *at == ' ') ++at;
  int32_t number = 0;
  return at < end && ParseUidLine(at, static_cast<size_t>(end - at), number, uid);
}

bool CPop3Session::RetrParts(int32_t message, size_t partSize) {
  return Queue(Request::kRetr, message) && ReadPartsAnswer(partSize);
}

bool CPop3Session::UidlParts(size_t partSize) {
  static const char kUidl[] = "UIDL\r\n";
  return QueueLine(kUidl, sizeof kUidl - 1) && ReadPartsAnswer(partSize);
}

bool CPop3Session::ReadPartsAnswer(size_t partSize) {
  if (m_transport == nullptr) return false;
  m_parts = CReplyReader::Pieces(partSize);
  m_partsDue = true;
  while (!m_parts.StatusComplete() && m_parts.GetState() == CReplyReader::State::kNeedMore) {
    if (!FeedReader(m_parts)) return false;
  }
  return SettleParts() && m_parts.Positive();
}

bool CPop3Session::NextPart(CText& part, bool& last) {
  while (!m_parts.TakePiece(part, last)) {
    if (m_parts.GetState() != CReplyReader::State::kNeedMore || !FeedReader(m_parts) ||
        !SettleParts()) {
      return false;
    }
  }
  return true;
}

bool CPop3Session::SkipParts() {
  CText part;
  bool last = false;
  while (NextPart(part, last)) {
    if (last) return true;
  }
  return false;
}

bool CPop3Session::SettleParts() {
  if (!m_partsDue || m_parts.GetState() == CReplyReader::State::kNeedMore) return true;
  m_partsDue = false;
  return EndAnswer(m_parts);
}

bool CPop3Session::Capabilities(bool& pipelining) {
  pipelining = false;
  static const char kCapa[] = "CAPA\r\n";
  CText list;
  if (!QueueLine(kCapa, sizeof kCapa - 1) || !ReadBodyAnswer(list)) return false;
  // One capability per line, its name first; names are not case-sensitive.
  const char* at = list.Data();
  const char* const end = at + list.Length();
  while (at < end) {
    const char* lineEnd = at;
    while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
    static const char kName[] = "PIPELINING";
    const size_t nameLength = sizeof kName - 1;
    const size_t length = static_cast<size_t>(lineEnd - at);
    if (length >= nameLength && (length == nameLength || at[nameLength] == ' ')) {
      bool same = true;
      for (size_t i = 0; i < nameLength && same; ++i) {
        const char c = at[i] >= 'a' && at[i] <= 'z' ? static_cast<char>(at[i] - 'a' + 'A') : at[i];
        same = c == kName[i];
      }
      if (same) pipelining = true;
    }
    at = lineEnd;
    while (at < end && (*at == '\r' || *at == '\n')) ++at;
  }
  return true;
}

bool CPop3Session::Stat(int32_t& count) {
  static const char kStat[] = "STAT\r\n";
  CText answer;
  if (!Exchange(kStat, sizeof kStat - 1, answer) || !answer.StartsWith("+OK ")) return false;
  // "+OK count size"
  const char* at = answer.Data() + 4;
  if (*at < '0' || *at > '9') return false;
  int64_t value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    value = value * 10 + (*at - '0');
    if (value > INT32_MAX) return false;
  }
  if (*at != ' ' && *at != '\r') return false;
  count = static_cast<int32_t>(value);
  return true;
}

bool CPop3Session::Queue(Request request, int32_t message) {
  static const char* const kFormats[] = {"LIST %d\r\n", "RETR %d\r\n", "TOP %d 0\r\n",
                                         "DELE %d\r\n", "UIDL %d\r\n"};
  char line[32];
  const int length = std::snprintf(line, sizeof line, kFormats[static_cast<int>(request)],
                                   static_cast<int>(message));
  return QueueLine(line, length);
}

bool CPop3Session::QueueLine(const char* line, int length) {
  if (m_transport == nullptr || length <= 0) return false;
  m_queued.Append(line, static_cast<size_t>(length));
  ++m_outstanding;
  return true;
}

bool CPop3Session::SendQueued() {
  if (m_transport == nullptr) return false;
  const char* data = m_queued.Data();
  const int length = static_cast<int>(m_queued.Length());
  // The lines go out whole: what one send leaves over is sent after it.
  int sent = 0;
  while (sent < length) {
    const int now = m_transport->Send(data + sent, length - sent);
    if (now < 1) {
      // Part of a line may have gone out: the conversation is out of step.
      m_lastTimedOut = m_transport->TimedOut();
      Break();
      return false;
    }
    sent += now;
  }
  m_queued.Clear();
  return true;
}

bool CPop3Session::Exchange(const char* line, int length, CText& answer) {
  return QueueLine(line, length) && ReadStatusAnswer(answer);
}

bool CPop3Session::ReadStatusAnswer(CText& status) {
  CReplyReader reader(CReplyReader::Kind::kSingleLine, 0);
  const bool complete = ReadReply(reader);
  status = reader.StatusLine();
  return complete && reader.Positive();
}

bool CPop3Session::ReadBodyAnswer(CText& body) {
  CReplyReader reader(CReplyReader::Kind::kMultiLine, m_bodyLimit);
  const bool complete = ReadReply(reader);
  m_lastBodyLength = reader.BodyLength();
  if (!complete || !reader.Positive()) return false;
  body = reader.Body();
  return true;
}

bool CPop3Session::ReadReply(CReplyReader& reader) {
  do {
    if (!FeedReader(reader)) return false;
  } while (reader.GetState() == CReplyReader::State::kNeedMore);
  return EndAnswer(reader);
}

bool CPop3Session::FeedReader(CReplyReader& reader) {
  if (m_transport == nullptr) return false;
  char* const buffer = m_input.get();
  if (m_inputStart < m_inputEnd) {
    m_inputStart += reader.Feed(buffer + m_inputStart, m_inputEnd - m_inputStart);
    return true;
  }
  // Queued requests go out once the answer needs bytes that have not come
  // yet (before any wait for them, or the wait could be for ever), so that
  // what queues up meanwhile goes out in one send.
  if (!m_queued.Empty() && !SendQueued()) return false;
  // The transport waits at most the idle limit for each receive, so a
  // silent server ends the read; a closed or failed connection ends it at
  // once, since nothing more can come. Either way the rest of this answer
  // may still arrive and would be read as the next one: the session breaks.
  const int received = m_transport->Receive(buffer, kReceiveSize);
  m_lastReceive = received;
  if (received < 1) {
    m_lastTimedOut = m_transport->TimedOut();
    Break();
    return false;
  }
  m_inputEnd = static_cast<size_t>(received);
  m_inputStart = reader.Feed(buffer, m_inputEnd);
  return true;
}

bool CPop3Session::EndAnswer(const CReplyReader& reader) {
  if (reader.GetState() != CReplyReader::State::kDone) {
    Break();  // a status line over the bound: where it ends is unknown
    return false;
  }
  // The greeting answers no request.
  if (m_outstanding > 0) --m_outstanding;
  if (m_outstanding == 0) m_inputStart = m_inputEnd = 0;
  return true;
}
