// One TCP connection to the mail server: connected when constructed, closed
// when destroyed. It moves bytes, in clear or, once StartTls has succeeded,
// through TLS, and knows nothing of POP3.
#ifndef MAILQUARRY_WIRE_TCP_SOCKET_H
#define MAILQUARRY_WIRE_TCP_SOCKET_H

#include <cstdint>

#include "platform/socket.h"
#include "platform/tls.h"

// Thrown when the connection cannot be made; carries a short text that says
// what failed, and whether the stop check ended it.
class CSocketException {
 public:
  explicit CSocketException(const char* text, bool stopped = false);
  const char* Text() const { return m_text; }
  bool Stopped() const { return m_stopped; }

 private:
  char m_text[128];
  bool m_stopped;
};

class CTcpSocket {
 public:
  // Connects to `host` (dotted IPv4 address or name) on `port`. Every wait,
  // resolving the name and connecting included, lasts at most `waitLimitMs`,
  // and every wait of the connection asks `stop` (whose context must outlive
  // the connection) at least every platform::kStopCheckMs. Throws
  // CSocketException on failure; no socket stays open then.
  CTcpSocket(const char* host, int port, uint32_t waitLimitMs,
             const platform::StopCheck& stop = platform::StopCheck());
  ~CTcpSocket();
  CTcpSocket(const CTcpSocket&) = delete;
  CTcpSocket& operator=(const CTcpSocket&) = delete;

  // The count the system accepted, or -1; null data or length 0 give -1.
  int Send(const char* data, int length);
  // The count received, 0 when the server has closed, -1 on an error or
  // when no data came within the wait limit; null buffer or size 0 give -1.
  int Receive(char* buffer, int size);
  // Makes the TLS handshake on the connection (see platform::TlsConnect):
  // from then on Send and Receive go through TLS. Throws CSocketException
  // with what failed; the connection is then of no further use.
  void StartTls(const char* host, const unsigned char* sha256);

  // Whether the last Send or Receive failed because the wait limit ran out,
  // or because the stop check ended it.
  bool TimedOut() const { return m_timedOut; }
  bool Stopped() const { return m_stopped; }
  uint32_t WaitLimitMs() const { return m_waitLimitMs; }
  void Close();

 private:
  void Create(int port);
  // A platform result as this class answers it, noting a time-out.
  int Counted(int result);

  platform::SocketHandle m_socket = platform::kInvalidSocket;
  platform::TlsStream* m_tls = nullptr;
  uint32_t m_address = 0;  // network byte order
  uint16_t m_port = 0;     // network byte order
  uint32_t m_waitLimitMs;
  platform::StopCheck m_stop;
  bool m_timedOut = false;
  bool m_stopped = false;
};

#endif
