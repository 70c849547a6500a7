#include "mime/body_text.h"

namespace {

// The length of the UTF-8 sequence that `lead` begins; 1 when it begins
// none, so that the byte alone is judged.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

}  // namespace

void CBodyText::Pick(const platform::CharsetEntry& entry) {
  m_decoder = &m_fields.Decoder(entry);
  // The decoder is shared for the call: a part that was cut off may have
  // left bytes in it.
  std::u16string dropped;
  m_decoder->End(&dropped);
}

void CBodyText::Start(const std::string& name) {
  m_firstLength = 0;
  m_decoder = nullptr;
  if (name.empty()) return;
  // Each part counts once in the tally, like one header value.
  Pick(m_fields.Charset(name.data(), name.size()));
  m_fields.EndValue();
}

void CBodyText::Feed(const char* data, size_t length, std::u16string* out) {
  if (m_decoder != nullptr) {
    m_decoder->Feed(data, length, out);
    return;
  }
  size_t i = 0;
  if (m_firstLength == 0) {
    // ASCII reads the same either way: it goes out at once.
    while (i < length && static_cast<unsigned char>(data[i]) < 0x80) {
      out->push_back(static_cast<char16_t>(data[i]));
      ++i;
    }
    if (i == length) return;
  }
  const size_t wanted =
      SequenceLength(static_cast<unsigned char>(m_firstLength > 0 ? m_first[0] : data[i]));
  while (m_firstLength < wanted && i < length) m_first[m_firstLength++] = data[i++];
  if (m_firstLength < wanted) return;
  Decide(false, out);
  m_decoder->Feed(data + i, length - i, out);
}

void CBodyText::Decide(bool ended, std::u16string* out) {
  // A character cut off by the end of the part is no UTF-8 character.
  const bool utf8 = !ended && platform::IsUtf8(m_first, m_firstLength);
  Pick(utf8 ? *platform::FindCharset("utf-8", 5) : platform::Windows1252());
  m_decoder->Feed(m_first, m_firstLength, out);
  m_firstLength = 0;
}

void CBodyText::End(std::u16string* out) {
  if (m_decoder == nullptr) {
    if (m_firstLength == 0) return;
    Decide(true, out);
  }
  m_decoder->End(out);
  m_decoder = nullptr;
}
