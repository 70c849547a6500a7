// Text in a named character set, to UTF-16. One table maps the names that
// mail carries (and their common aliases, in any case) to how the bytes of
// that charset form characters; walking the characters is the same code on
// every platform, and only a single character's conversion comes from the
// platform (iconv natively, MultiByteToWideChar on Windows). So an invalid
// sequence becomes the same U+FFFD everywhere, whatever each platform's own
// converter would make of it.
#ifndef MAILQUARRY_PLATFORM_CHARSET_H
#define MAILQUARRY_PLATFORM_CHARSET_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// How the bytes of a charset form characters.
enum class CharsetForm : unsigned char {
  kUtf8,        // decoded here
  kAscii,       // decoded here: a byte of 0x80 or above is invalid
  kUtf7,        // decoded here (RFC 2152)
  kSingleByte,  // each byte through the platform
  kTable,       // ASCII, then a table of our own for bytes 0x80 to 0xFF
  kThai,        // ISO-8859-11: TIS-620 and the no-break space, computed here
  kDoubleByte,  // a lead byte and a trail byte, the pair through the platform
  kShiftJis,    // Shift_JIS as Windows has it (code page 932)
  kEucJp,       // EUC-JP, read as the Shift_JIS characters it stands for
  kIso2022Jp,   // ISO-2022-JP, read as the Shift_JIS characters it stands for
  kGb18030,     // GBK's pairs through the platform, GB18030's own and four-byte forms here
};

struct CharsetEntry {
  const char* name;     // as the table lists it first
  const char* aliases;  // other names, each followed by a space
  CharsetForm form;
  const char* iconvName;  // natively; null where this file decodes it
  unsigned codePage;      // on Windows; 0 where this file decodes it
  // kSingleByte: bytes 0x80 to 0x9F that stand for themselves (U+0080 to
  // U+009F) are C1 controls the charset defines, not gaps that a platform
  // fills with them.
  bool c1Defined;
  const char16_t* table;  // kTable: bytes 0x80 to 0xFF
};

// The entry of a charset name, in any case; null when the table does not
// know it.
const CharsetEntry* FindCharset(const char* name, size_t length);
// The charset that raw bytes which are not UTF-8 are read in, and the one
// an unknown charset is read as.
const CharsetEntry& Windows1252();
// Every entry, for tests and tools.
const CharsetEntry* CharsetTable(size_t* count);

// One charset's conversion of single characters, as the platform does it:
// iconv's descriptor natively, the code page on Windows. Owned by one
// decoder, so nothing is shared between calls.
class CCharacterConverter {
 public:
  explicit CCharacterConverter(const CharsetEntry& entry);
  ~CCharacterConverter();
  CCharacterConverter(const CCharacterConverter&) = delete;
  CCharacterConverter& operator=(const CCharacterConverter&) = delete;

  // Appends the UTF-16 of the one character that `size` bytes hold; false,
  // with nothing appended, when the charset does not define it (or the
  // platform lacks the charset).
  bool Convert(const char* bytes, size_t size, std::u16string* out);
  // The platform should convert this charset's characters but cannot (it
  // has no such code page or iconv conversion).
  bool Lacking() const { return m_lacking; }

 private:
  // iconv's descriptor natively, the code page on Windows; 0 when the
  // platform lacks the charset.
  std::uintptr_t m_conversion = 0;
  bool m_lacking = false;
};

// UTF-7's shift state (RFC 2152): whether a base64 run is open, its bits not
// yet used, and a high surrogate waiting for its low one.
class CUtf7Reader {
 public:
  void Feed(const unsigned char* data, size_t length, std::u16string* out);
  // The text ended: an open run is closed.
  void End(std::u16string* out);

 private:
  enum class State : unsigned char { kDirect, kPlus, kRun };
  void Add(char16_t unit, std::u16string* out);
  void CloseRun(std::u16string* out);

  State m_state = State::kDirect;
  unsigned m_bits = 0;
  unsigned m_buffer = 0;
  char16_t m_high = 0;
};

// Decodes text of one charset. Each sequence the charset does not define
// becomes one U+FFFD: in UTF-8 a maximal invalid subpart, in the double-byte
// charsets a lead byte with its trail byte (or the lead byte alone when the
// trail byte is ASCII, which then stands for itself), otherwise one byte.
class CCharsetDecoder {
 public:
  explicit CCharsetDecoder(const CharsetEntry& entry);
  CCharsetDecoder(const CCharsetDecoder&) = delete;
  CCharsetDecoder& operator=(const CCharsetDecoder&) = delete;

  const CharsetEntry& Entry() const { return m_entry; }
  // Its characters would each be U+FFFD: the platform lacks the conversion.
  bool Lacking() const { return m_converter.Lacking(); }
  void Append(const char* data, size_t length, std::u16string* out);

  // Text that arrives in pieces (charset_stream.cpp): the bytes of a
  // character cut at the end of a piece are held for the next, and so are
  // ISO-2022-JP's shift state and UTF-7's open run; End reads what is held
  // as the end of the text and readies the decoder for another. The pieces
  // give the text that the whole gives to Append.
  void Feed(const char* data, size_t length, std::u16string* out);
  void End(std::u16string* out);

 private:
  void AppendSingleByte(const unsigned char* data, size_t length, std::u16string* out);
  void AppendDoubleByte(const unsigned char* data, size_t length, std::u16string* out);
  void AppendEucJp(const unsigned char* data, size_t length, std::u16string* out);
  void AppendIso2022Jp(const unsigned char* data, size_t length, std::u16string* out);
  void AppendGb18030(const unsigned char* data, size_t length, std::u16string* out);
  // A lead byte and what follows it: the bytes used.
  size_t AppendPair(const unsigned char* data, size_t length, std::u16string* out);
  // The platform's conversion of one character, refused where it gives a
  // character the charset does not define (see charset.cpp).
  bool Convert(const char* bytes, size_t size, std::u16string* out);
  // One Shift_JIS character of one or two bytes; U+FFFD when undefined.
  void AppendShiftJis(unsigned char lead, unsigned char trail, bool pair, std::u16string* out);

  const CharsetEntry& m_entry;
  CCharacterConverter m_converter;
  // kSingleByte: bytes 0x80 to 0xFF, filled at the first such byte.
  char16_t m_high[128];
  bool m_highReady = false;
  // Feed: the start of a character cut at the end of the last piece, and
  // ISO-2022-JP's character set there (as the escape that selects it).
  char m_held[4];
  unsigned char m_heldLength = 0;
  const char* m_shift = "";
  CUtf7Reader m_utf7;
};

// UTF-8 to UTF-16; each maximal invalid subpart becomes one U+FFFD.
void AppendUtf8(const char* data, size_t length, std::u16string* out);
// Whether `length` bytes are well-formed UTF-8; whether they are ASCII.
bool IsUtf8(const char* data, size_t length);
bool IsAscii(const char* data, size_t length);
// ASCII bytes appended as the UTF-16 units they are in every charset here.
void AppendAscii(const char* data, size_t length, std::u16string* out);

}  // namespace platform

#endif
