// The text buffer that holds every parameter, protocol line, answer and
// message: a growable byte string in the process's code page, with an
// explicit length and a terminating zero, never holding a zero byte inside.
#ifndef MAILQUARRY_PLATFORM_TEXT_H
#define MAILQUARRY_PLATFORM_TEXT_H

#include <cstddef>
#include <string>

class CText {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  CText() = default;
  // Takes the bytes up to the first zero byte.
  explicit CText(const char* zeroTerminated);

  const char* Data() const { return m_bytes.c_str(); }
  size_t Length() const { return m_bytes.size(); }
  bool Empty() const { return m_bytes.empty(); }

  // Replace or extend the text with at most `length` bytes of `data`,
  // stopping before the first zero byte. Failing to get memory throws.
  void Assign(const char* data, size_t length);
  void Append(const char* data, size_t length);
  // Appends bytes that the caller has made sure hold no zero byte, without
  // searching them again.
  void AppendNonZero(const char* data, size_t length);
  void Clear() { m_bytes.clear(); }
  void Truncate(size_t length);
  // Keeps the `count` bytes that begin at `start`, clipped to the text.
  void Keep(size_t start, size_t count);

  // Position of the first occurrence of `pattern` at or after `from`.
  // Every pattern the system searches for begins with a byte below 0x40,
  // which no double-byte code page uses as a trail byte, so a byte search
  // never matches inside a double-byte character.
  size_t Find(const char* pattern, size_t from = 0) const;
  // Position of the last occurrence of `byte` (below 0x40, as above).
  size_t FindLast(char byte) const;
  // Byte equality with a keyword, nothing ignored.
  bool Equals(const char* keyword) const;
  bool StartsWith(const char* prefix) const;

  // Upper-cases in place in the system's code page; the length stays.
  void UpperCase();

 private:
  std::string m_bytes;
};

namespace platform {
// Upper-cases `length` bytes in place in the system's code page, treating a
// double-byte character as one unit. One implementation per platform.
void UpperCaseInPlace(char* data, size_t length);

// UTF-16 text (the host's nvarchar and nchar) in the process's code page:
// the system's ANSI code page on Windows, UTF-8 elsewhere. With `exact` the
// answer is false, and `out` undefined, when a character has no exact
// counterpart there (no best-fit substitute, no default character, no
// unpaired surrogate); without it such a character becomes a substitute, as
// the database server's own conversion does.
bool WideToText(const char16_t* units, size_t count, bool exact, std::string* out);
// The other way, for text typed by a person: invalid input becomes U+FFFD.
std::u16string TextToWide(const std::string& text);
// UTF-16 little-endian bytes (the host's nvarchar and nchar) as code units;
// an odd last byte is left out.
std::u16string Utf16LeUnits(const char* bytes, size_t length);

// Platform-free pieces of the above and of the charset and header decoders:
// a code point appended in UTF-8; UTF-16 appended in UTF-8, an unpaired
// surrogate as U+FFFD (or written at `to`, which has room for three bytes a
// unit, giving the end of what it wrote); and the value of a base64 digit
// (RFC 4648), -1 for any other byte.
void AppendUtf8CodePoint(char32_t c, std::string* out);
void AppendUtf8From16(const char16_t* units, size_t count, std::string* out);
char* WriteUtf8From16(const char16_t* units, size_t count, char* to);
int Base64DigitValue(char c);

// `to` becomes a copy of bytes from elsewhere (never from `to` itself), in
// the room it has: cheaper than assign, which must allow for either.
inline void SetBytes(std::string& to, const char* data, size_t length) {
  to.clear();
  to.append(data, length);
}
}  // namespace platform

#endif
