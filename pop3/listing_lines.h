// The lines of a multi-line listing (UIDL's), cut from its parts as they
// arrive, each without its CR LF. A line that runs past any sensible
// length is dropped whole, so that a hostile listing holds no more than
// one such line in memory.
#ifndef MAILQUARRY_POP3_LISTING_LINES_H
#define MAILQUARRY_POP3_LISTING_LINES_H

#include <cstddef>
#include <cstring>

#include "platform/text.h"

class CListingLines {
 public:
  static constexpr size_t kLongestLine = 512;

  // Takes a part and hands each complete line to `line(data, length)`,
  // which answers false to stop; the last part ends the last line. False
  // when `line` stopped. Lines are handed out where they stand in the part;
  // only a line the part leaves unfinished is kept, to be ended by the next.
  template <typename Line>
  bool Take(const CText& part, bool last, Line line) {
    const char* const data = part.Data();
    const size_t length = part.Length();
    size_t from = 0;
    // A line begun in an earlier part takes this part's bytes one LF at a
    // time, until a CR LF ends it.
    while (!m_carry.Empty() && from < length) {
      const char* lf = static_cast<const char*>(std::memchr(data + from, '\n', length - from));
      const size_t upto = lf != nullptr ? static_cast<size_t>(lf - data) + 1 : length;
      m_carry.Append(data + from, upto - from);
      from = upto;
      const size_t end = m_carry.Find("\r\n");
      if (end != CText::npos) {
        // Nothing follows the CR LF: the carry took no more than to its LF.
        const bool given = Give(m_carry.Data(), end, line);
        m_carry.Clear();
        if (!given) return false;
      } else {
        KeepShort();
      }
    }
    // The part's own lines, straight from it.
    size_t start = from;
    while (start < length) {
      const size_t end = FindCrLf(data, start, length);
      if (end == length) break;
      if (!Give(data + start, end - start, line)) return false;
      start = end + 2;
    }
    if (start < length) {
      m_carry.Append(data + start, length - start);
      KeepShort();
    }
    if (last) {
      const bool given = m_carry.Empty() || Give(m_carry.Data(), m_carry.Length(), line);
      m_carry.Clear();
      if (!given) return false;
    }
    return true;
  }

 private:
  // Where the first CR LF at or after `from` begins, or `length`.
  static size_t FindCrLf(const char* data, size_t from, size_t length) {
    while (from + 1 < length) {
      const void* cr = std::memchr(data + from, '\r', length - 1 - from);
      if (cr == nullptr) break;
      const size_t at = static_cast<size_t>(static_cast<const char*>(cr) - data);
      if (data[at + 1] == '\n') return at;
      from = at + 1;
    }
    return length;
  }

  // An unfinished line longer than any sensible one is dropped, and so is
  // the rest of it when it ends.
  void KeepShort() {
    if (m_carry.Length() <= kLongestLine) return;
    // A CR at the end may be the first half of the line end.
    const bool cr = m_carry.Data()[m_carry.Length() - 1] == '\r';
    m_carry.Clear();
    if (cr) m_carry.Append("\r", 1);
    m_skipping = true;
  }

  template <typename Line>
  bool Give(const char* data, size_t length, Line& line) {
    if (m_skipping) {
      // The end of a line too long to keep.
      m_skipping = false;
      return true;
    }
    return line(data, length);
  }

  CText m_carry;
  bool m_skipping = false;
};

#endif
