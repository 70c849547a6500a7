// Decodes header field values (raw bytes, unfolded) into UTF-16 text:
//
// - encoded words (RFC 2047, B and Q, a charset with an optional
//   "*language"), in unstructured text and in the phrases, quoted strings
//   and comments of addresses; white space between two encoded words is
//   dropped, and the bytes of neighbouring words in the same charset are
//   joined before they are converted, since senders split a character
//   across two words. A word that does not parse stays as it stands.
// - raw 8-bit bytes (RFC 6532): UTF-8 when the field's bytes are UTF-8,
//   otherwise windows-1252.
// - a charset the table does not know is read as windows-1252, and counted;
//   so is one that the platform cannot convert (a code page missing).
//
// One decoder serves one call: it keeps the charset converters it opened and
// the tally of unknown charsets, and shares nothing.
#ifndef MAILQUARRY_MIME_FIELD_DECODER_H
#define MAILQUARRY_MIME_FIELD_DECODER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/charset.h"

class CFieldDecoder {
 public:
  struct UnknownCharset {
    // As the mail gave it first, without a language; its first
    // kMaxNameKept bytes, which tell charsets apart.
    std::string name;
    unsigned values = 0;  // how many decoded values used it
    // The table knows it, but the platform has no conversion for it.
    bool lacking = false;
  };
  // The tally names at most this many charsets (mail can name thousands);
  // the values in the others are counted together.
  static constexpr size_t kMaxNamedCharsets = 16;
  static constexpr size_t kMaxNameKept = 64;

  CFieldDecoder();
  ~CFieldDecoder();
  CFieldDecoder(const CFieldDecoder&) = delete;
  CFieldDecoder& operator=(const CFieldDecoder&) = delete;

  // Unstructured text (Subject, Comments, and every field that is not an
  // address field): replaces `out`.
  void Unstructured(const std::string& raw, std::u16string* out);
  // An address list (From, To, Cc, ...): its display form, and the address
  // of its first mailbox in UTF-8 (empty when it has none). Either pointer
  // may be null.
  void Addresses(const std::string& raw, std::u16string* display, std::string* firstAddress);

  // Charsets that the table does not know or the platform cannot convert,
  // in the order they were first met; and the values in charsets beyond
  // the ones named.
  const std::vector<UnknownCharset>& UnknownCharsets() const { return m_unknown; }
  unsigned OtherUnknownValues() const { return m_otherValues; }

  // For the readers of this folder: the decoder of a table entry.
  platform::CCharsetDecoder& Decoder(const platform::CharsetEntry& entry);
  // The charset that a name in the mail stands for: its table entry, or
  // windows-1252 for a name the table does not know or a charset the
  // platform cannot convert, which is counted for the value being decoded.
  const platform::CharsetEntry& Charset(const char* name, size_t length);
  // Ends a value: each unknown charset it met counts once.
  void EndValue();
  // Buffers kept from one value to the next (decoded_text.h).
  struct CScratch;
  CScratch& Scratch() { return *m_scratch; }

 private:
  // An unknown (or lacking) charset met in the value being decoded.
  void NoteUnknown(const char* name, size_t length, bool lacking);

  std::unique_ptr<CScratch> m_scratch;
  std::vector<std::unique_ptr<platform::CCharsetDecoder>> m_decoders;
  std::vector<UnknownCharset> m_unknown;
  // Indexes into m_unknown met in the value being decoded; kMaxNamedCharsets
  // for the others.
  std::vector<size_t> m_unknownInValue;
  unsigned m_otherValues = 0;
};

// Whether a field name holds addresses (From, To, Cc, Bcc, Reply-To,
// Sender, their Resent- forms, and a few more), in any case.
bool IsAddressField(const char* name, size_t length);

#endif
