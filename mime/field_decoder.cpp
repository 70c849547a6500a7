/*
 * Turns raw header bytes into UTF-16 text. ScanEncodedWord checks one "=?charset?enc?text?=" span.
 * CDecodedText receives literal runs, white space and scanned words in order, and holds a word's
 * decoded bytes and any white space after it until a literal, a word in another charset or Flush
 * lets them out. CFieldDecoder makes each charset converter once and reuses it, maps names to
 * table entries with windows-1252 as the fallback, and tallies fallback names per value. EndValue
 * must follow each value, or the names met in it are counted with the next one.
 */
#include "mime/field_decoder.h"

#include <cstring>

#include "mime/decoded_text.h"
#include "platform/text.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Base64 text without its padding: every character of the alphabet, and a
// length that leaves whole bytes (a missing "=" is forgiven, as readers do).
bool ValidBase64(const char* text, size_t length) {
  // data becomes the count of characters before any trailing "=". More than two "=" is never
  // padding, and a remainder of 1 leaves six bits, short of a byte: "QUJD" (4) and "QUI" (3) pass,
  // "QUJDR" (5) fails.
  size_t data = length;
  while (data > 0 && text[data - 1] == '=') --data;
  if (length - data > 2 || data % 4 == 1) return false;
  for (size_t i = 0; i < data; ++i) {
    if (platform::Base64DigitValue(text[i]) < 0) return false;
  }
  return true;
}

void DecodeBase64(const char* text, size_t length, std::string* out) {
  // Fewer than 8 pending bits remain after each byte, so the 24-bit mask only drops bits already
  // written. For "QUI": 6 bits, then 12 give a byte and leave 4, then 10 give a second byte and
  // leave 2, which are dropped. Reading stops at the first "=".
  unsigned buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < length && text[i] != '='; ++i) {
    buffer = (buffer << 6 | static_cast<unsigned>(platform::Base64DigitValue(text[i]))) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
}

// "_" is a space, and "=" with two hex digits in either case is one byte, so "a_b=3D" gives the
// bytes "a b=".
void DecodeQ(const char* text, size_t length, std::string* out) {
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '_') {
      out->push_back(' ');
    } else if (c == '=' && i + 2 < length && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out->push_back(static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2])));
      i += 2;
    } else {
      out->push_back(c);  // a lone "=" stands for itself
    }
  }
}

// Folds only A to Z on both sides, so a lower-case table name matches the mail's name in any case.
bool SameName(const char* a, const char* b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool ScanEncodedWord(const char* data, size_t length, EncodedWordSpan* word) {
  if (length < 8 || data[0] != '=' || data[1] != '?') return false;
  size_t i = 2;
  while (i < length && data[i] != '?') {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c <= 0x20 || c >= 0x7F) return false;
    ++i;
  }
  // For "=?utf-8?Q?a_b?=", i is 7, the encoding letter stands at 8 and the text begins at 10.
  if (i == 2 || i + 3 >= length || data[i + 2] != '?') return false;
  const char* charset = data + 2;
  size_t charsetLength = i - 2;
  // A "*language" suffix is cut from the name; "=?*en?Q?x?=" then names no charset and is refused.
  const void* star = std::memchr(charset, '*', charsetLength);
  if (star != nullptr)
    charsetLength = static_cast<size_t>(static_cast<const char*>(star) - charset);
  if (charsetLength == 0) return false;
  const char encoding = data[i + 1];
  if (encoding != 'B' && encoding != 'b' && encoding != 'Q' && encoding != 'q') return false;
  const size_t textStart = i + 3;
  size_t end = textStart;
  // The text obeys the charset's byte rule and ends at the first "?", which must be followed by
  // "=". In the example above, end is 13 and the word's length is 15.
  while (end < length && data[end] != '?') {
    const unsigned char c = static_cast<unsigned char>(data[end]);
    if (c <= 0x20 || c >= 0x7F) return false;
    ++end;
  }
  if (end + 1 >= length || data[end + 1] != '=') return false;
  const bool base64 = encoding == 'B' || encoding == 'b';
  // Only B text is checked further; DecodeQ keeps any byte it cannot read as an escape.
  if (base64 && !ValidBase64(data + textStart, end - textStart)) return false;
  word->charset = charset;
  word->charsetLength = charsetLength;
  word->encoding = base64 ? 'B' : 'Q';
  word->text = data + textStart;
  word->textLength = end - textStart;
  word->length = end + 2;
  return true;
}

