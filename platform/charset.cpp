// The table of charsets and the walks over their bytes, the same on every
// platform; charset_posix.cpp and charset_win.cpp convert single characters.
#include "platform/charset.h"

#include <algorithm>
#include <cstring>

#include "platform/charset_data.h"
#include "platform/text.h"

namespace platform {

namespace {

// Every sequence a decoder cannot read, and every conversion refused below, becomes this one unit.
constexpr char16_t kReplacement = 0xFFFD;

// Windows' code pages and iconv's names are the same conversions: Shift_JIS,
// EUC-JP and ISO-2022-JP all read through code page 932 (as Windows and
// Japanese mail programs read them), the Chinese and Korean names through
// the Windows supersets of their standards (GBK, Big5 with Microsoft's
// extensions, Unified Hangul), which senders use under the older names.
const CharsetEntry kCharsets[] = {
    {"utf-8", "utf8 unicode-1-1-utf-8 ", CharsetForm::kUtf8, nullptr, 0, false, nullptr},
    {"us-ascii",
     "ascii us ansi_x3.4-1968 ansi_x3.4-1986 iso646-us iso_646.irv:1991 cp367 ibm367 "
     "csascii iso-ir-6 ",
     CharsetForm::kAscii, nullptr, 0, false, nullptr},
    {"iso-8859-1",
     "iso8859-1 iso_8859-1 iso_8859-1:1987 latin1 l1 cp819 ibm819 iso-ir-100 "
     "csisolatin1 ",
     CharsetForm::kSingleByte, "ISO-8859-1", 28591, true, nullptr},
    {"iso-8859-2", "iso8859-2 iso_8859-2 iso_8859-2:1987 latin2 l2 iso-ir-101 csisolatin2 ",
     CharsetForm::kSingleByte, "ISO-8859-2", 28592, true, nullptr},
    {"iso-8859-3", "iso8859-3 iso_8859-3 iso_8859-3:1988 latin3 l3 iso-ir-109 csisolatin3 ",
     CharsetForm::kSingleByte, "ISO-8859-3", 28593, true, nullptr},
    {"iso-8859-4", "iso8859-4 iso_8859-4 iso_8859-4:1988 latin4 l4 iso-ir-110 csisolatin4 ",
     CharsetForm::kSingleByte, "ISO-8859-4", 28594, true, nullptr},
    {"iso-8859-5", "iso8859-5 iso_8859-5 iso_8859-5:1988 cyrillic iso-ir-144 csisolatincyrillic ",
     CharsetForm::kSingleByte, "ISO-8859-5", 28595, true, nullptr},
    {"iso-8859-6",
     "iso8859-6 iso_8859-6 iso_8859-6:1987 arabic asmo-708 ecma-114 iso-ir-127 "
     "csisolatinarabic ",
     CharsetForm::kSingleByte, "ISO-8859-6", 28596, true, nullptr},
    {"iso-8859-7",
     "iso8859-7 iso_8859-7 iso_8859-7:1987 greek greek8 elot_928 ecma-118 "
     "iso-ir-126 csisolatingreek ",
     CharsetForm::kTable, nullptr, 0, true, kIso8859_7},
    {"iso-8859-8",
     "iso8859-8 iso_8859-8 iso_8859-8:1988 hebrew iso-ir-138 csisolatinhebrew "
     "iso-8859-8-i iso-8859-8-e visual logical ",
     CharsetForm::kTable, nullptr, 0, true, kIso8859_8},
    {"iso-8859-9", "iso8859-9 iso_8859-9 iso_8859-9:1989 latin5 l5 iso-ir-148 csisolatin5 ",
     CharsetForm::kSingleByte, "ISO-8859-9", 28599, true, nullptr},
    {"iso-8859-10", "iso8859-10 iso_8859-10 iso_8859-10:1992 latin6 l6 iso-ir-157 csisolatin6 ",
     CharsetForm::kTable, nullptr, 0, true, kIso8859_10},
    {"iso-8859-11", "iso8859-11 iso_8859-11 tis-620 tis620 ", CharsetForm::kThai, nullptr, 0, true,
     nullptr},
    {"iso-8859-13", "iso8859-13 iso_8859-13 latin7 l7 ", CharsetForm::kSingleByte, "ISO-8859-13",
     28603, true, nullptr},
    {"iso-8859-14", "iso8859-14 iso_8859-14 iso_8859-14:1998 latin8 l8 iso-celtic iso-ir-199 ",
     CharsetForm::kTable, nullptr, 0, true, kIso8859_14},
    {"iso-8859-15", "iso8859-15 iso_8859-15 latin-9 latin9 l9 csisolatin9 ",
     CharsetForm::kSingleByte, "ISO-8859-15", 28605, true, nullptr},
    {"iso-8859-16", "iso8859-16 iso_8859-16 iso_8859-16:2001 latin10 l10 iso-ir-226 ",
     CharsetForm::kTable, nullptr, 0, true, kIso8859_16},
    {"windows-1250", "cp1250 x-cp1250 ", CharsetForm::kSingleByte, "CP1250", 1250, false, nullptr},
    {"windows-1251", "cp1251 x-cp1251 ", CharsetForm::kSingleByte, "CP1251", 1251, false, nullptr},
    {"windows-1252", "cp1252 x-cp1252 ", CharsetForm::kSingleByte, "CP1252", 1252, false, nullptr},
    {"windows-1253", "cp1253 x-cp1253 ", CharsetForm::kSingleByte, "CP1253", 1253, false, nullptr},
    {"windows-1254", "cp1254 x-cp1254 ", CharsetForm::kSingleByte, "CP1254", 1254, false, nullptr},
    {"windows-1255", "cp1255 x-cp1255 ", CharsetForm::kTable, nullptr, 0, false, kWindows1255},
    {"windows-1256", "cp1256 x-cp1256 ", CharsetForm::kSingleByte, "CP1256", 1256, false, nullptr},
    {"windows-1257", "cp1257 x-cp1257 ", CharsetForm::kSingleByte, "CP1257", 1257, false, nullptr},
    {"windows-1258", "cp1258 x-cp1258 ", CharsetForm::kSingleByte, "CP1258", 1258, false, nullptr},
    {"koi8-r", "koi8r koi8 cskoi8r ", CharsetForm::kSingleByte, "KOI8-R", 20866, false, nullptr},
    {"koi8-u", "koi8u ", CharsetForm::kTable, nullptr, 0, false, kKoi8U},
    {"gbk",
     "gb2312 gb_2312 gb_2312-80 csgb2312 euc-cn euccn x-euc-cn cp936 ms936 windows-936 "
     "chinese iso-ir-58 csiso58gb231280 x-gbk ",
     CharsetForm::kDoubleByte, "CP936", 936, false, nullptr},
    {"gb18030", "gb-18030 ", CharsetForm::kGb18030, "CP936", 936, false, nullptr},
    {"big5", "big-5 big5-hkscs cn-big5 csbig5 x-x-big5 cp950 ms950 windows-950 ",
     CharsetForm::kDoubleByte, "CP950", 950, false, nullptr},
    {"shift_jis",
     "shift-jis sjis x-sjis ms_kanji csshiftjis windows-31j cp932 ms932 "
     "windows-932 ",
     CharsetForm::kShiftJis, "CP932", 932, false, nullptr},
    {"euc-jp", "eucjp x-euc-jp cseucpkdfmtjapanese ", CharsetForm::kEucJp, "CP932", 932, false,
     nullptr},
    {"iso-2022-jp", "csiso2022jp ", CharsetForm::kIso2022Jp, "CP932", 932, false, nullptr},
    {"euc-kr",
     "euckr ks_c_5601-1987 ks_c_5601-1989 ks_c_5601 ksc_5601 ksc5601 korean "
     "iso-ir-149 csksc56011987 cseuckr cp949 ms949 windows-949 uhc x-windows-949 ",
     CharsetForm::kDoubleByte, "CP949", 949, false, nullptr},
    {"utf-7", "utf7 unicode-1-1-utf-7 csunicode11utf7 ", CharsetForm::kUtf7, nullptr, 0, false,
     nullptr},
};
// FindCharset searches the entries in this order, so a name listed by two entries would resolve to
// the earlier one.
constexpr size_t kCharsetCount = sizeof kCharsets / sizeof kCharsets[0];

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the caller's name is lowered, so the table's names and aliases must be held in lower case:
// "Latin1" then finds "latin1". The lengths must agree first, so a prefix such as "latin" matches
// nothing.
bool SameName(const char* listed, size_t listedLength, const char* name, size_t length) {
  if (listedLength != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (listed[i] != Lower(name[i])) return false;
  }
  return true;
}

// Walks the space-separated alias list. Each alias, the last included, must end with a space: the
// end of an alias is found with strchr, and the walk stops at the NUL after the final space.
bool Listed(const CharsetEntry& entry, const char* name, size_t length) {
  if (SameName(entry.name, std::strlen(entry.name), name, length)) return true;
  for (const char* alias = entry.aliases; *alias != '\0';) {
    const char* end = std::strchr(alias, ' ');
    if (SameName(alias, static_cast<size_t>(end - alias), name, length)) return true;
    alias = end + 1;
  }
  return false;
}

// Code points from U+10000 become a surrogate pair. For U+1F600, the subtraction leaves 0xF600,
// whose top ten bits are 0x3D and low ten 0x200, giving D83D DE00. Smaller values go out as one
// unit.
void AppendCodePoint(char32_t c, std::u16string* out) {
  if (c >= 0x10000) {
    out->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(c));
  }
}

// The length of the well-formed UTF-8 character at `data`, or 0 with
// `invalid` set to the length of the maximal subpart that is not one.
size_t Utf8Character(const unsigned char* data, size_t length, char32_t* c, size_t* invalid) {
  // The bounds of the second byte follow well-formed UTF-8. After E0 it is at least A0 (no
  // overlong form); after ED at most 9F (no surrogates). After F0 it is at least 90, and after F4
  // at most 8F (nothing past U+10FFFF). C0, C1, F5 to FF and a lone continuation byte fail with
  // `invalid` 1.
  const unsigned char lead = data[0];
  if (lead < 0x80) {
    *c = lead;
    return 1;
  }
  size_t size = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *invalid = 1;
    return 0;
  }
  char32_t value = lead & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < size; ++k) {
    // A byte past the end reads as 0 only to fail the test: a character cut short, such as E2 82
    // at the end, reports `invalid` 2, the bytes that were there.
    const unsigned char next = k < length ? data[k] : 0;
    const unsigned char least = k == 1 ? low : 0x80;
    const unsigned char most = k == 1 ? high : 0xBF;
    // `invalid` is k, the bytes that made a valid start: E2 82 41 gives 2, so one U+FFFD stands
    // for E2 82 and 41 is read again as itself.
    if (k >= length || next < least || next > most) {
      *invalid = k;
      return 0;
    }
    value = value << 6 | (next & 0x3F);
  }
  *c = value;
  return size;
}

}  // namespace

