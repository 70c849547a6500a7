// Single characters through glibc's iconv: one descriptor per converter,
// opened for the converter's owner alone, since a descriptor keeps state.
#include <iconv.h>

#include "platform/charset.h"

namespace platform {

namespace {
const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
}

CCharacterConverter::CCharacterConverter(const CharsetEntry& entry) {
  if (entry.iconvName == nullptr) return;
  const iconv_t handle = iconv_open("UTF-16LE", entry.iconvName);
  if (handle != kNone) m_conversion = reinterpret_cast<std::uintptr_t>(handle);
  m_lacking = handle == kNone;
}

CCharacterConverter::~CCharacterConverter() {
  if (m_conversion != 0) iconv_close(reinterpret_cast<iconv_t>(m_conversion));
}

bool CCharacterConverter::Convert(const char* bytes, size_t size, std::u16string* out) {
  if (m_conversion == 0) return false;
  const iconv_t handle = reinterpret_cast<iconv_t>(m_conversion);
  iconv(handle, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(bytes);
  size_t inLeft = size;
  char16_t units[8];
  char* to = reinterpret_cast<char*>(units);
  size_t toLeft = sizeof units;
  // The whole character must be taken; a prefix that converts is not it.
  if (iconv(handle, &in, &inLeft, &to, &toLeft) == static_cast<size_t>(-1) || inLeft != 0) {
    return false;
  }
  // CP1255 and CP1258 hold a base letter back, waiting for a combining mark
  // to join it with; a single character is complete as it stands.
  if (iconv(handle, nullptr, nullptr, &to, &toLeft) == static_cast<size_t>(-1)) return false;
  const size_t count = (sizeof units - toLeft) / sizeof(char16_t);
  if (count == 0) return false;
  out->append(units, count);
  return true;
}

}  // namespace platform
