// Text of one charset fed in pieces: each piece is decoded up to the last
// place where a character ends for certain, and the few bytes after it (the
// start of a character the piece cut) wait for the next piece. A cut is made
// only where decoding the two sides apart gives what decoding them together
// gives, so the walk of each form below mirrors the decisions of its walk in
// charset.cpp.
#include <cstring>
#include <string>

#include "platform/charset.h"

namespace platform {

namespace {

// UTF-8: the last character, when the piece ends before its last byte.
size_t CutUtf8(const unsigned char* data, size_t length) {
  size_t start = length;
  size_t back = 0;
  while (start > 0 && back < 4 && data[start - 1] >= 0x80 && data[start - 1] <= 0xBF) {
    --start;
    ++back;
  }
  if (start == 0 || back >= 4) return length;
  const unsigned char lead = data[--start];
  size_t size = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return length;
  }
  const size_t have = length - start;
  if (have >= size) return length;
  // Cut only before a sequence that more bytes could still complete.
  if (have >= 2 && (data[start + 1] < low || data[start + 1] > high)) return length;
  return start;
}

// A lead byte followed by one more byte (GBK, Big5, UHC, Shift_JIS).
size_t CutDoubleByte(const unsigned char* data, size_t length, bool shiftJis) {
  size_t i = 0;
  while (i < length) {
    const unsigned char b = data[i];
    const bool lead = b >= 0x80 && (shiftJis ? (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)
                                             : b >= 0x81 && b <= 0xFE);
    if (!lead) {
      ++i;
      continue;
    }
    if (i + 1 == length) return i;
    i += 2;
  }
  return length;
}

size_t CutEucJp(const unsigned char* data, size_t length) {
  auto inRange = [&](size_t at) { return data[at] >= 0xA1 && data[at] <= 0xFE; };
  size_t i = 0;
  while (i < length) {
    const unsigned char b = data[i];
    if (b == 0x8E) {
      if (i + 1 == length) return i;
      i += data[i + 1] >= 0xA1 && data[i + 1] <= 0xDF ? 2 : 1;
    } else if (b == 0x8F) {
      if (i + 1 == length || (inRange(i + 1) && i + 2 == length)) return i;
      i += inRange(i + 1) && inRange(i + 2) ? 3 : 1;
    } else if (inRange(i)) {
      if (i + 1 == length) return i;
      i += inRange(i + 1) ? 2 : 1;
    } else {
      ++i;
    }
  }
  return length;
}

size_t CutGb18030(const unsigned char* data, size_t length) {
  auto digit = [&](size_t at) { return data[at] >= 0x30 && data[at] <= 0x39; };
  size_t i = 0;
  while (i < length) {
    const unsigned char b = data[i];
    if (b < 0x81 || b == 0xFF) {
      ++i;
      continue;
    }
    if (i + 1 == length) return i;
    if (!digit(i + 1)) {
      i += 2;
      continue;
    }
    if (i + 2 == length) return i;
    if (data[i + 2] < 0x81 || data[i + 2] > 0xFE) {
      ++i;  // a four-byte form cut short: the lead byte alone
      continue;
    }
    if (i + 3 == length) return i;
    i += digit(i + 3) ? 4 : 1;
  }
  return length;
}

const char kToRoman[] = "\x1B(J";
const char kToKatakana[] = "\x1B(I";
const char kToJis0208[] = "\x1B$B";

// ISO-2022-JP: also the escape of the character set in force at the cut
// ("" for ASCII, in which every piece begins).
size_t CutIso2022Jp(const unsigned char* data, size_t length, const char** shift) {
  size_t i = 0;
  while (i < length) {
    const unsigned char b = data[i];
    if (b == 0x1B) {
      if (i + 1 == length || (i + 2 == length && (data[i + 1] == '(' || data[i + 1] == '$'))) {
        return i;
      }
      const unsigned char e0 = data[i + 1];
      const unsigned char e1 = i + 2 < length ? data[i + 2] : 0;
      if (e0 == '(' && e1 == 'B') {
        *shift = "";
      } else if (e0 == '(' && e1 == 'J') {
        *shift = kToRoman;
      } else if (e0 == '(' && e1 == 'I') {
        *shift = kToKatakana;
      } else if (e0 == '$' && (e1 == 'B' || e1 == '@')) {
        *shift = kToJis0208;
      } else {
        ++i;
        continue;
      }
      i += 3;
      continue;
    }
    if (b == '\r' || b == '\n') *shift = "";
    if (*shift == kToJis0208 && b >= 0x21 && b <= 0x7E) {
      if (i + 1 == length) return i;
      i += data[i + 1] >= 0x21 && data[i + 1] <= 0x7E ? 2 : 1;
      continue;
    }
    ++i;
  }
  return length;
}

}  // namespace

