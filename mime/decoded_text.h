// The pieces that the field decoders of this folder share: finding an
// encoded word, and building text from literal bytes, white space and
// encoded words by the joining rules of RFC 2047.
#ifndef MAILQUARRY_MIME_DECODED_TEXT_H
#define MAILQUARRY_MIME_DECODED_TEXT_H

#include <cstddef>
#include <string>
#include <vector>

#include "mime/field_decoder.h"
#include "platform/charset.h"

// Where the parts of an encoded word stand in the raw bytes.
struct EncodedWordSpan {
  const char* charset = nullptr;
  size_t charsetLength = 0;  // without a "*language"
  char encoding = 0;         // 'B' or 'Q'
  const char* text = nullptr;
  size_t textLength = 0;
  size_t length = 0;  // the whole word, "=?" to "?="
};

// Reads the encoded word that begins at `data` ("=?"); false when there is
// none there or it does not parse (no white space inside, a known encoding,
// B text that is base64, Q text of printable ASCII without "?").
bool ScanEncodedWord(const char* data, size_t length, EncodedWordSpan* word);

// Collects decoded text into `out`: literal bytes by the field's rule for
// raw bytes, white space as it stands except between two encoded words,
// encoded words' bytes joined while they share a charset.
class CDecodedText {
 public:
  CDecodedText(CFieldDecoder& decoder, bool rawUtf8, std::u16string* out);
  CDecodedText(const CDecodedText&) = delete;
  CDecodedText& operator=(const CDecodedText&) = delete;

  void Literal(const char* data, size_t length);
  void Space(const char* data, size_t length);
  void Word(const EncodedWordSpan& word);
  // Literal text with any encoded words in it decoded (unstructured text,
  // the inside of a quoted string or a comment).
  void Text(const char* data, size_t length);
  // Converts what is held; call before reading `out`.
  void Flush();

 private:
  CFieldDecoder& m_decoder;
  bool m_rawUtf8;
  std::u16string* m_out;
  const platform::CharsetEntry* m_charset = nullptr;  // of the held bytes
  std::string m_bytes;  // decoded bytes of the encoded words not yet converted
  std::string m_space;  // white space after an encoded word, held
  bool m_afterWord = false;
};

// An address list read token by token (CFieldDecoder::Addresses, for any
// list); and the same for the common plain form, ASCII without quoted
// strings, comments, groups, routes, literals, backslashes or encoded
// words, read in one pass: it gives what the reader gives, written over
// what `display` held, or answers false for a list of any other form
// (having written part of its result).
void ReadAddressList(CFieldDecoder& decoder, const std::string& raw, std::u16string* display,
                     std::string* firstAddress);
bool PlainAddressList(const std::string& raw, std::u16string* display, std::string* firstAddress);

// A token of an address list: where it stands in the raw bytes.
struct AddressToken {
  enum class Kind { kSpace, kComment, kQuoted, kAtom, kWord, kLiteral, kSpecial };
  Kind kind;
  size_t begin;  // the content: without the parentheses or quotes
  size_t end;
};

// Buffers a decoder keeps from one value to the next, so that decoding
// allocates nothing once they have grown.
struct CFieldDecoder::CScratch {
  std::vector<AddressToken> tokens;
  std::string text;  // a quoted string or comment without its quoted pairs
  std::string local;
  std::string domain;
  std::string address;
  std::u16string name;
  std::u16string bareAddress;
};

#endif
