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

// The two-byte pairs that GB18030 reads otherwise than GBK, in runs sorted by
// `first` (charset_gb18030.cpp, written by tools/gb18030-pairs).
struct Gb18030PairRun {
  unsigned short first;
  unsigned short count;
  char32_t codePoint;
};
extern const Gb18030PairRun kGb18030PairRuns[];
extern const unsigned kGb18030PairRunCount;

}  // namespace platform

#endif
