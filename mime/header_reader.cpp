#include "mime/header_reader.h"

#include <cstdint>
#include <cstring>

#include "platform/text.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// The bytes a field name holds: printable ASCII but the colon, looked up
// in one step.
struct NameBytes {
  bool of[256] = {};
  constexpr NameBytes() {
    for (int byte = 0x21; byte <= 0x7E; ++byte) of[byte] = byte != ':';
  }
};
constexpr NameBytes kNameBytes;

bool IsNameByte(char c) { return kNameBytes.of[static_cast<unsigned char>(c)]; }

// Where the run of ordinary bytes that begins at `data` ends: at the first
// CR, LF or NUL, or at `length`. Eight bytes are looked at a step while
// none of them is below 0x0E, as CR, LF and NUL are.
size_t LineRun(const char* data, size_t length) {
  size_t i = 0;
  uint64_t eight;
  while (i + sizeof eight <= length) {
    std::memcpy(&eight, data + i, sizeof eight);
    const uint64_t low = (eight - 0x0E0E0E0E0E0E0E0Eu) & ~eight & 0x8080808080808080u;
    if (low == 0) {
      i += sizeof eight;
      continue;
    }
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The first byte marked is the first below 0x0E (a borrow marks only
    // bytes after it): when it ends the run, the run ends there.
    const size_t first = i + static_cast<size_t>(__builtin_ctzll(low)) / 8;
    if (data[first] == '\r' || data[first] == '\n' || data[first] == '\0') return first;
    i = first;
#endif
    break;
  }
  for (; i < length; ++i) {
    if (data[i] == '\r' || data[i] == '\n' || data[i] == '\0') return i;
  }
  return length;
}

// Where the run of name bytes that begins at `data` ends, at most at
// `length`. Eight bytes are looked at a step: a byte below 0x21, one above
// 0x7E or a colon ends the run, and the first byte marked is such a byte
// (a borrow or carry marks only bytes after one).
size_t NameRun(const char* data, size_t length) {
  size_t i = 0;
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  uint64_t eight;
  while (i + sizeof eight <= length) {
    std::memcpy(&eight, data + i, sizeof eight);
    const uint64_t colons = eight ^ (kOnes * ':');
    const uint64_t ends = ((eight - kOnes * 0x21) & ~eight) | ((colons - kOnes) & ~colons) |
                          (eight + kOnes) | eight;
    const uint64_t marked = ends & kHighs;
    if (marked != 0) return i + static_cast<size_t>(__builtin_ctzll(marked)) / 8;
    i += sizeof eight;
  }
#endif
  while (i < length && IsNameByte(data[i])) ++i;
  return i;
}

}  // namespace

void CHeaderReader::Want(int (*kindOf)(const char* name, size_t length)) { m_kindOf = kindOf; }

size_t CHeaderReader::Feed(const char* data, size_t length) {
  size_t i = 0;
  while (i < length && !m_done) {
    const char byte = data[i];
    if (byte == '\0') {
      ++i;
      continue;
    }
    switch (m_line) {
      case Line::kCr:
        // CR LF is one line break; after a lone CR the byte begins a line.
        if (byte == '\n') ++i;
        EndLineAtCr();
        if (m_done) return i;
        continue;
      case Line::kStart:
        if (byte == '\r' || byte == '\n') {
          ++i;
          if (byte == '\r') {
            m_beforeCr = Line::kStart;
            m_line = Line::kCr;
            continue;
          }
          if (m_inField) Complete();
          m_done = true;
          return i;
        }
        if (IsSpace(byte)) {
          // Folding: the line goes on the field before it.
          m_line = m_inField ? Line::kValue : Line::kSkip;
          continue;
        }
        if (m_inField) Complete();
        if (m_ready) return i;  // the next field waits until this one is taken
        if (const size_t taken = WholeLine(data + i, length - i)) {
          i += taken;
          if (m_ready) return i;
          continue;
        }
        StartLine(byte);
        ++i;
        continue;
      case Line::kName: {
        // A run of name bytes in one step.
        size_t end = i;
        while (end < length && IsNameByte(data[end])) ++end;
        if (end > i) {
          if (m_raw + (end - i) >= kMaxField) {
            m_inField = false;  // a name this long is no field's
            m_line = Line::kSkip;
          } else {
            m_field.name.append(data + i, end - i);
            m_raw += end - i;
          }
          i = end;
          if (i < length && data[i] == ':' && m_line == Line::kName) {
            ++i;
            TakeColon();
          }
          continue;
        }
        ++i;
        if (byte == ':') {
          TakeColon();
        } else if (IsSpace(byte)) {
          m_line = Line::kNameSpace;
        } else if (byte == '\r' || byte == '\n') {
          m_inField = false;  // a line without a colon
          EndLine(byte);
        } else {
          m_inField = false;  // a byte that no name holds
          m_line = Line::kSkip;
        }
        continue;
      }
      case Line::kNameSpace:
        ++i;
        if (byte == ':') {
          TakeColon();
        } else if (!IsSpace(byte)) {
          m_inField = false;
          if (byte == '\r' || byte == '\n') {
            EndLine(byte);
          } else {
            m_line = Line::kSkip;
          }
        }
        continue;
      case Line::kValue: {
        if (byte == '\r' || byte == '\n') {
          ++i;
          EndLine(byte);
          continue;
        }
        if (!m_valueStarted) {
          if (IsSpace(byte)) {
            while (i < length && IsSpace(data[i])) ++i;
            continue;
          }
          m_valueStarted = true;
        }
        // A run of ordinary bytes in one step.
        const size_t end = i + LineRun(data + i, length - i);
        const size_t room = kMaxField - (m_raw < kMaxField ? m_raw : kMaxField);
        const size_t run = end - i;
        m_field.value.append(data + i, run < room ? run : room);
        if (run > room) m_field.cut = true;
        m_raw += run < room ? run : room;
        i = end;
        // The common line end, CR LF, is taken here: the next line begins.
        if (i + 1 < length && data[i] == '\r' && data[i + 1] == '\n') {
          i += 2;
          m_line = Line::kStart;
        }
        continue;
      }
      case Line::kSkip:
        i += LineRun(data + i, length - i);
        if (i < length && data[i] != '\0') {
          EndLine(data[i]);
          ++i;
        }
        continue;
    }
  }
  return i;
}

