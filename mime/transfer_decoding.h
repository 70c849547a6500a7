// Content-Transfer-Encoding undone on bytes that arrive in pieces. Each
// decoder keeps the few bytes of state that a piece may cut (a base64 group,
// an "=" escape), so that the pieces give the bytes the whole gives.
#ifndef MAILQUARRY_MIME_TRANSFER_DECODING_H
#define MAILQUARRY_MIME_TRANSFER_DECODING_H

#include <cstddef>
#include <string>

enum class TransferEncoding : unsigned char {
  kIdentity,  // 7bit, 8bit, binary, and every name nobody knows
  kQuotedPrintable,
  kBase64,
};

// The encoding a Content-Transfer-Encoding value names, in any case, with
// white space and comments around it.
TransferEncoding ParseTransferEncoding(const std::string& raw);

class CTransferDecoder {
 public:
  // The most bytes Decode writes beyond the length of its input, and End
  // writes at all.
  static constexpr size_t kSlack = 40;

  explicit CTransferDecoder(TransferEncoding encoding = TransferEncoding::kIdentity);
  void Reset(TransferEncoding encoding);
  TransferEncoding Encoding() const { return m_encoding; }

  // Decodes `length` bytes into `out`, which has room for length + kSlack
  // bytes; returns how many were written.
  size_t Decode(const char* data, size_t length, char* out);
  // The content ended: writes what is held (at most kSlack bytes).
  size_t End(char* out);

 private:
  size_t DecodeBase64(const unsigned char* data, size_t length, char* out);
  size_t DecodeQuoted(const unsigned char* data, size_t length, char* out);

  // Quoted-printable: where an escape stands.
  enum class Escape : unsigned char {
    kNone,
    kEquals,  // "=" read
    kHex,     // "=" and one hex digit
    kSpace,   // "=" and white space: a soft line break if the line ends here
    kCr,      // "=", any white space and CR: a soft line break if LF follows
  };
  void Hold(unsigned char byte, Escape escape);
  void EndEscape();
  // Writes the escape as it stands: "=" and the bytes held after it.
  size_t FlushEscape(char* out);
  // The longest white space after "=" that is still read as padding before
  // a soft line break; longer, the escape stands as it is.
  static constexpr size_t kMaxPadding = 32;

  TransferEncoding m_encoding;
  // Base64: the bits of the group not yet written, and how many; the "="
  // after its digits; whether padding ended the content.
  unsigned m_bits = 0;
  unsigned m_bitCount = 0;
  unsigned m_pads = 0;
  bool m_padded = false;
  Escape m_escape = Escape::kNone;
  char m_held[kMaxPadding + 2];  // the escape's bytes after "="
  size_t m_heldLength = 0;
};

#endif