// The UTF-16 units a run yields come through here. A high surrogate waits in m_high, and only a
// low one right after it completes the pair. A high surrogate followed by anything else gives
// U+FFFD, and the new unit is then judged on its own.
void CUtf7Reader::Add(char16_t unit, std::u16string* out) {
  // Pairs of surrogates are joined, a lone one replaced.
  if (m_high != 0) {
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out->push_back(m_high);
      out->push_back(unit);
      m_high = 0;
      return;
    }
    out->push_back(kReplacement);
    m_high = 0;
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    m_high = unit;
  } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
    out->push_back(kReplacement);
  } else {
    out->push_back(unit);
  }
}

// A waiting high surrogate is lost to U+FFFD when the run ends. Left-over bits must be fewer than
// six and all zero. "+AGE-" decodes 18 bits, 16 of them U+0061, and leaves two zero bits, so
// nothing is added; a whole unused digit or a set bit adds one U+FFFD.
void CUtf7Reader::CloseRun(std::u16string* out) {
  if (m_high != 0) out->push_back(kReplacement);
  m_high = 0;
  // Left-over bits are padding: fewer than six, all zero.
  if (m_bits >= 6 || (m_buffer & ((1u << m_bits) - 1)) != 0) out->push_back(kReplacement);
  m_state = State::kDirect;
}

