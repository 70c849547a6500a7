// SHA-256 (FIPS 180-4) of a byte string: the certificate fingerprint where
// the platform's TLS library does not give it.
#ifndef MAILQUARRY_PLATFORM_SHA256_H
#define MAILQUARRY_PLATFORM_SHA256_H

#include <cstddef>

namespace platform {

// The size of a digest: a certificate fingerprint is this many bytes.
constexpr size_t kSha256Size = 32;

void Sha256(const unsigned char* data, size_t length, unsigned char digest[kSha256Size]);

}  // namespace platform

#endif
