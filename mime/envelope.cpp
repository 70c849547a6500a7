#include "mime/envelope.h"

#include "mime/date.h"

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

void CEnvelope::Offer(CHeaderField& field) {
  const int slot = field.kind;
  if (slot < 0 || slot >= kSlots || m_seen[slot]) return;
  m_seen[slot] = true;
  m_raw[slot].swap(field.value);
}

void CEnvelope::Finish(CFieldDecoder& decoder, CEnvelopeRow* row) {
  IsoDate(m_raw[kDate], &row->sent);
  decoder.Addresses(m_raw[kFrom], &row->sender, &row->senderAddress);
  decoder.Addresses(m_raw[kTo], &row->recipients, nullptr);
  decoder.Addresses(m_raw[kCc], &row->cc, nullptr);
  decoder.Unstructured(m_raw[kSubject], &row->subject);
  TrimmedMessageId(m_raw[kMessageId], &row->messageId);
  for (int slot = 0; slot < kSlots; ++slot) {
    m_raw[slot].clear();
    m_seen[slot] = false;
  }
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
  out->assign(raw, begin, end - begin);
}
