#include "mime/envelope.h"

#include "mime/date.h"
#include "platform/text.h"

namespace {

struct Name {
  const char* text;  // in lower case
  size_t length;
};
// By slot: kDate, kFrom, kTo, kCc, kSubject, kMessageId.
constexpr Name kNames[] = {{"date", 4}, {"from", 4},    {"to", 2},
                           {"cc", 2},   {"subject", 7}, {"message-id", 10}};

// Equality in any case. The wanted names hold only lower-case letters and
// "-", and a byte of a name (0x21 to 0x7E) with 0x20 set is one of those
// only when it is that letter in either case or that "-".
bool NameIs(const char* name, size_t length, const Name& wanted) {
  if (length != wanted.length) return false;
  for (size_t i = 0; i < length; ++i) {
    if ((name[i] | 0x20) != wanted.text[i]) return false;
  }
  return true;
}

// The slot of a field name, or -1. Every field of a header block is asked
// about, so the length and the first letter pick the one name to compare.
int SlotOf(const char* name, size_t length) {
  if (length == 0) return -1;
  const char first = static_cast<char>(name[0] | 0x20);  // a letter in lower case
  int slot = -1;
  switch (length) {
    case 2:
      slot = first == 't' ? 2 : first == 'c' ? 3 : -1;
      break;
    case 4:
      slot = first == 'd' ? 0 : first == 'f' ? 1 : -1;
      break;
    case 7:
      slot = 4;
      break;
    case 10:
      slot = 5;
      break;
    default:
      break;
  }
  return slot >= 0 && NameIs(name, length, kNames[slot]) ? slot : -1;
}

}  // namespace

int CEnvelope::KindOf(const char* name, size_t length) { return SlotOf(name, length); }

void CEnvelope::Offer(const CHeaderField& field, CFieldDecoder& decoder, CEnvelopeRow* row) {
  const int slot = field.kind;
  if (slot < 0 || slot >= kSlots || m_seen[slot]) return;
  m_seen[slot] = true;
  const std::string& raw = field.value;
  switch (slot) {
    case kDate:
      IsoDate(raw, &row->sent);
      break;
    case kFrom:
      decoder.Addresses(raw, &row->sender, &row->senderAddress);
      break;
    case kTo:
      decoder.Addresses(raw, &row->recipients, nullptr);
      break;
    case kCc:
      decoder.Addresses(raw, &row->cc, nullptr);
      break;
    case kSubject:
      decoder.Unstructured(raw, &row->subject);
      break;
    case kMessageId:
      TrimmedMessageId(raw, &row->messageId);
      break;
  }
}

void CEnvelope::Finish(CEnvelopeRow* row) {
  if (!m_seen[kDate]) row->sent.clear();
  if (!m_seen[kFrom]) {
    row->sender.clear();
    row->senderAddress.clear();
  }
  if (!m_seen[kTo]) row->recipients.clear();
  if (!m_seen[kCc]) row->cc.clear();
  if (!m_seen[kSubject]) row->subject.clear();
  if (!m_seen[kMessageId]) row->messageId.clear();
  for (bool& seen : m_seen) seen = false;
}

void DecodeFieldValue(CFieldDecoder& decoder, const CHeaderField& field, std::u16string* out) {
  if (IsAddressField(field.name.data(), field.name.size())) {
    decoder.Addresses(field.value, out, nullptr);
  } else {
    decoder.Unstructured(field.value, out);
  }
}

void TrimmedMessageId(const std::string& raw, std::string* out) {
  size_t begin = 0;
  size_t end = raw.size();
  while (begin < end && (raw[begin] == ' ' || raw[begin] == '\t')) ++begin;
  while (end > begin && (raw[end - 1] == ' ' || raw[end - 1] == '\t')) --end;
  platform::SetBytes(*out, raw.data() + begin, end - begin);
}
