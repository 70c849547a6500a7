/*
 * Turns mailbox names and other strings into IMAP arguments. EncodeMailboxName gives the modified
 * UTF-7 form: printable ASCII stays as it is, with "&" written "&-". Other characters are gathered
 * as UTF-16 units and written by FlushRun as "&", modified base64, "-". A name spelled INBOX in
 * any case becomes "INBOX". Write picks the lightest form the bytes allow: an atom, else a quoted
 * string, else a literal.
 */
#include "imap/mailbox_name.h"

#include <cstddef>
#include <cstdint>

namespace imap {

namespace {

// The next code point of `text` at `at`, which moves past it; false for
// bytes that are no UTF-8 character.
bool NextCodePoint(const std::string& text, size_t& at, uint32_t& codePoint) {
  // The lead byte sets how many continuation bytes follow and the smallest code point that length
  // may carry; the caller must keep `at` below the size.
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t count = 0;
  uint32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    ++at;
    return true;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1;
    minimum = 0x80;
    codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2;
    minimum = 0x800;
    codePoint = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3;
    minimum = 0x10000;
    codePoint = lead & 0x07u;
  } else {
    return false;  // a continuation byte, C0 or C1 (always overlong), or F5..FF
  }
  // The lead and `count` bytes after it must fit. E2 as the last-but-one byte leaves 2 bytes for
  // count 2, and is refused.
  if (text.size() - at <= count) return false;
  for (size_t i = 1; i <= count; ++i) {
    const unsigned char trail = static_cast<unsigned char>(text[at + i]);
    if ((trail & 0xC0u) != 0x80u) return false;
    codePoint = codePoint << 6 | (trail & 0x3Fu);
  }
  // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800) and values past U+10FFFF (F4 90 80
  // 80).
  if (codePoint < minimum || codePoint > 0x10FFFF) return false;
  // UTF-16 surrogates are no characters and are refused.
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
  at += count + 1;
  return true;
}

// Writes a run of UTF-16 code units as "&", their modified base64, "-".
void FlushRun(const std::u16string& run, std::string& out) {
  if (run.empty()) return;
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string bytes;
  for (const char16_t unit : run) {
    // Each unit goes out as two bytes, high byte first.
    bytes += static_cast<char>(unit >> 8);
    bytes += static_cast<char>(unit & 0xFF);
  }
  out += '&';
  size_t i = 0;
  // Every 3 bytes become 4 letters of 6 bits each.
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  // Without padding: one byte left is two letters, two bytes are three.
  const size_t left = bytes.size() - i;
  // U+00E9 is bytes 00 E9: left is 2, group 0x00E900 gives indexes 0, 14, 36, so the run is
  // written "&AOk-".
  if (left > 0) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    if (left == 2) out += kAlphabet[group >> 6 & 63];
  }
  out += '-';
}

bool IsInbox(const std::string& name) {
  static const char kInbox[] = "INBOX";
  if (name.size() != sizeof kInbox - 1) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kInbox[i]) return false;
  }
  return true;
}

// A byte an atom may hold in an astring: printable US-ASCII but the
// parentheses, "{", the wildcards "%" and "*", the quote and "\". "]" may
// stand in an astring, though not in an atom elsewhere.
bool IsAstringByte(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F) return false;
  switch (c) {
    case '(':
    case ')':
    case '{':
    case '%':
    case '*':
    case '"':
    case '\\':
      return false;
    default:
      return true;
  }
}

bool Write(const std::string& bytes, bool atomAllowed, bool utf8, CImapArgument& argument) {
  argument.text.clear();
  // An empty string is never an atom; it goes out quoted as "".
  bool atom = atomAllowed && !bytes.empty();
  bool quoted = true;
  for (const char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == 0) return false;
    atom = atom && IsAstringByte(c);
    // CR and LF never stand in a quoted string, and neither do bytes of 0x80 and above unless
    // UTF-8 is on.
    quoted = quoted && (byte < 0x80 || utf8) && c != '\r' && c != '\n';
  }
  // An atom NIL would read as no string at all to some servers.
  if (atom && !(bytes.size() == 3 && (bytes[0] | 0x20) == 'n' && (bytes[1] | 0x20) == 'i' &&
                (bytes[2] | 0x20) == 'l')) {
    argument.form = CImapArgument::Form::kAtom;
    argument.text = bytes;
    return true;
  }
  if (quoted) {
    argument.form = CImapArgument::Form::kQuoted;
    argument.text += '"';
    for (const char c : bytes) {
      if (c == '"' || c == '\\') argument.text += '\\';
      argument.text += c;
    }
    argument.text += '"';
    return true;
  }
  // The text keeps the raw bytes; the form tells the caller to send them as a literal.
  argument.form = CImapArgument::Form::kLiteral;
  argument.text = bytes;
  return true;
}

}  // namespace

bool EncodeMailboxName(const std::string& utf8, std::string& encoded) {
  encoded.clear();
  if (IsInbox(utf8)) {
    encoded = "INBOX";
    return true;
  }
  std::u16string run;
  size_t at = 0;
  while (at < utf8.size()) {
    uint32_t codePoint = 0;
    // One byte that is not UTF-8 empties the output and fails the whole name.
    if (!NextCodePoint(utf8, at, codePoint)) {
      encoded.clear();
      return false;
    }
    // Any open run is written out before a printable character, so the base64 ends at the "-" just
    // before it.
    if (codePoint >= 0x20 && codePoint <= 0x7E) {
      FlushRun(run, encoded);
      run.clear();
      encoded += static_cast<char>(codePoint);
      if (codePoint == '&') encoded += '-';
      continue;
    }
    // U+1F600 becomes 0xF600 after subtracting, then the pair D83D DE00.
    if (codePoint >= 0x10000) {
      codePoint -= 0x10000;
      run += static_cast<char16_t>(0xD800 + (codePoint >> 10));
      run += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
    } else {
      run += static_cast<char16_t>(codePoint);
    }
  }
  // Writes the run left open at the name's end.
  FlushRun(run, encoded);
  return true;
}

bool WriteAstring(const std::string& bytes, CImapArgument& argument) {
  return Write(bytes, true, false, argument);
}

bool WriteString(const std::string& bytes, CImapArgument& argument) {
  return Write(bytes, false, false, argument);
}

bool WriteUtf8Mailbox(const std::string& utf8, CImapArgument& argument) {
  // INBOX goes out as the plain atom whatever case it came in.
  if (IsInbox(utf8)) return Write("INBOX", true, false, argument);
  // With UTF-8 on, bytes of 0x80 and above may stand in a quoted string instead of a literal.
  return Write(utf8, true, true, argument);
}

}  // namespace imap
