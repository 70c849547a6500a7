// The TLS seam: the client side of TLS 1.2 or later over a connected socket
// of the socket seam, with the server's certificate checked. It moves bytes
// and knows nothing of POP3; each platform implements it in a file of its
// own. Every wait (for the server's handshake messages, for room to send,
// for data) lasts at most the caller's limit and ends at the stop check, as
// every wait of the socket seam does.
#ifndef MAILQUARRY_PLATFORM_TLS_H
#define MAILQUARRY_PLATFORM_TLS_H

#include <cstddef>
#include <cstdint>

#include "platform/sha256.h"
#include "platform/socket.h"

namespace platform {

// One TLS connection; made by TlsConnect, released by TlsClose.
struct TlsStream;

enum class TlsFailure {
  kNone,
  kTimedOut,     // the server was silent past the limit during the handshake
  kStopped,      // the stop check ended the handshake
  kClosed,       // the server closed the connection during the handshake
  kUntrusted,    // the chain does not end in a trusted root
  kExpired,      // a certificate has expired or is not valid yet
  kWrongName,    // the certificate is issued for another name
  kFingerprint,  // the certificate's SHA-256 fingerprint is not the one given
  kProtocol,     // no protocol version or cipher in common
  kUnavailable,  // the system's TLS library could not be loaded
  kOther         // anything else; see the detail text
};

constexpr size_t kTlsFingerprintSize = kSha256Size;

// Makes the handshake on `socket`, in TLS 1.2 or later. `host` goes out as
// the server name (SNI, unless it is an address) and the certificate must
// be issued for it (CertificateNamesHost), be valid for server
// authentication and chain to a root the system trusts. With `sha256` (32
// bytes), the certificate is accepted exactly when the SHA-256 digest of
// its DER form equals it, and neither chain nor name is looked at. `stop`
// is asked in every wait of the handshake and of the stream's later sends,
// receives and close; what it refers to must outlive the stream. Null on
// failure, with `failure` set and, for kOther, a short `detail` (may be
// empty); the socket stays open either way and belongs to the caller.
TlsStream* TlsConnect(SocketHandle socket, const char* host, const unsigned char* sha256,
                      uint32_t waitLimitMs, const StopCheck& stop, TlsFailure* failure,
                      char* detail, size_t detailSize);

// As SendWithin and ReceiveWithin, through TLS: the count of plain bytes,
// 0 when the server has closed (Receive), -1 on an error, kTimedOut,
// kStopped.
int TlsSend(TlsStream* stream, const char* data, int length, uint32_t waitLimitMs);
int TlsReceive(TlsStream* stream, char* buffer, int size, uint32_t waitLimitMs);

// Sends close_notify where that can be done within the limit (and before
// the stop check says stop), without waiting for the server's, and releases
// the stream (not the socket).
void TlsClose(TlsStream* stream, uint32_t waitLimitMs);

}  // namespace platform

#endif
