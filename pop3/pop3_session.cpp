#include "pop3/pop3_session.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "pop3/sign_in.h"
#include "wire/tcp_socket.h"

namespace {

// Each request's line and whether its answer is multi-line, by Request.
struct RequestForm {
  const char* format;  // printf-style with the message number; null: no line of its own
  bool multiLine;
};
constexpr RequestForm kForms[] = {
    {nullptr, false},  // kGreeting
    {nullptr, false},  // kSignIn
    {"CAPA\r\n", true},     {"STAT\r\n", false},      {"LIST %d\r\n", false},
    {"RETR %d\r\n", true},  {"TOP %d 0\r\n", true},   {"DELE %d\r\n", false},
    {"UIDL %d\r\n", false}, {"UIDL\r\n", true},
    // No blank before CR LF: QUIT takes no argument, and a server may refuse
    // the blank (Cyrus answers "-ERR Syntax error" and then deletes nothing).
    {"QUIT\r\n", false},
};
static_assert(sizeof kForms / sizeof kForms[0] ==
                  static_cast<size_t>(CPop3Session::Request::kQuit) + 1,
              "one form for each request");

const RequestForm& FormOf(CPop3Session::Request request) {
  return kForms[static_cast<int>(request)];
}

}  // namespace

CPop3Session::CPop3Session(size_t bodyLimit, uint32_t idleLimitMs,
                           const platform::StopCheck& stop)
    : m_bodyLimit(bodyLimit),
      m_idleLimitMs(idleLimitMs),
      m_stop(stop),
      m_parts(CReplyReader::Kind::kSingleLine, 0) {}

CPop3Session::~CPop3Session() { Close(); }

bool CPop3Session::Open(const Endpoint& server) {
  Close();
  m_broken = false;
  m_breakdown = Breakdown::kNone;
  m_failure.Clear();
  m_where = HostAndPort(server);
  try {
    if (m_input == nullptr) m_input.reset(new char[kReceiveSize]);
    m_transport.reset(new CTcpSocket(server.host.Data(), server.port, m_idleLimitMs, m_stop));
  } catch (const CSocketException& failure) {
    if (failure.Stopped()) m_breakdown = Breakdown::kStopped;
    Fail(failure.Text());
    return false;
  } catch (...) {
    Fail("the connection could not be made");
    return false;
  }
  m_due.push_back(DueAnswer{Request::kGreeting, 0});
  if (server.security == Security::kImplicitTls) return StartTls(server);
  return true;
}

