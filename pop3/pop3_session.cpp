#include "pop3/pop3_session.h"

#include <cstdint>
#include <cstdio>
#include <new>

#include "pop3/tcp_socket.h"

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

}  // namespace

CPop3Session::CPop3Session(size_t bodyLimit, uint32_t idleLimitMs)
    : m_bodyLimit(bodyLimit),
      m_idleLimitMs(idleLimitMs),
      m_parts(CReplyReader::Kind::kSingleLine, 0) {}

CPop3Session::~CPop3Session() { Close(); }

bool CPop3Session::Open(const CText& server) {
  Close();
  m_broken = false;
  try {
    if (m_input == nullptr) m_input.reset(new char[kReceiveSize]);
    m_transport = new CTcpSocket(server.Data(), kPort, m_idleLimitMs);
  } catch (...) {
    m_transport = nullptr;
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

bool CPop3Session::Login(const CText& server, const CText& user, const CText& password) {
  if (!Open(server)) return false;
  CText greeting;
  if (!ReadStatusAnswer(greeting)) return false;
  if (!SendUser(user)) return false;
  return SendPass(password);
}

bool CPop3Session::SendUser(const CText& user) {
  const CText line = CommandLine("USER", user);
  CText answer;
  return Exchange(line.Data(), static_cast<int>(line.Length()), answer);
}

bool CPop3Session::SendPass(const CText& password) {
  const CText line = CommandLine("PASS", password);
  CText answer;
  return Exchange(line.Data(), static_cast<int>(line.Length()), answer);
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
  static const char kQuit[] = "QUIT \r\n";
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
  // "+OK n id": the id is the second word after "+OK", of printable
  // characters and at most kMaxUid of them.
  const char* at = answer.Data() + answer.Find("+OK") + 3;
  const char* words[2] = {nullptr, nullptr};
  size_t lengths[2] = {0, 0};
  for (int word = 0; word < 2; ++word) {
    while (*at == ' ') ++at;
    words[word] = at;
    while (*at > ' ' && *at < 0x7F) ++at;
    lengths[word] = static_cast<size_t>(at - words[word]);
    if (lengths[word] == 0) return false;
  }
  if (lengths[1] > kMaxUid) return false;
  uid.Assign(words[1], lengths[1]);
  return true;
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
  if (received < 1) {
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