void CUtf7Reader::Feed(const unsigned char* data, size_t length, std::u16string* out) {
  size_t i = 0;
  while (i < length) {
    const unsigned char c = data[i];
    switch (m_state) {
      case State::kDirect:
        if (c == '+') {
          m_state = State::kPlus;
        } else {
          // Outside a run only ASCII stands for itself; a byte of 0x80 or above is U+FFFD.
          out->push_back(c < 0x80 ? c : kReplacement);
        }
        ++i;
        continue;
      case State::kPlus:
        if (c == '-') {  // "+-" is a plus sign
          out->push_back('+');
          m_state = State::kDirect;
          ++i;
          continue;
        }
        // Any byte but '-' after '+' starts a run and is not consumed, so the loop reads it again
        // as the run's first digit.
        m_state = State::kRun;
        m_bits = 0;
        m_buffer = 0;
        continue;
      case State::kRun: {
        const int value = platform::Base64DigitValue(static_cast<char>(c));
        // A byte outside the base64 alphabet closes the run and, unless it is the '-', is read
        // again in the direct state.
        if (value < 0) {
          CloseRun(out);
          if (c == '-') ++i;  // the '-' that ends a run is absorbed
          continue;
        }
        // At most 20 unread bits are ever pending (14 left over plus a new digit's six), so the
        // 24-bit mask drops only bits already written.
        m_buffer = (m_buffer << 6 | static_cast<unsigned>(value)) & 0xFFFFFF;
        m_bits += 6;
        if (m_bits >= 16) {
          m_bits -= 16;
          Add(static_cast<char16_t>(m_buffer >> m_bits), out);
        }
        ++i;
        continue;
      }
    }
  }
}

