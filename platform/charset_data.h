// Mapping data of the charsets that the platform does not convert everywhere
// (charset_data.cpp); used by charset.cpp alone.
#ifndef MAILQUARRY_PLATFORM_CHARSET_DATA_H
#define MAILQUARRY_PLATFORM_CHARSET_DATA_H

namespace platform {

extern const char16_t kIso8859_10High[96];
extern const char16_t kIso8859_14High[96];
extern const char16_t kIso8859_16High[96];

struct Gb18030Run {
  unsigned index;
  char16_t codePoint;
};
extern const Gb18030Run kGb18030Runs[];
extern const unsigned kGb18030RunCount;
extern const unsigned kGb18030BmpEnd;

}  // namespace platform

#endif
