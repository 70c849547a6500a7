#include "mime/transfer_decoding.h"

#include <cstdint>
#include <cstring>

#include "mime/field_parameters.h"

namespace {

// Every byte's base64 value, or -1: one lookup per byte in the slow loop.
// The fast loop reads a group of four through four tables of the values
// already shifted into place, where a byte outside the alphabet sets the
// top bits, so a whole group costs one test.
struct Base64Tables {
  signed char value[256];
  uint32_t shifted[4][256];
  constexpr Base64Tables() : value(), shifted() {
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int c = 'A'; c <= 'Z'; ++c) value[c] = static_cast<signed char>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) value[c] = static_cast<signed char>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<signed char>(c - '0' + 52);
    value[static_cast<unsigned char>('+')] = 62;
    value[static_cast<unsigned char>('/')] = 63;
    for (int k = 0; k < 4; ++k) {
      for (int c = 0; c < 256; ++c) {
        shifted[k][c] =
            value[c] < 0 ? 0xFF000000u : static_cast<uint32_t>(value[c]) << (18 - 6 * k);
      }
    }
  }
};
constexpr Base64Tables kBase64;

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t'; }

}  // namespace

TransferEncoding ParseTransferEncoding(const std::string& raw) {
  const CFieldParameters field(raw);
  const std::string& name = field.Value();
  if (name == "base64") return TransferEncoding::kBase64;
  if (name == "quoted-printable") return TransferEncoding::kQuotedPrintable;
  return TransferEncoding::kIdentity;
}

CTransferDecoder::CTransferDecoder(TransferEncoding encoding) : m_encoding(encoding) {}

void CTransferDecoder::Reset(TransferEncoding encoding) {
  m_encoding = encoding;
  m_bits = 0;
  m_bitCount = 0;
  m_pads = 0;
  m_padded = false;
  m_escape = Escape::kNone;
  m_heldLength = 0;
}

size_t CTransferDecoder::Decode(const char* data, size_t length, char* out) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  switch (m_encoding) {
    case TransferEncoding::kBase64:
      return DecodeBase64(bytes, length, out);
    case TransferEncoding::kQuotedPrintable:
      return DecodeQuoted(bytes, length, out);
    case TransferEncoding::kIdentity:
      break;
  }
  std::memcpy(out, data, length);
  return length;
}

size_t CTransferDecoder::End(char* out) {
  size_t written = 0;
  if (m_encoding == TransferEncoding::kQuotedPrintable) {
    // "=" at the very end (with padding, or its CR) is a soft line break,
    // as encoders end a text that has no line break of its own; half an
    // escape stands as it is.
    if (m_escape == Escape::kHex) written = FlushEscape(out);
  }
  Reset(m_encoding);
  return written;
}

size_t CTransferDecoder::DecodeBase64(const unsigned char* data, size_t length, char* out) {
  if (m_padded) return 0;
  char* const start = out;
  size_t i = 0;
  unsigned bits = m_bits;
  unsigned count = m_bitCount;
  unsigned pads = m_pads;
  while (i < length) {
    // Whole groups of four digits, the common case, in one step each.
    if (count == 0) {
      while (i + 4 <= length) {
        const uint32_t group = kBase64.shifted[0][data[i]] | kBase64.shifted[1][data[i + 1]] |
                               kBase64.shifted[2][data[i + 2]] | kBase64.shifted[3][data[i + 3]];
        if ((group & 0xFF000000u) != 0) break;
        out[0] = static_cast<char>(group >> 16);
        out[1] = static_cast<char>(group >> 8);
        out[2] = static_cast<char>(group);
        out += 3;
        i += 4;
      }
      if (i >= length) break;
    }
    const unsigned char c = data[i++];
    const int value = kBase64.value[c];
    if (value < 0) {
      // Padding that completes a group ends the content, as Python reads
      // it: what follows (a footer that a list server added, say) is none
      // of it. "=" elsewhere, and any other byte outside the alphabet, is
      // skipped.
      if (c == '=' && (count == 4 || count == 2)) {
        const unsigned digits = count == 4 ? 2 : 3;
        if (digits + ++pads >= 4) {
          m_padded = true;
          break;
        }
      }
      continue;
    }
    pads = 0;
    bits = (bits << 6 | static_cast<unsigned>(value)) & 0xFFFFFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      *out++ = static_cast<char>(bits >> count);
      if (count == 0) bits = 0;
    }
  }
  m_bits = bits;
  m_bitCount = count;
  m_pads = pads;
  return static_cast<size_t>(out - start);
}

void CTransferDecoder::Hold(unsigned char byte, Escape escape) {
  m_held[m_heldLength++] = static_cast<char>(byte);
  m_escape = escape;
}

void CTransferDecoder::EndEscape() {
  m_heldLength = 0;
  m_escape = Escape::kNone;
}

size_t CTransferDecoder::FlushEscape(char* out) {
  out[0] = '=';
  std::memcpy(out + 1, m_held, m_heldLength);
  const size_t written = 1 + m_heldLength;
  EndEscape();
  return written;
}

size_t CTransferDecoder::DecodeQuoted(const unsigned char* data, size_t length, char* out) {
  char* const start = out;
  size_t i = 0;
  while (i < length) {
    const unsigned char c = data[i];
    switch (m_escape) {
      case Escape::kNone: {
        // A run up to the next "=" in one copy.
        const void* found = std::memchr(data + i, '=', length - i);
        const size_t end =
            found == nullptr ? length
                             : static_cast<size_t>(static_cast<const unsigned char*>(found) - data);
        std::memcpy(out, data + i, end - i);
        out += end - i;
        i = end;
        if (i < length) {
          m_escape = Escape::kEquals;
          ++i;
        }
        continue;
      }
      case Escape::kEquals:
        if (HexValue(c) >= 0) {
          Hold(c, Escape::kHex);
        } else if (c == '\n') {
          EndEscape();  // a soft line break
        } else if (c == '\r') {
          Hold(c, Escape::kCr);
        } else if (IsSpace(c)) {
          Hold(c, Escape::kSpace);
        } else {
          out += FlushEscape(out);  // a bad escape stays as it is
          continue;
        }
        ++i;
        continue;
      case Escape::kHex:
        if (HexValue(c) < 0) {
          out += FlushEscape(out);
          continue;
        }
        *out++ =
            static_cast<char>(HexValue(static_cast<unsigned char>(m_held[0])) << 4 | HexValue(c));
        EndEscape();
        ++i;
        continue;
      case Escape::kSpace:
        if (IsSpace(c) && m_heldLength < kMaxPadding) {
          Hold(c, Escape::kSpace);
        } else if (c == '\n') {
          EndEscape();
        } else if (c == '\r') {
          Hold(c, Escape::kCr);
        } else {
          out += FlushEscape(out);
          continue;
        }
        ++i;
        continue;
      case Escape::kCr:
        if (c != '\n') {
          out += FlushEscape(out);
          continue;
        }
        EndEscape();
        ++i;
        continue;
    }
  }
  return static_cast<size_t>(out - start);
}
