// TLS on Windows: not provided yet. Every handshake fails as unavailable,
// so a TLS form of the server ends in a failed login that says so, and a
// plain call loads nothing.
#include "platform/tls.h"

#include <cstdio>

namespace platform {

struct TlsStream {};

TlsStream* TlsConnect(SocketHandle, const char*, const unsigned char*, uint32_t,
                      TlsFailure* failure, char* detail, size_t detailSize) {
  *failure = TlsFailure::kUnavailable;
  if (detail != nullptr && detailSize > 0) detail[0] = '\0';
  return nullptr;
}

int TlsSend(TlsStream*, const char*, int, uint32_t) { return -1; }
int TlsReceive(TlsStream*, char*, int, uint32_t) { return -1; }
void TlsClose(TlsStream* stream, uint32_t) { delete stream; }

}  // namespace platform