// A text that ends inside a run is closed as if '-' followed, with the same surrogate and padding
// checks.
void CUtf7Reader::End(std::u16string* out) {
  if (m_state == State::kRun) CloseRun(out);
  m_state = State::kDirect;
}

namespace {

// The character of a GB18030 pair that GB18030 reads otherwise than GBK.
bool Gb18030Pair(unsigned char lead, unsigned char trail, char32_t* c) {
  // Trail bytes below 0x40, 0x7F and 0xFF are never part of a pair. Each lead has 190 trails (0x40
  // to 0x7E, then 0x80 to 0xFE), so place() numbers pairs without the gap: place(0x8140) is 0 and
  // place(0x8180) is 63.
  if (trail < 0x40 || trail == 0x7F || trail == 0xFF) return false;
  // A pair's place among all pairs, counted from 81 40.
  auto place = [](unsigned pair) {
    const unsigned second = pair & 0xFF;
    return ((pair >> 8) - 0x81) * 190 + second - (second < 0x7F ? 0x40 : 0x41);
  };
  const unsigned pair = static_cast<unsigned>(lead) << 8 | trail;
  // The run that may hold the pair is the last one starting at or below it. The pair belongs to
  // that run only while its place lies within the run's count. Its character is the run's first
  // code point plus that distance.
  const Gb18030PairRun* const after =
      std::upper_bound(kGb18030PairRuns, kGb18030PairRuns + kGb18030PairRunCount, pair,
                       [](unsigned value, const Gb18030PairRun& run) { return value < run.first; });
  if (after == kGb18030PairRuns) return false;
  const Gb18030PairRun& run = after[-1];
  if (place(pair) - place(run.first) >= run.count) return false;
  *c = run.codePoint + (place(pair) - place(run.first));
  return true;
}

// A JIS X 0208 row and cell (0x21 to 0x7E each) as the Shift_JIS pair.
void JisToShiftJis(unsigned char row, unsigned char cell, unsigned char* lead,
                   unsigned char* trail) {
  // Each Shift_JIS lead byte holds two JIS rows. Row 0x21, cell 0x21 gives 81 40; row 0x30, cell
  // 0x21 gives 88 9F. Leads reaching 0xA0 move up by 0x40, past the single-byte range A0 to DF,
  // and the trails of odd rows skip 0x7F.
  unsigned first = ((row + 1u) >> 1) + 0x70;
  if (first >= 0xA0) first += 0x40;
  unsigned second = 0;
  if ((row & 1) != 0) {
    second = cell + 0x1Fu;
    if (second >= 0x7F) ++second;
  } else {
    second = cell + 0x7Eu;
  }
  *lead = static_cast<unsigned char>(first);
  *trail = static_cast<unsigned char>(second);
}

}  // namespace

// A linear search in table order; nullptr when no entry lists the name.
const CharsetEntry* FindCharset(const char* name, size_t length) {
  for (const CharsetEntry& entry : kCharsets) {
    if (Listed(entry, name, length)) return &entry;
  }
  return nullptr;
}

const CharsetEntry& Windows1252() {
  // Looked up once and kept; the table lists windows-1252, so the pointer is never null, and 12 is
  // that name's length.
  static const CharsetEntry* const entry = FindCharset("windows-1252", 12);
  return *entry;
}

const CharsetEntry* CharsetTable(size_t* count) {
  *count = kCharsetCount;
  return kCharsets;
}