bool CPop3Session::StartTls(const Endpoint& server) {
  try {
    m_transport->StartTls(server.host.Data(), server.pinned ? server.sha256 : nullptr);
  } catch (const CSocketException& failure) {
    if (failure.Stopped()) m_breakdown = Breakdown::kStopped;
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

bool CPop3Session::Login(const Endpoint& server, const CText& user, const CText& secret) {
  CSignIn signIn(server, user, secret, m_idleLimitMs);
  m_secrets = signIn.Secrets();
  if (!Open(server)) return false;
  // Each step is one line and its answer; the greeting needs no line.
  auto answer = [&] {
    CText status;
    const bool positive = ReadStatus(status);
    return m_broken ? signIn.NoAnswer(m_breakdown) : signIn.Answer(status, positive);
  };
  CSignIn::Next next = answer();
  for (;;) {
    m_secrets = signIn.Secrets();
    switch (next) {
      case CSignIn::Next::kSend:
        QueueLine(signIn.Line().Data(), signIn.Line().Length(), Request::kSignIn, 0);
        next = answer();
        break;
      case CSignIn::Next::kStartTls:
        if (!StartTls(server)) return false;
        next = signIn.TlsStarted();
        break;
      case CSignIn::Next::kSignedIn:
        return true;
      case CSignIn::Next::kFailed:
        Fail(signIn.Reason().c_str());
        return false;
    }
  }
}

void CPop3Session::Close() {
  m_transport.reset();
  m_queued.Clear();
  m_due.clear();
  m_inputStart = m_inputEnd = 0;
  m_handingOut = m_partsArriving = false;
}

void CPop3Session::Break(Breakdown breakdown) {
  m_broken = true;
  m_breakdown = breakdown;
  Close();
}

void CPop3Session::Fail(const char* what) {
  m_failure = m_where;
  m_failure.Append(": ", 2);
  m_failure.Append(what, std::strlen(what));
}

bool CPop3Session::Queue(Request request, int32_t message) {
  const RequestForm& form = FormOf(request);
  if (form.format == nullptr) return false;
  // The line is its form with the number in decimal where "%d" stands; a
  // walk queues one or two for every message, so this is no printf.
  char line[32];
  size_t length = 0;
  for (const char* at = form.format; *at != '\0'; ++at) {
    if (at[0] != '%' || at[1] != 'd') {
      line[length++] = *at;
      continue;
    }
    const std::to_chars_result number = std::to_chars(line + length, line + sizeof line, message);
    length = static_cast<size_t>(number.ptr - line);
    ++at;
  }
  return QueueLine(line, length, request, message);
}

bool CPop3Session::QueueLine(const char* line, size_t length, Request request, int32_t message) {
  if (m_transport == nullptr) return false;
  m_queued.Append(line, length);
  m_due.push_back(DueAnswer{request, message});
  return true;
}

bool CPop3Session::OldestDue(Request& request, int32_t& message) const {
  if (m_due.empty()) return false;
  request = m_due.front().request;
  message = m_due.front().message;
  return true;
}

bool CPop3Session::SendQueued() {
  const char* data = m_queued.Data();
  const size_t length = m_queued.Length();
  // The lines go out whole: what one send leaves over is sent after it.
  const Breakdown failed = SendWhole(*m_transport, data, length);
  if (failed != Breakdown::kNone) {
    Break(failed);
    return false;
  }
  m_queued.Clear();
  return true;
}

bool CPop3Session::Expect(bool multiLine) {
  if (m_transport == nullptr) return false;
  if (m_handingOut || m_due.empty() || FormOf(m_due.front().request).multiLine != multiLine) {
    Break(Breakdown::kOutOfStep);
    return false;
  }
  return true;
}

bool CPop3Session::ReadStatus(CText& status) {
  if (!Expect(false)) return false;
  CReplyReader reader(CReplyReader::Kind::kSingleLine, 0);
  const bool complete = ReadAnswer(reader);
  reader.TakeStatusLine(status);
  return complete && reader.Positive();
}

bool CPop3Session::ReadBody(CText& body) {
  if (!Expect(true)) return false;
  CReplyReader reader(CReplyReader::Kind::kMultiLine, m_bodyLimit);
  const bool complete = ReadAnswer(reader);
  m_lastBodyLength = reader.BodyLength();
  if (!complete || !reader.Positive()) return false;
  body = reader.Body();
  return true;
}

bool CPop3Session::ReadParts(size_t partSize, CReplyReader::Zeros zeros,
                             CReplyReader::LastLineBreak lastLineBreak) {
  if (!Expect(true)) return false;
  m_parts = CReplyReader::Pieces(partSize, zeros, lastLineBreak);
  m_partsArriving = true;
  while (!m_parts.StatusComplete() && m_parts.GetState() == CReplyReader::State::kNeedMore) {
    if (!Feed(m_parts)) return false;
  }
  if (!SettleParts()) return false;
  m_handingOut = m_parts.Positive();
  return m_handingOut;
}

template <typename Part>
bool CPop3Session::TakePart(Part& part, bool& last) {
  if (!m_handingOut) return false;
  while (!m_parts.TakePiece(part, last)) {
    if (m_parts.GetState() != CReplyReader::State::kNeedMore || !Feed(m_parts) ||
        !SettleParts()) {
      m_handingOut = false;
      return false;
    }
  }
  if (last) m_handingOut = false;
  return true;
}

bool CPop3Session::NextPart(CText& part, bool& last) { return TakePart(part, last); }

bool CPop3Session::NextPart(std::string& part, bool& last) { return TakePart(part, last); }

bool CPop3Session::SkipParts() {
  bool last = !m_handingOut;
  if (m_parts.KeepsZeros()) {
    std::string part;
    while (!last) {
      if (!NextPart(part, last)) return false;
    }
    return true;
  }
  CText part;
  while (!last) {
    if (!NextPart(part, last)) return false;
  }
  return true;
}

bool CPop3Session::SkipAnswer() {
  const bool multiLine = !m_due.empty() && FormOf(m_due.front().request).multiLine;
  if (!Expect(multiLine)) return false;
  // Nothing of it is kept.
  CReplyReader reader(multiLine ? CReplyReader::Kind::kMultiLine : CReplyReader::Kind::kSingleLine,
                      0);
  return ReadAnswer(reader);
}

bool CPop3Session::SettleParts() {
  if (!m_partsArriving || m_parts.GetState() == CReplyReader::State::kNeedMore) return true;
  m_partsArriving = false;
  return EndAnswer(m_parts);
}

bool CPop3Session::ReadAnswer(CReplyReader& reader) {
  do {
    if (!Feed(reader)) return false;
  } while (reader.GetState() == CReplyReader::State::kNeedMore);
  return EndAnswer(reader);
}

bool CPop3Session::Feed(CReplyReader& reader) {
  if (m_transport == nullptr) return false;
  char* const buffer = m_input.get();
  if (m_inputStart < m_inputEnd) {
    m_inputStart += reader.Feed(buffer + m_inputStart,
                                std::min(m_inputEnd - m_inputStart, reader.MostToFeed()));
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
  if (received < 1) {
    Break(received == 0                 ? Breakdown::kClosed
          : m_transport->Stopped()      ? Breakdown::kStopped
          : m_transport->TimedOut()     ? Breakdown::kSilent
                                        : Breakdown::kFailed);
    return false;
  }
  m_inputEnd = static_cast<size_t>(received);
  m_inputStart = reader.Feed(buffer, std::min(m_inputEnd, reader.MostToFeed()));
  return true;
}

bool CPop3Session::EndAnswer(const CReplyReader& reader) {
  if (reader.GetState() != CReplyReader::State::kDone) {
    // A status line over the bound: where it ends is unknown.
    Break(Breakdown::kLineTooLong);
    return false;
  }
  m_due.pop_front();
  if (m_due.empty()) m_inputStart = m_inputEnd = 0;
  return true;
}