size_t CHeaderReader::WholeLine(const char* data, size_t length) {
  // The common line: "name: value" up to its CR LF or LF, all of it here,
  // without a NUL or a lone CR, and short of the bound. Any other line goes
  // through the states one step after another, which end where this does.
  const size_t end = LineRun(data, length);
  size_t next = end;
  if (end < length && data[end] == '\n') {
    next = end + 1;
  } else if (end + 1 < length && data[end] == '\r' && data[end + 1] == '\n') {
    next = end + 2;
  } else {
    return 0;
  }
  if (end >= kMaxField) return 0;
  const size_t colon = NameRun(data, end);
  if (colon == 0 || colon == end || data[colon] != ':') return 0;
  const int kind = m_kindOf != nullptr ? m_kindOf(data, colon) : 0;
  m_line = Line::kStart;
  if (kind < 0) {
    // A field not wanted: neither its name nor its value is kept, and its
    // continuation lines are read past.
    m_inField = false;
    return next;
  }
  // What StartLine, the name's bytes and the colon would leave, in one step
  // each.
  if (m_kindOf != nullptr) {
    m_field.name.clear();
  } else {
    platform::SetBytes(m_field.name, data, colon);
  }
  m_field.kind = kind;
  m_field.cut = false;
  m_inField = true;
  size_t value = colon + 1;
  while (value < end && IsSpace(data[value])) ++value;
  m_valueStarted = value < end;
  platform::SetBytes(m_field.value, data + value, end - value);
  m_raw = colon + 1 + end - value;
  // A next line in sight that is no continuation: the field is complete.
  // (A NUL is dropped: what follows it may still be white space.)
  if (next < length && !IsSpace(data[next]) && data[next] != '\0') Complete();
  return next;
}

void CHeaderReader::TakeColon() {
  ++m_raw;
  m_line = Line::kValue;
  if (m_kindOf == nullptr) {
    m_field.kind = 0;
    return;
  }
  m_field.kind = m_kindOf(m_field.name.data(), m_field.name.size());
  m_field.name.clear();  // the kind says what it is
  if (m_field.kind < 0) {
    // Its value, continuation lines too, is read past without being kept.
    m_inField = false;
    m_line = Line::kSkip;
  }
}

void CHeaderReader::EndLine(char byte) {
  if (byte == '\r') {
    m_beforeCr = m_line;
    m_line = Line::kCr;
  } else {
    m_line = Line::kStart;
  }
}

void CHeaderReader::StartLine(char byte) {
  m_field.name.clear();
  m_field.value.clear();
  m_field.cut = false;
  m_raw = 0;
  m_valueStarted = false;
  m_inField = true;
  if (byte == ':' || static_cast<unsigned char>(byte) < 0x21 ||
      static_cast<unsigned char>(byte) > 0x7E) {
    m_inField = false;  // no name: not a field
    m_line = Line::kSkip;
    return;
  }
  m_field.name.push_back(byte);
  m_raw = 1;
  m_line = Line::kName;
}

void CHeaderReader::Complete() {
  std::string& value = m_field.value;
  size_t end = value.size();
  while (end > 0 && IsSpace(value[end - 1])) --end;
  value.resize(end);
  m_inField = false;
  m_ready = true;
}

void CHeaderReader::EndLineAtCr() {
  if (m_done || m_line != Line::kCr) return;
  m_line = Line::kStart;
  if (m_beforeCr != Line::kStart) return;
  // An empty line ends the block.
  if (m_inField) Complete();
  m_done = true;
}

void CHeaderReader::Finish() {
  if (m_done) return;
  // A field is held only once its colon came; a name alone is no field.
  if (m_inField && m_line != Line::kName && m_line != Line::kNameSpace) Complete();
  if (m_line == Line::kName || m_line == Line::kNameSpace) m_inField = false;
  m_done = true;
}

void CHeaderReader::Reset() {
  m_line = Line::kStart;
  m_beforeCr = Line::kStart;
  m_done = false;
  m_ready = false;
  m_inField = false;
  m_valueStarted = false;
  m_raw = 0;
  m_field.name.clear();
  m_field.value.clear();
  m_field.cut = false;
}

CHeaderField* CHeaderReader::NextField() {
  if (!m_ready) return nullptr;
  m_ready = false;
  return &m_field;
}
