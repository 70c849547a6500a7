/*
 * Implements the session's connection, command queue and event reading. Open resets every
 * per-connection state (breakdown, errors, reader, tag counter) before connecting, so a broken
 * session can be opened again. Command and Queue only append to the queue. Next drains the reader
 * from the input buffer and receives only when that buffer is used up; Receive first flushes the
 * queue. Break records why the exchange ended and closes, and Next then answers false until the
 * next Open.
 */
#include "imap/imap_session.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "wire/tcp_socket.h"

CImapSession::CImapSession(uint32_t idleLimitMs, const platform::StopCheck& stop)
    : m_idleLimitMs(idleLimitMs), m_stop(stop) {}

CImapSession::~CImapSession() { Close(); }

bool CImapSession::Open(const Endpoint& server) {
  // Closing first drops the queued lines and unread input of any earlier connection.
  Close();
  m_broken = false;
  m_breakdown = Breakdown::kNone;
  m_protocolError.clear();
  m_connectFailure.clear();
  // A fresh reader, so a response half read on an old connection cannot run into the new one.
  m_reader = CImapResponseReader();
  m_nextTag = 1;
  m_where = HostAndPort(server);
  try {
    // The receive buffer is made on the first Open only and kept across reopens.
    if (m_input == nullptr) m_input.reset(new char[kReceiveSize]);
    m_transport.reset(new CTcpSocket(server.host.Data(), server.port, m_idleLimitMs, m_stop));
  } catch (const CSocketException& failure) {
    // A stop during the connect is kept as kStopped although m_broken stays false, so Stopped()
    // tells the caller why Open failed.
    if (failure.Stopped()) m_breakdown = Breakdown::kStopped;
    m_connectFailure = failure.Text();
    return false;
  } catch (...) {
    m_connectFailure = "the connection could not be made";
    return false;
  }
  // With implicit TLS the handshake comes before any byte is read, so the greeting is read inside
  // TLS.
  if (server.security == Security::kImplicitTls) return StartTls(server);
  return true;
}

bool CImapSession::StartTls(const Endpoint& server) {
  // Nothing the server sent in clear may be read as sent inside TLS.
  m_inputStart = m_inputEnd = 0;
  m_reader = CImapResponseReader();
  try {
    // A pin is passed only when the endpoint asks for one; otherwise the pin argument is null.
    m_transport->StartTls(server.host.Data(), server.pinned ? server.sha256 : nullptr);
  } catch (const CSocketException& failure) {
    if (failure.Stopped()) m_breakdown = Breakdown::kStopped;
    m_connectFailure = failure.Text();
    // A failed handshake closes the connection without setting m_broken, so Connected() turns
    // false while Broken() keeps its value.
    Close();
    return false;
  } catch (...) {
    m_connectFailure = "the TLS handshake could not be made";
    Close();
    return false;
  }
  return true;
}

void CImapSession::Close() {
  m_transport.reset();
  m_queued.clear();
  m_inputStart = m_inputEnd = 0;
}

void CImapSession::Break(Breakdown breakdown) {
  m_broken = true;
  m_breakdown = breakdown;
  Close();
}

std::string CImapSession::TagOf(uint32_t number) {
  char digits[16];
  // A uint32_t has at most ten digits, so 16 bytes always hold it; 42 gives "A42".
  const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  return "A" + std::string(digits, static_cast<size_t>(end - digits));
}

bool CImapSession::IsTag(const CImapEvent& event, uint32_t number) {
  return event.kind == CImapEvent::Kind::kTagged && event.text == TagOf(number);
}

uint32_t CImapSession::Command(const std::string& line) {
  // Numbers run from 1 after each Open, so the first command of a connection is A1.
  const uint32_t tag = m_nextTag++;
  m_queued += TagOf(tag);
  m_queued += ' ';
  m_queued += line;
  m_queued += "\r\n";
  return tag;
}

void CImapSession::Queue(const std::string& bytes) { m_queued += bytes; }

bool CImapSession::Flush() {
  if (m_transport == nullptr) return false;
  const Breakdown failed = SendWhole(*m_transport, m_queued.data(), m_queued.size());
  if (failed != Breakdown::kNone) {
    Break(failed);
    return false;
  }
  m_queued.clear();
  return true;
}

bool CImapSession::Next(CImapEvent& event) {
  for (;;) {
    if (m_broken || m_transport == nullptr) return false;
    // Events the reader already holds come first. Buffered bytes are fed only when it has none,
    // and the network is read only when those are gone too.
    if (m_reader.Next(event)) {
      if (event.kind == CImapEvent::Kind::kProtocolError) {
        m_protocolError = event.text;
        Break(Breakdown::kNotImap);
        return false;
      }
      return true;
    }
    if (m_inputStart < m_inputEnd) {
      // Feed may take part of the bytes; the rest stay buffered for the next round.
      m_inputStart += m_reader.Feed(m_input.get() + m_inputStart, m_inputEnd - m_inputStart);
      continue;
    }
    if (!Receive()) return false;
  }
}

bool CImapSession::Receive() {
  // Queued lines go out once an event needs bytes that have not come yet
  // (before any wait for them, or the wait could be for ever).
  if (!m_queued.empty() && !Flush()) return false;
  // Overwriting the buffer from its start loses nothing, since every received byte was fed before
  // this call.
  const int received = m_transport->Receive(m_input.get(), kReceiveSize);
  if (received < 1) {
    // 0 is the server closing. A negative count is told apart by asking for a stop first, then a
    // timeout, else a plain failure.
    Break(received == 0             ? Breakdown::kClosed
          : m_transport->Stopped()  ? Breakdown::kStopped
          : m_transport->TimedOut() ? Breakdown::kSilent
                                    : Breakdown::kFailed);
    return false;
  }
  m_inputStart = 0;
  m_inputEnd = static_cast<size_t>(received);
  return true;
}

bool CImapSession::SkipResponse(CImapEvent& event) {
  // When the event read last is already the line end, this returns at once without reading.
  while (event.kind != CImapEvent::Kind::kLineEnd) {
    if (!Next(event)) return false;
  }
  return true;
}
