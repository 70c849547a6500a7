// charset-check: decodes every case of charset_cases.h through the charset
// seam and compares the UTF-16 with the expected text. The same program is
// built natively (build/charset-check) and for Windows (charset-check.exe,
// run under Wine by tests/windows/run_under_wine), so that both platforms'
// conversions are held to one table, and their printed output must match.
//
//   charset-check            names each case that differs; exit 1 if any
//   charset-check --print    also prints every case as
//                            charset|case|bytes in hex|UTF-16LE in hex|ok or DIFF
//   charset-check --sweep    prints what each charset of the table makes of
//                            every byte 0x80 to 0xFF and, in the double-byte
//                            charsets, of every byte 0x80 to 0xFF followed by
//                            every trail byte 0x40 to 0xFF (ISO-2022-JP: every
//                            JIS X 0208 pair and half-width katakana), a line
//                            per lead byte: charset|lead byte (none for single
//                            bytes)|first byte after it|UTF-16 of each, in hex
//
// It also checks that every name and alias of the table finds its entry,
// in any case, that the platform can convert every charset of the table
// (none is lacking a code page), and that each case fed in pieces reads as
// it does whole.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/charset.h"
#include "tests/support/charset_cases.h"

namespace {

std::string Hex(const unsigned char* data, size_t size) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", data[i]);
    out += two;
  }
  return out;
}

int CheckNames() {
  int failures = 0;
  size_t count = 0;
  const platform::CharsetEntry* table = platform::CharsetTable(&count);
  for (size_t i = 0; i < count; ++i) {
    if (platform::CCharsetDecoder(table[i]).Lacking()) {
      std::printf("%s: the platform has no conversion for it\n", table[i].name);
      ++failures;
    }
    std::string names = std::string(table[i].name) + " " + table[i].aliases;
    size_t at = 0;
    while (at < names.size()) {
      const size_t end = names.find(' ', at);
      std::string name = names.substr(at, end - at);
      at = end + 1;
      if (name.empty()) continue;
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (platform::FindCharset(name.data(), name.size()) != &table[i]) {
        std::printf("name %s does not find %s\n", name.c_str(), table[i].name);
        ++failures;
      }
    }
  }
  return failures;
}

// The case fed in pieces (byte by byte, and in two at every offset) must
// give the text the whole gives.
int CheckPieces(const platform::CharsetEntry& entry, const CharsetCase& c,
                const std::u16string& whole) {
  platform::CCharsetDecoder decoder(entry);
  for (size_t cut = 0; cut <= c.size + 1; ++cut) {
    std::u16string text;
    if (cut == c.size + 1) {
      for (size_t i = 0; i < c.size; ++i) decoder.Feed(c.bytes + i, 1, &text);
    } else {
      decoder.Feed(c.bytes, cut, &text);
      decoder.Feed(c.bytes + cut, c.size - cut, &text);
    }
    decoder.End(&text);
    if (text != whole) {
      std::printf("%s, %s: fed in pieces (cut %zu) it reads otherwise\n", c.charset, c.what, cut);
      return 1;
    }
  }
  return 0;
}

std::string Units(const std::u16string& text) {
  std::string out;
  char four[5];
  for (const char16_t unit : text) {
    std::snprintf(four, sizeof four, "%04x", static_cast<unsigned>(unit));
    out += four;
  }
  return out;
}

// One line: the sequences `prefix` + each byte from `first` to `last`,
// decoded apart: charset|prefix in hex|first in hex|UTF-16 of each in hex.
void SweepLine(const platform::CharsetEntry& entry, const std::string& prefix, unsigned first,
               unsigned last) {
  char byte[4];
  std::snprintf(byte, sizeof byte, "%02x", first);
  std::string line = std::string(entry.name) + "|" +
                     Hex(reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size()) +
                     "|" + byte + "|";
  for (unsigned b = first; b <= last; ++b) {
    std::string bytes = prefix;
    bytes += static_cast<char>(b);
    std::u16string text;
    platform::CCharsetDecoder(entry).Append(bytes.data(), bytes.size(), &text);
    line += Units(text);
    line += b == last ? '\n' : ' ';
  }
  std::fputs(line.c_str(), stdout);
}

void Sweep() {
  size_t count = 0;
  const platform::CharsetEntry* table = platform::CharsetTable(&count);
  for (size_t i = 0; i < count; ++i) {
    const platform::CharsetEntry& entry = table[i];
    switch (entry.form) {
      case platform::CharsetForm::kUtf8:
      case platform::CharsetForm::kAscii:
      case platform::CharsetForm::kUtf7:
        continue;  // decoded here alone
      case platform::CharsetForm::kIso2022Jp:
        SweepLine(entry, "\x1B(I", 0x21, 0x5F);
        for (unsigned row = 0x21; row <= 0x7E; ++row) {
          SweepLine(entry, std::string("\x1B$B") + static_cast<char>(row), 0x21, 0x7E);
        }
        continue;
      default:
        break;
    }
    SweepLine(entry, "", 0x80, 0xFF);
    if (entry.form == platform::CharsetForm::kSingleByte ||
        entry.form == platform::CharsetForm::kTable || entry.form == platform::CharsetForm::kThai) {
      continue;
    }
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
      SweepLine(entry, std::string(1, static_cast<char>(lead)), 0x40, 0xFF);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--sweep") == 0) {
    Sweep();
    return 0;
  }
  const bool print = argc == 2 && std::strcmp(argv[1], "--print") == 0;
  int failures = CheckNames();
  for (const CharsetCase& c : kCharsetCases) {
    const platform::CharsetEntry* entry = platform::FindCharset(c.charset, std::strlen(c.charset));
    std::u16string text;
    if (entry != nullptr) {
      platform::CCharsetDecoder decoder(*entry);
      decoder.Append(c.bytes, c.size, &text);
      failures += CheckPieces(*entry, c, text);
    }
    const bool same = entry != nullptr && text == c.expected;
    std::string units;
    for (const char16_t unit : text) {
      const unsigned char two[2] = {static_cast<unsigned char>(unit & 0xFF),
                                    static_cast<unsigned char>(unit >> 8)};
      units += Hex(two, 2);
    }
    if (print) {
      std::printf("%s|%s|%s|%s|%s\n", c.charset, c.what,
                  Hex(reinterpret_cast<const unsigned char*>(c.bytes), c.size).c_str(),
                  units.c_str(), same ? "ok" : "DIFF");
    } else if (!same) {
      std::printf("%s, %s: got UTF-16LE %s\n", c.charset, c.what, units.c_str());
    }
    if (!same) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