void CCharsetDecoder::Feed(const char* data, size_t length, std::u16string* out) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  switch (m_entry.form) {
    case CharsetForm::kAscii:
    case CharsetForm::kSingleByte:
    case CharsetForm::kTable:
    case CharsetForm::kThai:
      Append(data, length, out);
      return;
    case CharsetForm::kUtf7:
      m_utf7.Feed(bytes, length, out);
      return;
    case CharsetForm::kIso2022Jp: {
      // Each piece is read from the start of a line, in ASCII: it begins
      // with the escape of the set in force and the bytes held.
      std::string joined(m_shift);
      joined.append(m_held, m_heldLength);
      joined.append(data, length);
      const unsigned char* all = reinterpret_cast<const unsigned char*>(joined.data());
      const char* shift = m_shift;
      const size_t cut = CutIso2022Jp(all, joined.size(), &shift);
      Append(joined.data(), cut, out);
      m_shift = shift;
      m_heldLength = static_cast<unsigned char>(joined.size() - cut);
      std::memcpy(m_held, joined.data() + cut, m_heldLength);
      return;
    }
    default:
      break;
  }
  auto cut = [this](const unsigned char* at, size_t size) -> size_t {
    switch (m_entry.form) {
      case CharsetForm::kUtf8:
        return CutUtf8(at, size);
      case CharsetForm::kEucJp:
        return CutEucJp(at, size);
      case CharsetForm::kGb18030:
        return CutGb18030(at, size);
      case CharsetForm::kShiftJis:
        return CutDoubleByte(at, size, true);
      default:
        return CutDoubleByte(at, size, false);
    }
  };
  size_t at = 0;
  if (m_heldLength > 0) {
    // The held bytes and the first of this piece: enough for any character.
    unsigned char joined[sizeof m_held + 8];
    const size_t taken = length < 8 ? length : 8;
    std::memcpy(joined, m_held, m_heldLength);
    std::memcpy(joined + m_heldLength, data, taken);
    const size_t size = m_heldLength + taken;
    const size_t end = cut(joined, size);
    if (end < m_heldLength) {  // still not complete: the piece was that short
      m_heldLength = static_cast<unsigned char>(size);
      std::memcpy(m_held, joined, size);
      return;
    }
    Append(reinterpret_cast<const char*>(joined), end, out);
    at = end - m_heldLength;
    m_heldLength = 0;
  }
  const size_t end = at + cut(bytes + at, length - at);
  Append(data + at, end - at, out);
  m_heldLength = static_cast<unsigned char>(length - end);
  std::memcpy(m_held, data + end, m_heldLength);
}

void CCharsetDecoder::End(std::u16string* out) {
  if (m_entry.form == CharsetForm::kUtf7) {
    m_utf7.End(out);
    return;
  }
  if (m_heldLength > 0 || *m_shift != '\0') {
    std::string rest(m_shift);
    rest.append(m_held, m_heldLength);
    Append(rest.data(), rest.size(), out);
  }
  m_heldLength = 0;
  m_shift = "";
}

}  // namespace platform
