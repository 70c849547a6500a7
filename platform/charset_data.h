// Mapping data of the charsets that the platform does not convert everywhere
// (charset_data.cpp); used by charset.cpp alone.
#ifndef MAILQUARRY_PLATFORM_CHARSET_DATA_H
#define MAILQUARRY_PLATFORM_CHARSET_DATA_H

namespace platform {

// Bytes 0x80 to 0xFF.
extern const char16_t kIso8859_7[128];
extern const char16_t kIso8859_8[128];
extern const char16_t kIso8859_10[128];
extern const char16_t kIso8859_14[128];
extern const char16_t kIso8859_16[128];
extern const char16_t kWindows1255[128];
extern const char16_t kKoi8U[128];

struct Gb18030Run {
  unsigned index;
  char16_t codePoint;
};
extern const Gb18030Run kGb18030Runs[];
extern const unsigned kGb18030RunCount;
extern const unsigned kGb18030BmpEnd;

}  // namespace platform

#endif
