// The fields of one message that a row of envelope data shows, taken from
// its header block as the reader hands the fields out: the first field of
// each name counts, later ones are ignored, an absent one is empty.
#ifndef MAILQUARRY_MIME_ENVELOPE_H
#define MAILQUARRY_MIME_ENVELOPE_H

#include <cstddef>
#include <string>

#include "mime/field_decoder.h"
#include "mime/header_reader.h"

struct CEnvelopeRow {
  std::string sent;           // the Date field as ISO 8601, or empty
  std::u16string sender;      // From, in display form
  std::string senderAddress;  // the address of From's first mailbox, UTF-8
  std::u16string recipients;  // To, in display form
  std::u16string cc;          // Cc, in display form
  std::u16string subject;     // Subject, decoded
  std::string messageId;      // Message-ID, trimmed
};

class CEnvelope {
 public:
  // Which of the fields the row shows a field of this name is, in any case,
  // or -1 for none: the header reader hands out no other, and tells which
  // each is (CHeaderReader::Want).
  static int KindOf(const char* name, size_t length);
  // Decodes a field the reader handed out with KindOf into its place in
  // `row`, if it is the first of its kind.
  void Offer(const CHeaderField& field, CFieldDecoder& decoder, CEnvelopeRow* row);
  // Empties the places of `row` that no field filled, and starts over for
  // the next message.
  void Finish(CEnvelopeRow* row);

 private:
  enum Slot { kDate, kFrom, kTo, kCc, kSubject, kMessageId, kSlots };
  bool m_seen[kSlots] = {};
};

// The value a row of header fields shows: an address field in its display
// form, any other field as unstructured text.
void DecodeFieldValue(CFieldDecoder& decoder, const CHeaderField& field, std::u16string* out);

// White space trimmed from both ends, into `out`.
void TrimmedMessageId(const std::string& raw, std::string* out);

#endif