namespace {

// How many bytes from the start are ASCII, eight at a time where it can:
// most header text is nothing else.
size_t AsciiPrefix(const unsigned char* bytes, size_t length) {
  // Eight bytes at a time through memcpy, which needs no alignment; the mask tests the top bit of
  // each byte. The byte loop then finds the exact place inside the word that failed, or finishes a
  // tail shorter than eight.
  size_t i = 0;
  uint64_t eight;
  while (i + sizeof eight <= length) {
    std::memcpy(&eight, bytes + i, sizeof eight);
    if ((eight & 0x8080808080808080u) != 0) break;
    i += sizeof eight;
  }
  while (i < length && bytes[i] < 0x80) ++i;
  return i;
}

}  // namespace

bool IsAscii(const char* data, size_t length) {
  return AsciiPrefix(reinterpret_cast<const unsigned char*>(data), length) == length;
}

void AppendAscii(const char* data, size_t length, std::u16string* out) {
  // The string grows once and is written in place; each byte becomes the unit of its own value.
  const size_t at = out->size();
  out->resize(at + length);
  char16_t* to = &(*out)[at];
  for (const char* from = data; from != data + length; ++from) {
    *to++ = static_cast<unsigned char>(*from);
  }
}

// Empty text counts as UTF-8; any ill-formed or truncated sequence makes the answer false.
bool IsUtf8(const char* data, size_t length) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < length) {
    i += AsciiPrefix(bytes + i, length - i);
    if (i == length) break;
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t c = 0;
    size_t invalid = 0;
    const size_t size = Utf8Character(bytes + i, length - i, &c, &invalid);
    if (size == 0) return false;
    i += size;
  }
  return true;
}

// Each maximal ill-formed subpart becomes one U+FFFD: C3 28 gives U+FFFD and then "(", since 28
// cannot follow C3 and is read again.
void AppendUtf8(const char* data, size_t length, std::u16string* out) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < length) {
    if (bytes[i] < 0x80) {
      // A run of ASCII in one step: most header text is nothing else.
      const size_t end = i + AsciiPrefix(bytes + i, length - i);
      AppendAscii(data + i, end - i, out);
      i = end;
      continue;
    }
    char32_t c = 0;
    size_t invalid = 0;
    const size_t size = Utf8Character(bytes + i, length - i, &c, &invalid);
    if (size == 0) {
      out->push_back(kReplacement);
      i += invalid;
      continue;
    }
    AppendCodePoint(c, out);
    i += size;
  }
}

CCharsetDecoder::CCharsetDecoder(const CharsetEntry& entry) : m_entry(entry), m_converter(entry) {}

// The platform's character for one sequence, refused where the platform
// fills a place that the charset leaves undefined (to its users, or empty):
// - with a private-use character (U+E000 to U+F8FF): Windows and Wine give
//   one for every end-user-defined place of their double-byte code pages
//   (GBK's AAA1-AFFE, F8A1-FEFE and A140-A7A0, Big5's 8140-A0FE, C6A1-C8FE
//   and FA40-FEFE, the rows C9 and FE of Unified Hangul, Shift_JIS's
//   F040-F9FC) and for the places GBK leaves empty; iconv gives none, but
//   for Shift_JIS's and Big5's C6A1-C8FE, where it gives the same;
// - with the C1 control of the byte's own number, for a byte of 0x80 to 0x9F
//   alone in a charset that has no C1 controls: Windows fills the gaps of its
//   single-byte code pages so, where iconv finds no character, and the byte
//   0x80 of 932, 949 and 950 (iconv's CP950 too).
// Each becomes U+FFFD on every platform, as any other undefined sequence.
bool CCharsetDecoder::Convert(const char* bytes, size_t size, std::u16string* out) {
  // `at` marks where this call's units begin, so only they are checked and, on refusal, removed.
  // The string is then as before, and the caller adds its own U+FFFD.
  const size_t at = out->size();
  if (!m_converter.Convert(bytes, size, out)) return false;
  bool defined = true;
  for (size_t k = at; k < out->size(); ++k) {
    if ((*out)[k] >= 0xE000 && (*out)[k] <= 0xF8FF) defined = false;
  }
  const unsigned char first = static_cast<unsigned char>(bytes[0]);
  // A lone byte from 0x80 to 0x9F that came back as the same number is the platform's filler,
  // unless the entry's c1Defined is set, as it is for the table's ISO 8859 charsets.
  if (size == 1 && !m_entry.c1Defined && first >= 0x80 && first <= 0x9F && out->size() == at + 1 &&
      (*out)[at] == first) {
    defined = false;
  }
  if (!defined) out->resize(at);
  return defined;
}

