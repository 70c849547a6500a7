// Upper-casing where there is no ANSI code page: the process's text is taken
// as single-byte and only the ASCII letters change, so the result does not
// depend on whatever locale the host process has set. Text from UTF-16 is
// UTF-8 here, whatever the locale.
#include "platform/text.h"

namespace platform {

namespace {

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

bool WideToText(const char16_t* units, size_t count, bool exact, std::string* out) {
  out->clear();
  for (size_t i = 0; i < count; ++i) {
    const char16_t u = units[i];
    if (IsHigh(u) && i + 1 < count && IsLow(units[i + 1])) {
      AppendUtf8CodePoint(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00),
                 out);
      ++i;
    } else if (IsHigh(u) || IsLow(u)) {
      // An unpaired surrogate is no character at all.
      if (exact) return false;
      out->push_back('?');
    } else {
      AppendUtf8CodePoint(u, out);
    }
  }
  return true;
}

std::u16string TextToWide(const std::string& text) {
  std::u16string wide;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t size = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
    char32_t c = size == 1 ? lead : size == 2 ? lead & 0x1F : size == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = size != 0 && i + size <= text.size();
    for (size_t k = 1; valid && k < size; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = c << 6 | (next & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (c < least[size] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
    if (!valid) {
      wide.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      wide.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(c));
    }
    i += size;
  }
  return wide;
}

void UpperCaseInPlace(char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (data[i] >= 'a' && data[i] <= 'z') data[i] = static_cast<char>(data[i] - 'a' + 'A');
  }
}

}  // namespace platform
