// Single characters through MultiByteToWideChar with the charset's code
// page, refusing what the code page does not define.
#include "platform/charset.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace platform {

CCharacterConverter::CCharacterConverter(const CharsetEntry& entry) {
  if (entry.codePage == 0) return;
  if (IsValidCodePage(entry.codePage)) {
    m_conversion = entry.codePage;
  } else {
    m_lacking = true;
  }
}

CCharacterConverter::~CCharacterConverter() = default;

bool CCharacterConverter::Convert(const char* bytes, size_t size, std::u16string* out) {
  if (m_conversion == 0) return false;
  wchar_t units[8];
  const int count = MultiByteToWideChar(static_cast<UINT>(m_conversion), MB_ERR_INVALID_CHARS,
                                        bytes, static_cast<int>(size), units, 8);
  if (count <= 0) return false;
  out->append(reinterpret_cast<const char16_t*>(units), static_cast<size_t>(count));
  return true;
}

}  // namespace platform
