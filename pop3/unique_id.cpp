#include "pop3/unique_id.h"

// Reads the number digit by digit into 64 bits, giving up past INT32_MAX. It then takes the id up
// to a blank and checks the whole line before either output is written.
bool ParseUidLine(const char* line, size_t length, int32_t& number, CText& uid) {
  const char* at = line;
  const char* const end = line + length;
  int64_t value = 0;
  const char* const digits = at;
  for (; at < end && *at >= '0' && *at <= '9'; ++at) {
    value = value * 10 + (*at - '0');
    if (value > INT32_MAX) return false;
  }
  // Needs at least one digit, a value of 1 or more, and a blank right after it, so "0 a" and "7"
  // fail.
  if (at == digits || value < 1 || at == end || *at != ' ') return false;
  while (at < end && *at == ' ') ++at;
  const char* const id = at;
  for (; at < end && *at != ' '; ++at) {
    const unsigned char byte = static_cast<unsigned char>(*at);
    if (byte < 0x21 || byte > 0x7E) return false;
  }
  const size_t idLength = static_cast<size_t>(at - id);
  while (at < end && *at == ' ') ++at;
  // Only blanks may follow the id: in "3 abc x", `at` stops at 'x' and the line fails.
  if (idLength == 0 || idLength > kMaxUidLength || at != end) return false;
  number = static_cast<int32_t>(value);
  uid.Assign(id, idLength);
  return true;
}
