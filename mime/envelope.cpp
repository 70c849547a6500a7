#include "mime/envelope.h"

#include "mime/date.h"

namespace {

bool NameIs(const std::string& name, const char* wanted, size_t length) {
  if (name.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != wanted[i]) return false;
  }
  return true;
}

}  // namespace

void CEnvelope::Offer(const CHeaderField& field) {
  struct Name {
    const char* text;
    size_t length;
  };
  static const Name kNames[kSlots] = {{"date", 4}, {"from", 4},    {"to", 2},
                                      {"cc", 2},   {"subject", 7}, {"message-id", 10}};
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!NameIs(field.name, kNames[slot].text, kNames[slot].length)) continue;
    if (!m_seen[slot]) {
      m_seen[slot] = true;
      m_raw[slot] = field.value;
    }
    return;
  }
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
