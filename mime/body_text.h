// A text body's bytes (its transfer encoding undone) to UTF-16 as they
// arrive, through the charset seam:
//
// - in the charset its Content-Type names; a charset the table does not
//   know is read as windows-1252 and counted, once per part, with the
//   unknown charsets of the header fields;
// - without a charset, the first character that is not ASCII decides for
//   the whole part: UTF-8 when that character is well-formed UTF-8,
//   otherwise windows-1252. The part is not held to judge it whole, and
//   one part is never read in two charsets: after a first UTF-8 character a
//   later ill-formed sequence becomes U+FFFD, as in any UTF-8 text.
#ifndef MAILQUARRY_MIME_BODY_TEXT_H
#define MAILQUARRY_MIME_BODY_TEXT_H

#include <cstddef>
#include <string>

#include "mime/field_decoder.h"
#include "platform/charset.h"

class CBodyText {
 public:
  explicit CBodyText(CFieldDecoder& decoder) : m_fields(decoder) {}
  CBodyText(const CBodyText&) = delete;
  CBodyText& operator=(const CBodyText&) = delete;

  // A new part, in the charset `name` (empty: none given).
  void Start(const std::string& name);
  void Feed(const char* data, size_t length, std::u16string* out);
  // The part ended.
  void End(std::u16string* out);

 private:
  // Reads the first non-ASCII character once enough of it is here (or the
  // part ended) and picks the decoder.
  void Decide(bool ended, std::u16string* out);
  void Pick(const platform::CharsetEntry& entry);

  CFieldDecoder& m_fields;
  platform::CCharsetDecoder* m_decoder = nullptr;  // null while deciding
  char m_first[4];  // the first non-ASCII character so far, while deciding
  size_t m_firstLength = 0;
};

#endif