void CCharsetDecoder::Append(const char* data, size_t length, std::u16string* out) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  switch (m_entry.form) {
    case CharsetForm::kUtf8:
      AppendUtf8(data, length, out);
      return;
    case CharsetForm::kAscii:
      // In us-ascii a byte with the top bit set is undefined.
      for (size_t i = 0; i < length; ++i) out->push_back(bytes[i] < 0x80 ? bytes[i] : kReplacement);
      return;
    case CharsetForm::kUtf7: {
      // A fresh reader for each call, so a UTF-7 run never carries over from one Append to the
      // next.
      CUtf7Reader reader;
      reader.Feed(bytes, length, out);
      reader.End(out);
      return;
    }
    case CharsetForm::kSingleByte:
      AppendSingleByte(bytes, length, out);
      return;
    case CharsetForm::kTable:
      for (size_t i = 0; i < length; ++i) {
        // The table holds the 128 characters of bytes 0x80 to 0xFF, indexed by the byte minus
        // 0x80.
        out->push_back(bytes[i] < 0x80 ? bytes[i] : m_entry.table[bytes[i] - 0x80]);
      }
      return;
    case CharsetForm::kThai:
      for (size_t i = 0; i < length; ++i) {
        const unsigned char b = bytes[i];
        // The Thai letters run in order from U+0E01: 0xA1 is U+0E01 and 0xDF is U+0E3F. Bytes 0xDB
        // to 0xDE and 0xFC to 0xFF have none, and bytes up to 0xA0 stand for themselves.
        const bool thai = (b >= 0xA1 && b <= 0xDA) || (b >= 0xDF && b <= 0xFB);
        out->push_back(b <= 0xA0 ? b
                       : thai    ? static_cast<char16_t>(0x0E01 + (b - 0xA1))
                                 : kReplacement);
      }
      return;
    case CharsetForm::kDoubleByte:
    case CharsetForm::kShiftJis:
      AppendDoubleByte(bytes, length, out);
      return;
    case CharsetForm::kEucJp:
      AppendEucJp(bytes, length, out);
      return;
    case CharsetForm::kIso2022Jp:
      AppendIso2022Jp(bytes, length, out);
      return;
    case CharsetForm::kGb18030:
      AppendGb18030(bytes, length, out);
      return;
  }
}

void CCharsetDecoder::AppendSingleByte(const unsigned char* data, size_t length,
                                       std::u16string* out) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char b = data[i];
    if (b < 0x80) {
      out->push_back(b);
      continue;
    }
    // The 128 high characters are converted once, on the first high byte, each through Convert so
    // the platform's filler becomes U+FFFD. A byte that yields other than exactly one unit is
    // U+FFFD too. Every later byte is one lookup.
    if (!m_highReady) {
      std::u16string one;
      for (unsigned high = 0x80; high <= 0xFF; ++high) {
        const char byte = static_cast<char>(high);
        one.clear();
        m_high[high - 0x80] = Convert(&byte, 1, &one) && one.size() == 1 ? one[0] : kReplacement;
      }
      m_highReady = true;
    }
    out->push_back(m_high[b - 0x80]);
  }
}

void CCharsetDecoder::AppendShiftJis(unsigned char lead, unsigned char trail, bool pair,
                                     std::u16string* out) {
  // With `pair` false only the lead byte is converted, as a half-width katakana is one byte in
  // Shift_JIS.
  const char bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
  if (!Convert(bytes, pair ? 2 : 1, out)) out->push_back(kReplacement);
}

void CCharsetDecoder::AppendDoubleByte(const unsigned char* data, size_t length,
                                       std::u16string* out) {
  const bool shiftJis = m_entry.form == CharsetForm::kShiftJis;
  size_t i = 0;
  while (i < length) {
    const unsigned char b = data[i];
    if (b < 0x80) {
      out->push_back(b);
      ++i;
      continue;
    }
    // Shift_JIS leads are 81 to 9F and E0 to FC; the other double-byte charsets take 81 to FE. A
    // high byte that leads nothing, such as 0x80 or Shift_JIS's A1 to DF, is converted alone.
    const bool lead =
        shiftJis ? (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC) : b >= 0x81 && b <= 0xFE;
    if (!lead) {
      const char byte = static_cast<char>(b);
      if (!Convert(&byte, 1, out)) out->push_back(kReplacement);
      ++i;
      continue;
    }
    i += AppendPair(data + i, length - i, out);
  }
}

