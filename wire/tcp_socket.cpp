/*
 * Opens one TCP connection, optionally switches it to TLS, and moves bytes over it with a wait
 * limit and a stop check on every call. The constructor creates the socket, resolves the host if
 * it is not a dotted address, and connects; every failure path closes the socket before throwing.
 * StartTls stores a TLS stream that Send and Receive then prefer over the plain socket. Counted
 * records the outcome of each transfer in m_timedOut and m_stopped, which TimedOut and Stopped
 * report.
 */
#include "wire/tcp_socket.h"

#include <cstdio>
#include <cstring>

CSocketException::CSocketException(const char* text, bool stopped) : m_stopped(stopped) {
  std::snprintf(m_text, sizeof m_text, "%s", text);
}

namespace {

// DottedToAddress's result is compared with this value to decide that the host needs name
// resolution.
constexpr uint32_t kNotAnAddress = 0xFFFFFFFFu;

// What a failed handshake tells the person who reads the reason.
const char* ReasonOf(platform::TlsFailure failure) {
  using platform::TlsFailure;
  static const struct {
    TlsFailure failure;
    const char* text;
  } kReasons[] = {
      {TlsFailure::kTimedOut, "no answer within the time limit during the TLS handshake"},
      {TlsFailure::kClosed, "the server closed the connection during the TLS handshake"},
      {TlsFailure::kUntrusted, "the TLS handshake failed: the certificate is not trusted"},
      {TlsFailure::kExpired,
       "the TLS handshake failed: the certificate has expired or is not valid yet"},
      {TlsFailure::kWrongName,
       "the TLS handshake failed: the certificate is issued for another name"},
      {TlsFailure::kFingerprint,
       "the TLS handshake failed: the certificate's SHA-256 fingerprint does not match"},
      {TlsFailure::kProtocol, "the TLS handshake failed: no protocol version or cipher in common"},
      {TlsFailure::kUnavailable, "TLS is not available on this system"},
  };
  for (const auto& reason : kReasons) {
    if (reason.failure == failure) return reason.text;
  }
  // Covers kOther and any failure without its own line.
  return "the TLS handshake failed";
}

}  // namespace

CTcpSocket::CTcpSocket(const char* host, int port, uint32_t waitLimitMs,
                       const platform::StopCheck& stop)
    : m_waitLimitMs(waitLimitMs), m_stop(stop) {
  if (host == nullptr) throw CSocketException("no host");
  // The socket exists before resolution, which is why each later failure calls Close.
  Create(port);
  m_address = platform::DottedToAddress(host);
  if (m_address == kNotAnAddress) {
    switch (platform::ResolveFirstAddress(host, &m_address, m_waitLimitMs, m_stop)) {
      case platform::ResolveResult::kFound:
        break;
      case platform::ResolveResult::kNotFound:
        Close();
        throw CSocketException("the name does not resolve");
      case platform::ResolveResult::kStopped:
        Close();
        throw CSocketException("stopped while the name was resolved", true);
    }
  }
  switch (platform::ConnectWithin(m_socket, m_address, m_port, m_waitLimitMs, m_stop)) {
    case platform::ConnectResult::kConnected:
      return;
    case platform::ConnectResult::kStopped:
      Close();
      throw CSocketException("stopped while connecting", true);
    case platform::ConnectResult::kRefused:
      Close();
      throw CSocketException("the connection was refused");
    case platform::ConnectResult::kTimedOut:
      Close();
      throw CSocketException("no answer to the connection request within the time limit");
    case platform::ConnectResult::kFailed:
      break;
  }
  Close();
  throw CSocketException("the connection failed");
}

CTcpSocket::~CTcpSocket() { Close(); }

void CTcpSocket::Create(int port) {
  if (!platform::StartSockets()) throw CSocketException("the socket library did not start");
  m_socket = platform::OpenStreamSocket();
  if (m_socket == platform::kInvalidSocket) throw CSocketException("no socket could be made");
  // Only the low 16 bits are kept, so 65646 becomes 110.
  m_port = platform::PortToNetworkOrder(static_cast<uint16_t>(port & 0xFFFF));
}

void CTcpSocket::StartTls(const char* host, const unsigned char* sha256) {
  // A second StartTls on a connection that already has TLS is refused.
  if (m_socket == platform::kInvalidSocket || m_tls != nullptr) {
    throw CSocketException("no connection for TLS");
  }
  platform::TlsFailure failure = platform::TlsFailure::kOther;
  char detail[64];
  m_tls = platform::TlsConnect(m_socket, host, sha256, m_waitLimitMs, m_stop, &failure, detail,
                               sizeof detail);
  if (m_tls != nullptr) return;
  if (failure == platform::TlsFailure::kStopped) {
    throw CSocketException("stopped during the TLS handshake", true);
  }
  const char* what = ReasonOf(failure);
  char text[128];
  // The library's own words only where ours say nothing more precise.
  if (detail[0] != '\0' && failure == platform::TlsFailure::kOther) {
    // "%.63s" bounds the detail so the whole text fits the 128-byte buffer.
    std::snprintf(text, sizeof text, "the TLS handshake failed (%.63s)", detail);
    what = text;
  }
  throw CSocketException(what);
}

int CTcpSocket::Send(const char* data, int length) {
  if (data == nullptr || length <= 0) return -1;
  if (m_tls != nullptr) return Counted(platform::TlsSend(m_tls, data, length, m_waitLimitMs));
  return Counted(platform::SendWithin(m_socket, data, length, m_waitLimitMs, m_stop));
}

int CTcpSocket::Receive(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return -1;
  if (m_tls != nullptr) return Counted(platform::TlsReceive(m_tls, buffer, size, m_waitLimitMs));
  return Counted(platform::ReceiveWithin(m_socket, buffer, size, m_waitLimitMs, m_stop));
}

int CTcpSocket::Counted(int result) {
  // Both flags are reset on every call, so they describe only the latest Send or Receive; a TLS
  // time-out returns -1 with TimedOut true.
  m_timedOut = result == platform::kTimedOut;
  m_stopped = result == platform::kStopped;
  return m_timedOut || m_stopped ? -1 : result;
}

void CTcpSocket::Close() {
  // Makes repeated calls harmless, as when the destructor follows an explicit Close.
  if (m_socket == platform::kInvalidSocket) return;
  // TLS is closed first because it runs over the socket closed next.
  platform::TlsClose(m_tls, m_waitLimitMs);
  m_tls = nullptr;
  platform::CloseSocket(m_socket);
  m_socket = platform::kInvalidSocket;
}
