/*
 * Implements CText's byte operations over a std::string, plus the platform-free UTF-16, UTF-8 and
 * base64 helpers. Assign and Append cut their input at its first zero byte, so the buffer never
 * holds a zero inside. AppendNonZero skips that search when the caller has already checked. Find
 * and FindLast map std::string::npos onto CText::npos. UpperCase hands the bytes to the
 * per-platform UpperCaseInPlace. AppendUtf8From16 sizes the string and lets WriteUtf8From16
 * convert straight into it.
 */
#include "platform/text.h"

#include <cstdint>
#include <cstring>

CText::CText(const char* zeroTerminated) {
  if (zeroTerminated != nullptr) m_bytes.assign(zeroTerminated);
}

void CText::Assign(const char* data, size_t length) {
  m_bytes.clear();
  Append(data, length);
}

void CText::Append(const char* data, size_t length) {
  // Null or empty input leaves the text as it is.
  if (data == nullptr || length == 0) return;
  if (length == 1) {
    // The common case of a reader that emits byte by byte, without a search.
    if (*data != '\0') m_bytes.push_back(*data);
    return;
  }
  // Only the bytes before the first zero are kept: "ab\0cd" with length 5 appends "ab".
  const void* zero = std::memchr(data, 0, length);
  if (zero != nullptr) length = static_cast<size_t>(static_cast<const char*>(zero) - data);
  m_bytes.append(data, length);
}

void CText::AppendNonZero(const char* data, size_t length) {
  if (data != nullptr && length > 0) m_bytes.append(data, length);
}

void CText::Truncate(size_t length) {
  if (length < m_bytes.size()) m_bytes.resize(length);
}

void CText::Keep(size_t start, size_t count) {
  // substr would throw for a start past the end, so that case empties the text instead.
  if (start >= m_bytes.size()) {
    m_bytes.clear();
    return;
  }
  // substr clips the count to what remains: Keep(2, 100) on "abcdef" keeps "cdef".
  m_bytes = m_bytes.substr(start, count);
}

size_t CText::Find(const char* pattern, size_t from) const {
  const size_t at = m_bytes.find(pattern, from);
  return at == std::string::npos ? npos : at;
}

size_t CText::FindLast(char byte) const {
  const size_t at = m_bytes.rfind(byte);
  return at == std::string::npos ? npos : at;
}

bool CText::Equals(const char* keyword) const { return m_bytes == keyword; }

bool CText::StartsWith(const char* prefix) const {
  // compare clips to the text's length, so a prefix longer than the text compares unequal.
  return m_bytes.compare(0, std::strlen(prefix), prefix) == 0;
}

void CText::UpperCase() {
  if (!m_bytes.empty()) platform::UpperCaseInPlace(&m_bytes[0], m_bytes.size());
}

namespace platform {

std::u16string Utf16LeUnits(const char* bytes, size_t length) {
  // An odd length drops the last byte: 5 bytes give 2 units.
  std::u16string units(length / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    // The low byte comes first: bytes 0x41 0x00 give unit 0x0041.
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  return units;
}

void AppendUtf8CodePoint(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char* WriteUtf8From16(const char16_t* units, size_t count, char* to) {
  for (size_t i = 0; i < count; ++i) {
    // Eight units of ASCII a step, as most header text is, then four.
    uint64_t four;
    uint64_t next;
    while (i + 8 <= count) {
      std::memcpy(&four, units + i, sizeof four);
      std::memcpy(&next, units + i + 4, sizeof next);
      // The mask keeps bits 7 to 15 of each 16-bit unit. Any set bit means a unit of 0x80 or more,
      // which ends the ASCII run.
      if (((four | next) & 0xFF80FF80FF80FF80u) != 0) break;
      // Read before written: `to` may point anywhere.
      char eight[8];
      for (int k = 0; k < 8; ++k) eight[k] = static_cast<char>(units[i + k]);
      std::memcpy(to, eight, sizeof eight);
      to += 8;
      i += 8;
    }
    while (i + 4 <= count) {
      std::memcpy(&four, units + i, sizeof four);
      if ((four & 0xFF80FF80FF80FF80u) != 0) break;
      const char16_t a = units[i], b = units[i + 1], c = units[i + 2], d = units[i + 3];
      to[0] = static_cast<char>(a);
      to[1] = static_cast<char>(b);
      to[2] = static_cast<char>(c);
      to[3] = static_cast<char>(d);
      to += 4;
      i += 4;
    }
    // The ASCII loops may have used up the last units.
    if (i == count) break;
    char32_t c = units[i];
    if (c < 0x80) {
      *to++ = static_cast<char>(c);
      continue;
    }
    // A high surrogate followed by a low one combines: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600, and both units are used.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    // The lead byte depends on the range. The continuation bytes are shared: the 0x3F-masked bits
    // 6 to 11 for three and four bytes, and the low six bits for all.
    if (c < 0x800) {
      *to++ = static_cast<char>(0xC0 | (c >> 6));
    } else {
      if (c < 0x10000) {
        *to++ = static_cast<char>(0xE0 | (c >> 12));
      } else {
        *to++ = static_cast<char>(0xF0 | (c >> 18));
        *to++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      }
      *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    *to++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return to;
}

void AppendUtf8From16(const char16_t* units, size_t count, std::string* out) {
  // Written in place into room for the most it can take (three bytes a
  // unit), then cut to what it took: one pass, no appends.
  const size_t start = out->size();
  // A surrogate pair is two units giving four bytes, under the six allotted, so three bytes a unit
  // always fits.
  out->resize(start + 3 * count);
  char* const begin = &(*out)[0];
  char* const end = WriteUtf8From16(units, count, begin + start);
  // The string ends right after the last byte written.
  out->resize(static_cast<size_t>(end - begin));
}

int Base64DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  // 'z' gives 25 + 26 = 51.
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace platform