CDecodedText::CDecodedText(CFieldDecoder& decoder, bool rawUtf8, std::u16string* out)
    : m_decoder(decoder), m_rawUtf8(rawUtf8), m_out(out) {}

// An empty literal changes nothing, so two encoded words with nothing between them stay joined.
// Otherwise the held bytes and space are written first, keeping the value's order.
void CDecodedText::Literal(const char* data, size_t length) {
  if (length == 0) return;
  Flush();
  if (m_rawUtf8) {
    platform::AppendUtf8(data, length, m_out);
  } else {
    m_decoder.Decoder(platform::Windows1252()).Append(data, length, m_out);
  }
}

// Space after a word is held: a following word drops it, and Flush writes it otherwise. Elsewhere
// each byte becomes one UTF-16 unit.
void CDecodedText::Space(const char* data, size_t length) {
  if (m_afterWord) {
    m_space.append(data, length);  // dropped if another encoded word follows
    return;
  }
  for (size_t i = 0; i < length; ++i) m_out->push_back(static_cast<unsigned char>(data[i]));
}

// Clearing m_space before any Flush drops the white space between two words, even in different
// charsets. Entries are compared by address: a word in the held charset appends its bytes, so a
// character split across two words is converted whole.
void CDecodedText::Word(const EncodedWordSpan& word) {
  const platform::CharsetEntry* entry = &m_decoder.Charset(word.charset, word.charsetLength);
  m_space.clear();
  if (m_afterWord && entry != m_charset) Flush();
  m_charset = entry;
  m_afterWord = true;
  if (word.encoding == 'B') {
    DecodeBase64(word.text, word.textLength, &m_bytes);
  } else {
    DecodeQ(word.text, word.textLength, &m_bytes);
  }
}

// A word is looked for only inside a run without white space, bounded by that run, so it never
// spans white space. "x=?a?Q?b?=y" gives Literal "x", Word, Literal "y".
void CDecodedText::Text(const char* data, size_t length) {
  size_t i = 0;
  while (i < length) {
    if (IsSpace(data[i])) {
      size_t end = i;
      while (end < length && IsSpace(data[end])) ++end;
      Space(data + i, end - i);
      i = end;
      continue;
    }
    // A run without white space, with any encoded words in it.
    size_t end = i;
    while (end < length && !IsSpace(data[end])) ++end;
    size_t literal = i;
    size_t at = i;
    while (at + 1 < end) {
      EncodedWordSpan word;
      if (data[at] == '=' && data[at + 1] == '?' && ScanEncodedWord(data + at, end - at, &word)) {
        Literal(data + literal, at - literal);
        Word(word);
        at += word.length;
        literal = at;
        continue;
      }
      // A "=?" that does not scan stays in the literal.
      ++at;
    }
    Literal(data + literal, end - literal);
    i = end;
  }
}

// The held bytes go through the held charset's converter, then the held space follows them.
void CDecodedText::Flush() {
  if (m_afterWord) {
    if (!m_bytes.empty())
      m_decoder.Decoder(*m_charset).Append(m_bytes.data(), m_bytes.size(), m_out);
    m_bytes.clear();
    m_afterWord = false;
    m_charset = nullptr;
    for (const char c : m_space) m_out->push_back(static_cast<unsigned char>(c));
    m_space.clear();
  }
}

