/*
 * Checks that an id is 1 to kMaxUidLength bytes, each printable ASCII other than space.
 */
#include "wire/unique_id.h"

bool IsUid(const char* id, size_t length) {
  if (length == 0 || length > kMaxUidLength) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(id[i]);
    if (byte < 0x21 || byte > 0x7E) return false;
  }
  return true;
}