size_t CCharsetDecoder::AppendPair(const unsigned char* data, size_t length, std::u16string* out) {
  // A lead byte at the end of the text has no trail: it gives U+FFFD and is consumed.
  if (length < 2) {
    out->push_back(kReplacement);  // a lead byte at the end
    return 1;
  }
  const char pair[2] = {static_cast<char>(data[0]), static_cast<char>(data[1])};
  if (Convert(pair, 2, out)) return 2;
  // An ASCII byte after a lead byte stands for itself.
  out->push_back(kReplacement);
  // A refused pair whose trail is ASCII consumes only the lead, so in "81 0A" the line feed is
  // still read; otherwise both bytes go.
  return data[1] < 0x80 ? 1 : 2;
}

void CCharsetDecoder::AppendEucJp(const unsigned char* data, size_t length, std::u16string* out) {
  // EUC-JP is turned into Shift_JIS and read through code page 932.
  auto inRange = [&](size_t at) { return at < length && data[at] >= 0xA1 && data[at] <= 0xFE; };
  size_t i = 0;
  while (i < length) {
    const unsigned char b = data[i];
    if (b < 0x80) {
      out->push_back(b);
      ++i;
    } else if (b == 0x8E && i + 1 < length && data[i + 1] >= 0xA1 && data[i + 1] <= 0xDF) {
      AppendShiftJis(data[i + 1], 0, false, out);  // half-width katakana
      i += 2;
    } else if (b == 0x8F && inRange(i + 1) && inRange(i + 2)) {
      // JIS X 0212 has no place in code page 932.
      out->push_back(kReplacement);
      // All three bytes of a JIS X 0212 character give one U+FFFD.
      i += 3;
    } else if (inRange(i) && inRange(i + 1)) {
      unsigned char lead = 0;
      unsigned char trail = 0;
      // Two bytes of A1 to FE lose their top bit to give row and cell: B0 A1 is row 0x30, cell
      // 0x21, which is Shift_JIS 88 9F.
      JisToShiftJis(static_cast<unsigned char>(b - 0x80),
                    static_cast<unsigned char>(data[i + 1] - 0x80), &lead, &trail);
      AppendShiftJis(lead, trail, true, out);
      i += 2;
    } else {
      // Any other high byte, a lead without a valid second byte among them, is one U+FFFD, and the
      // next byte is read afresh.
      out->push_back(kReplacement);
      ++i;
    }
  }
}

void CCharsetDecoder::AppendIso2022Jp(const unsigned char* data, size_t length,
                                      std::u16string* out) {
  enum class Set { kAscii, kRoman, kKatakana, kJis0208 };
  // Each call starts in ASCII; no shift state is kept between calls.
  Set set = Set::kAscii;
  size_t i = 0;
  while (i < length) {
    const unsigned char b = data[i];
    if (b == 0x1B) {
      const size_t rest = length - i - 1;
      const unsigned char* e = data + i + 1;
      if (rest >= 2 && e[0] == '(' && e[1] == 'B') {
        set = Set::kAscii;
      } else if (rest >= 2 && e[0] == '(' && e[1] == 'J') {
        set = Set::kRoman;
      } else if (rest >= 2 && e[0] == '(' && e[1] == 'I') {
        set = Set::kKatakana;
      } else if (rest >= 2 && e[0] == '$' && (e[1] == 'B' || e[1] == '@')) {
        set = Set::kJis0208;
      } else {
        out->push_back(kReplacement);
        ++i;
        continue;
      }
      i += 3;
      continue;
    }
    if (b >= 0x80) {
      out->push_back(kReplacement);
      ++i;
      continue;
    }
    // A line break resets the set before it is written, so CR and LF always come out as
    // themselves.
    if (b == '\r' || b == '\n') set = Set::kAscii;  // each line begins in ASCII
    switch (set) {
      case Set::kAscii:
        out->push_back(b);
        ++i;
        break;
      case Set::kRoman:
        // JIS-Roman differs from ASCII in two places: 0x5C is the yen sign and 0x7E the overline.
        out->push_back(b == 0x5C ? char16_t{0x00A5} : b == 0x7E ? char16_t{0x203E} : char16_t{b});
        ++i;
        break;
      case Set::kKatakana:
        if (b >= 0x21 && b <= 0x5F) {
          // Katakana 0x21 to 0x5F with the top bit set are the single Shift_JIS bytes A1 to DF.
          AppendShiftJis(static_cast<unsigned char>(b | 0x80), 0, false, out);
        } else {
          out->push_back(b < 0x21 ? b : kReplacement);
        }
        ++i;
        break;
      case Set::kJis0208:
        // Controls pass through and 0x7F is U+FFFD. A first byte whose second is out of range, or
        // missing, gives one U+FFFD, and the next byte is read again.
        if (b < 0x21 || b > 0x7E) {
          out->push_back(b < 0x21 ? b : kReplacement);
          ++i;
        } else if (i + 1 < length && data[i + 1] >= 0x21 && data[i + 1] <= 0x7E) {
          unsigned char lead = 0;
          unsigned char trail = 0;
          JisToShiftJis(b, data[i + 1], &lead, &trail);
          AppendShiftJis(lead, trail, true, out);
          i += 2;
        } else {
          out->push_back(kReplacement);
          ++i;
        }
        break;
    }
  }
}

