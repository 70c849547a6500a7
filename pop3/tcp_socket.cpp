/*
 * Makes one TCP connection in the constructor: it starts the platform's sockets, opens a stream
 * socket, turns the host into an address (dotted form first, name resolution otherwise), then
 * connects, with every wait bounded by the limit. Send and Receive reject a null pointer or a size
 * below 1 before handing over to the platform's timed calls. Close resets the handle, so an
 * explicit Close and the destructor can both run.
 */
#include "pop3/tcp_socket.h"

#include <cstring>

CSocketException::CSocketException(const char* text) {
  // A text longer than 127 bytes is cut, and the last byte is always set, so Text() is always
  // terminated.
  std::strncpy(m_text, text, sizeof m_text - 1);
  m_text[sizeof m_text - 1] = '\0';
}

namespace {

// The value from DottedToAddress that sends the host to name resolution.
constexpr uint32_t kNotAnAddress = 0xFFFFFFFFu;

}  // namespace

CTcpSocket::CTcpSocket(const char* host, int port, uint32_t waitLimitMs)
    : m_waitLimitMs(waitLimitMs) {
  if (host == nullptr) throw CSocketException("Invalid parameters");
  Create(port);
  m_address = platform::DottedToAddress(host);
  if (m_address == kNotAnAddress && !platform::ResolveFirstAddress(host, &m_address, m_waitLimitMs)) {
    // A constructor that throws runs no destructor, so the socket must be closed here.
    Close();
    throw CSocketException("Unable to solve this address");
  }
  if (!platform::ConnectWithin(m_socket, m_address, m_port, m_waitLimitMs)) {
    Close();
    throw CSocketException("connect() failed");
  }
}

CTcpSocket::~CTcpSocket() { Close(); }

void CTcpSocket::Create(int port) {
  if (!platform::StartSockets()) throw CSocketException("WSAStartup() failed");
  m_socket = platform::OpenStreamSocket();
  if (m_socket == platform::kInvalidSocket) throw CSocketException("socket() failed");
  // Only the low 16 bits are kept: port 65646 becomes 110.
  m_port = platform::PortToNetworkOrder(static_cast<uint16_t>(port & 0xFFFF));
}

int CTcpSocket::Send(const char* data, int length) {
  if (data == nullptr || length <= 0) return -1;
  return platform::SendWithin(m_socket, data, length, m_waitLimitMs);
}

int CTcpSocket::Receive(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return -1;
  return platform::ReceiveWithin(m_socket, buffer, size, m_waitLimitMs);
}

void CTcpSocket::Close() {
  if (m_socket == platform::kInvalidSocket) return;
  platform::CloseSocket(m_socket);
  m_socket = platform::kInvalidSocket;
}