CFieldDecoder::CFieldDecoder() : m_scratch(std::make_unique<CScratch>()) {}
CFieldDecoder::~CFieldDecoder() = default;

// Looked up by entry address and made on first use; each converter sits behind a unique_ptr, so
// the reference returned stays valid when the vector grows.
platform::CCharsetDecoder& CFieldDecoder::Decoder(const platform::CharsetEntry& entry) {
  for (const auto& decoder : m_decoders) {
    if (&decoder->Entry() == &entry) return *decoder;
  }
  m_decoders.push_back(std::make_unique<platform::CCharsetDecoder>(entry));
  return *m_decoders.back();
}

// The lacking test opens the entry's converter, which then stays in m_decoders.
const platform::CharsetEntry& CFieldDecoder::Charset(const char* name, size_t length) {
  const platform::CharsetEntry* entry = platform::FindCharset(name, length);
  if (entry == nullptr) {
    NoteUnknown(name, length, false);
    return platform::Windows1252();
  }
  if (Decoder(*entry).Lacking()) {
    NoteUnknown(name, length, true);
    return platform::Windows1252();
  }
  return *entry;
}

void CFieldDecoder::NoteUnknown(const char* name, size_t length, bool lacking) {
  // Names are kept and compared by their first kMaxNameKept bytes, in any case. The first 16
  // distinct names get slots, and the lacking flag comes from a name's first meeting. The
  // seventeenth and later names share index kMaxNamedCharsets, which EndValue counts in
  // m_otherValues.
  if (length > kMaxNameKept) length = kMaxNameKept;
  size_t index = 0;
  while (index < m_unknown.size() && !(m_unknown[index].name.size() == length &&
                                       SameName(m_unknown[index].name.data(), name, length))) {
    ++index;
  }
  if (index == m_unknown.size()) {
    if (index < kMaxNamedCharsets) {
      m_unknown.push_back({std::string(name, length), 0, lacking});
    } else {
      index = kMaxNamedCharsets;
    }
  }
  // An index enters the value's list once, so repeats in one value count as one value.
  for (const size_t counted : m_unknownInValue) {
    if (counted == index) return;
  }
  m_unknownInValue.push_back(index);
}

void CFieldDecoder::EndValue() {
  for (const size_t index : m_unknownInValue) {
    if (index < m_unknown.size()) {
      ++m_unknown[index].values;
    } else {
      ++m_otherValues;
    }
  }
  m_unknownInValue.clear();
}

void CFieldDecoder::Unstructured(const std::string& raw, std::u16string* out) {
  out->clear();
  // Most values are plain ASCII without an encoded word: they stand as they are.
  if (platform::IsAscii(raw.data(), raw.size()) && raw.find("=?") == std::string::npos) {
    platform::AppendAscii(raw.data(), raw.size(), out);
    EndValue();
    return;
  }
  // UTF-8 is judged once over the whole field. Flush must follow Text, or a trailing word's bytes
  // stay held and never reach out.
  CDecodedText text(*this, platform::IsUtf8(raw.data(), raw.size()), out);
  text.Text(raw.data(), raw.size());
  text.Flush();
  EndValue();
}

bool IsAddressField(const char* name, size_t length) {
  // The entries are lower case. The length test keeps "to" from matching a longer name such as
  // "top".
  static const char* const kNames[] = {"from",
                                       "to",
                                       "cc",
                                       "bcc",
                                       "reply-to",
                                       "sender",
                                       "resent-from",
                                       "resent-to",
                                       "resent-cc",
                                       "resent-bcc",
                                       "resent-reply-to",
                                       "resent-sender",
                                       "return-receipt-to",
                                       "disposition-notification-to",
                                       "mail-followup-to",
                                       "mail-reply-to",
                                       "errors-to",
                                       "apparently-to",
                                       "delivered-to",
                                       "x-original-to",
                                       "envelope-to"};
  for (const char* known : kNames) {
    if (std::strlen(known) == length && SameName(known, name, length)) return true;
  }
  return false;
}
