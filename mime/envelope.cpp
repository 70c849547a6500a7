#include "mime/envelope.h"

#include <cstdint>
#include <cstring>

#include "mime/date.h"
#include "platform/text.h"

namespace {

// Equality in any case, read a few bytes at a time. The wanted names hold
// only lower-case letters and "-", and a byte of a name (0x21 to 0x7E)
// with 0x20 set is one of those only when it is that letter in either case
// or that "-".
template <typename Word>
Word Lowered(const char* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word | static_cast<Word>(0x2020202020202020u);
}
template <typename Word>
Word Of(const char* text) {
  Word word;
  std::memcpy(&word, text, sizeof word);
  return word;
}

// The slot of a field name, or -1: by its length, then its bytes. Every
// field of a header block is asked about.
int SlotOf(const char* name, size_t length) {
  switch (length) {
    case 2: {
      const uint16_t word = Lowered<uint16_t>(name);
      return word == Of<uint16_t>("to") ? 2 : word == Of<uint16_t>("cc") ? 3 : -1;
    }
    case 4: {
      const uint32_t word = Lowered<uint32_t>(name);
      return word == Of<uint32_t>("date") ? 0 : word == Of<uint32_t>("from") ? 1 : -1;
    }
    case 7:
      // "subj" and "ject", overlapping.
      return Lowered<uint32_t>(name) == Of<uint32_t>("subj") &&
                     Lowered<uint32_t>(name + 3) == Of<uint32_t>("ject")
                 ? 4
                 : -1;
    case 10:
      return Lowered<uint64_t>(name) == Of<uint64_t>("message-") &&
                     Lowered<uint16_t>(name + 8) == Of<uint16_t>("id")
                 ? 5
                 : -1;
    default:
      return -1;
  }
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
