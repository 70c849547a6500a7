// JSON strings for the tools that print decoded text for the differential
// tests (mime-fields, mime-parts): UTF-16 with \uXXXX escapes for everything
// outside printable ASCII, so that a lone surrogate would show; bytes the
// same way, one escape per byte above 0x7F.
#ifndef MAILQUARRY_TESTS_SUPPORT_JSON_TEXT_H
#define MAILQUARRY_TESTS_SUPPORT_JSON_TEXT_H

#include <cstdio>
#include <string>

inline void JsonEscape(char16_t unit, std::string* out) {
  if (unit == '"' || unit == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(unit));
  } else if (unit >= 0x20 && unit < 0x7F) {
    out->push_back(static_cast<char>(unit));
  } else {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
    *out += escaped;
  }
}

inline std::string Json(const std::u16string& text) {
  std::string out = "\"";
  for (const char16_t unit : text) JsonEscape(unit, &out);
  return out + "\"";
}

inline std::string Json(const std::string& bytes) {
  std::string out = "\"";
  for (const char c : bytes) JsonEscape(static_cast<unsigned char>(c), &out);
  return out + "\"";
}

#endif
