// A set of message UIDs kept as ascending ranges, in bounded memory: what a
// search found, and what a walk delivered and owes the server's deletion.
// UIDs come in ascending order (as a search and a walk give them), so a
// folder of contiguous UIDs takes one range whatever its size.
#ifndef MAILQUARRY_IMAP_UID_SET_H
#define MAILQUARRY_IMAP_UID_SET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CUidSet {
 public:
  struct Range {
    uint32_t first;
    uint32_t last;
  };

  // `mostRanges`: the ranges kept at most.
  explicit CUidSet(size_t mostRanges) : m_mostRanges(mostRanges) {}

  // Adds a UID at or above every UID added so far (one already there is
  // taken again). False, with nothing added, when it would need a range
  // beyond the bound, or comes below the last one.
  bool Add(uint32_t uid);
  // Adds first..last (first <= last), as Add does for each.
  bool AddRange(uint32_t first, uint32_t last);
  void Clear() { m_ranges.clear(); }
  bool Empty() const { return m_ranges.empty(); }
  // The number of UIDs.
  uint64_t Count() const;
  bool Contains(uint32_t uid) const;
  const std::vector<Range>& Ranges() const { return m_ranges; }

  // Where TakeSet goes on from: a range, and the UID in it (0: its first).
  struct Cursor {
    size_t range = 0;
    uint32_t next = 0;
  };
  // Writes the next UIDs from `cursor` on as an IMAP sequence set ("4711",
  // "1:5,9", ...): at most `mostUids` of them, in at most `mostBytes` bytes
  // (a range is split to keep both), and moves the cursor past them. False,
  // with `set` empty, when none is left.
  bool TakeSet(Cursor& cursor, uint64_t mostUids, size_t mostBytes, std::string& set) const;

 private:
  std::vector<Range> m_ranges;
  size_t m_mostRanges;
};

#endif