void CCharsetDecoder::AppendGb18030(const unsigned char* data, size_t length, std::u16string* out) {
  size_t i = 0;
  while (i < length) {
    const unsigned char b = data[i];
    if (b < 0x80) {
      out->push_back(b);
      ++i;
      continue;
    }
    // 0x80 and 0xFF lead nothing in GB18030.
    if (b == 0x80 || b == 0xFF) {
      out->push_back(kReplacement);
      ++i;
      continue;
    }
    // A four-byte form is a lead, a digit, a byte of 81 to FE, and another digit.
    const bool fourByte = i + 3 < length && data[i + 1] >= 0x30 && data[i + 1] <= 0x39 &&
                          data[i + 2] >= 0x81 && data[i + 2] <= 0xFE && data[i + 3] >= 0x30 &&
                          data[i + 3] <= 0x39;
    // A lead followed by a digit that does not complete a four-byte form gives U+FFFD for the lead
    // alone; the digit is then read as ASCII.
    if (!fourByte && i + 1 < length && data[i + 1] >= 0x30 && data[i + 1] <= 0x39) {
      // The start of a four-byte form, cut short.
      out->push_back(kReplacement);
      ++i;
      continue;
    }
    if (fourByte) {
      // The four bytes count linearly from 81 30 81 30, which is 0. A step of the last digit adds
      // 1, of the third byte 10, of the second byte 1260 and of the lead 12600. So 90 30 81 30 is
      // 15 × 12600 = 189000.
      const unsigned index = ((static_cast<unsigned>(b - 0x81) * 10 + (data[i + 1] - 0x30)) * 126 +
                              (data[i + 2] - 0x81)) *
                                 10 +
                             (data[i + 3] - 0x30);
      constexpr unsigned kSupplementaryStart = 189000;  // 90 30 81 30
      if (index < kGb18030BmpEnd) {
        size_t low = 0;
        size_t high = kGb18030RunCount;
        // A binary search for the last run whose index is at or below this one; the character is
        // that run's code point plus the distance into it.
        while (high - low > 1) {
          const size_t middle = (low + high) / 2;
          if (kGb18030Runs[middle].index <= index) {
            low = middle;
          } else {
            high = middle;
          }
        }
        out->push_back(
            static_cast<char16_t>(kGb18030Runs[low].codePoint + (index - kGb18030Runs[low].index)));
      } else if (index >= kSupplementaryStart && index - kSupplementaryStart <= 0xFFFFF) {
        AppendCodePoint(0x10000 + (index - kSupplementaryStart), out);
      } else {
        out->push_back(kReplacement);
      }
      i += 4;
      continue;
    }
    char32_t c = 0;
    // A pair that GB18030 reads otherwise than GBK comes from its own table; every other pair goes
    // through the platform's code page, as GBK does.
    if (i + 1 < length && Gb18030Pair(b, data[i + 1], &c)) {
      AppendCodePoint(c, out);
      i += 2;
      continue;
    }
    i += AppendPair(data + i, length - i, out);
  }
}

}  // namespace platform
