#include "mime/header_reader.h"

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t'; }
}  // namespace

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
        m_line = Line::kStart;
        if (m_beforeCr == Line::kStart) {
          if (byte == '\n') ++i;
          if (m_inField) Complete();
          m_done = true;
          return i;
        }
        if (byte == '\n') ++i;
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
        StartLine(byte);
        ++i;
        continue;
      case Line::kName: {
        // A run of name bytes in one step.
        size_t end = i;
        while (end < length && static_cast<unsigned char>(data[end]) >= 0x21 &&
               static_cast<unsigned char>(data[end]) <= 0x7E && data[end] != ':') {
          ++end;
        }
        if (end > i) {
          if (m_raw + (end - i) >= kMaxField) {
            m_inField = false;  // a name this long is no field's
            m_line = Line::kSkip;
          } else {
            m_field.name.append(data + i, end - i);
            m_raw += end - i;
          }
          i = end;
          continue;
        }
        ++i;
        if (byte == ':') {
          ++m_raw;
          m_line = Line::kValue;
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
          ++m_raw;
          m_line = Line::kValue;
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
            ++i;
            continue;
          }
          m_valueStarted = true;
        }
        // A run of ordinary bytes in one step.
        size_t end = i;
        while (end < length) {
          const unsigned char c = static_cast<unsigned char>(data[end]);
          if (c <= '\r' && (c == '\r' || c == '\n' || c == '\0')) break;
          ++end;
        }
        const size_t room = kMaxField - (m_raw < kMaxField ? m_raw : kMaxField);
        const size_t run = end - i;
        m_field.value.append(data + i, run < room ? run : room);
        if (run > room) m_field.cut = true;
        m_raw += run < room ? run : room;
        i = end;
        continue;
      }
      case Line::kSkip:
        ++i;
        if (byte == '\r' || byte == '\n') EndLine(byte);
        continue;
    }
  }
  return i;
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

const CHeaderField* CHeaderReader::NextField() {
  if (!m_ready) return nullptr;
  m_ready = false;
  return &m_field;
}
