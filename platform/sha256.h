// SHA-256 (FIPS 180-4) of a byte string: the certificate fingerprint where
// the platform's TLS library does not give it.
#ifndef MAILQUARRY_PLATFORM_SHA256_H
#define MAILQUARRY_PLATFORM_SHA256_H

#include <cstddef>

namespace platform {

void Sha256(const unsigned char* data, size_t length, unsigned char digest[32]);

}  // namespace platform

#endif
