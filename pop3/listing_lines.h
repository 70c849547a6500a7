// The lines of a multi-line listing (UIDL's), cut from its parts as they
// arrive, each without its CR LF. A line that runs past any sensible
// length is dropped whole, so that a hostile listing holds no more than
// one such line in memory.
#ifndef MAILQUARRY_POP3_LISTING_LINES_H
#define MAILQUARRY_POP3_LISTING_LINES_H

#include <cstddef>

#include "platform/text.h"

class CListingLines {
 public:
  static constexpr size_t kLongestLine = 512;

  // Takes a part and hands each complete line to `line(data, length)`,
  // which answers false to stop; the last part ends the last line. False
  // when `line` stopped.
  template <typename Line>
  bool Take(const CText& part, bool last, Line line) {
    m_carry.Append(part.Data(), part.Length());
    size_t start = 0;
    size_t end;
    while ((end = m_carry.Find("\r\n", start)) != CText::npos) {
      if (!Give(start, end, line)) return false;
      start = end + 2;
    }
    if (last) {
      if (start < m_carry.Length() && !Give(start, m_carry.Length(), line)) return false;
      start = m_carry.Length();
    }
    m_carry.DropFront(start);
    if (m_carry.Length() > kLongestLine) {
      // A CR at the end may be the first half of the line end.
      const bool cr = m_carry.Data()[m_carry.Length() - 1] == '\r';
      m_carry.Clear();
      if (cr) m_carry.Append("\r", 1);
      m_skipping = true;
    }
    return true;
  }

 private:
  template <typename Line>
  bool Give(size_t start, size_t end, Line& line) {
    if (m_skipping) {
      // The end of a line too long to keep.
      m_skipping = false;
      return true;
    }
    return line(m_carry.Data() + start, end - start);
  }

  CText m_carry;
  bool m_skipping = false;
};

#endif
