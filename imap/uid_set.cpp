/*
 * Keeps UIDs as ascending, non-overlapping ranges in a vector bounded by m_mostRanges. AddRange
 * only extends or appends to the last range, which keeps the vector sorted so Contains can
 * binary-search it. TakeSet walks the ranges from a caller-held Cursor and writes IMAP sequence
 * sets in chunks limited by count and size.
 */
#include "imap/uid_set.h"

#include <algorithm>
#include <charconv>

bool CUidSet::Add(uint32_t uid) { return AddRange(uid, uid); }

bool CUidSet::AddRange(uint32_t first, uint32_t last) {
  if (first > last) return false;
  if (!m_ranges.empty()) {
    Range& end = m_ranges.back();
    if (first < end.first) return false;
    // Next to, or inside, the last range: it grows.
    if (first <= end.last || first - end.last == 1) {
      end.last = std::max(end.last, last);
      return true;
    }
  }
  if (m_ranges.size() >= m_mostRanges) return false;
  m_ranges.push_back(Range{first, last});
  return true;
}

uint64_t CUidSet::Count() const {
  uint64_t count = 0;
  // Counted in 64 bits: the full range 0:4294967295 holds 4294967296 UIDs.
  for (const Range& range : m_ranges) count += static_cast<uint64_t>(range.last) - range.first + 1;
  return count;
}

bool CUidSet::Contains(uint32_t uid) const {
  // Finds the first range starting above uid; only the range before it can hold uid.
  const auto after = std::upper_bound(m_ranges.begin(), m_ranges.end(), uid,
                                      [](uint32_t value, const Range& range) {
                                        return value < range.first;
                                      });
  return after != m_ranges.begin() && uid <= (after - 1)->last;
}

namespace {

void AppendNumber(uint32_t value, std::string& out) {
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

bool CUidSet::TakeSet(Cursor& cursor, uint64_t mostUids, size_t mostBytes,
                      std::string& set) const {
  set.clear();
  uint64_t taken = 0;
  // "4294967295:4294967295," is the longest item.
  constexpr size_t kLongestItem = 22;
  while (cursor.range < m_ranges.size() && taken < mostUids &&
         set.size() + kLongestItem <= mostBytes) {
    const Range& range = m_ranges[cursor.range];
    const uint32_t first = cursor.next == 0 ? range.first : cursor.next;
    const uint64_t left = static_cast<uint64_t>(range.last) - first + 1;
    const uint64_t count = std::min(left, mostUids - taken);
    // Stays within the range because count never exceeds left. With range 1:10 and mostUids 4,
    // this writes "1:4" and leaves cursor.next at 5.
    const uint32_t last = static_cast<uint32_t>(first + count - 1);
    if (!set.empty()) set += ',';
    AppendNumber(first, set);
    if (last != first) {
      set += ':';
      AppendNumber(last, set);
    }
    taken += count;
    if (count == left) {
      ++cursor.range;
      cursor.next = 0;
    } else {
      cursor.next = last + 1;
    }
  }
  return !set.empty();
}
