#include "pop3/uid_listing.h"

#include <algorithm>

#include "pop3/answers.h"

void CUidListing::Reserve(size_t messages) {
  // Ids are 16 bytes long at Dovecot, about as long elsewhere: 20 each is
  // room for most listings.
  constexpr size_t kIdRoom = 20;
  const size_t entries = std::min(messages, kMostBytes / (sizeof(Entry) + kIdRoom));
  m_entries.reserve(entries);
  m_ids.reserve(entries * kIdRoom);
}

void CUidListing::Take(const CText& part, bool last) {
  m_lines.Take(part, last, [this](const char* line, size_t length) { return Line(line, length); });
  if (last && !m_sorted) {
    // Servers list in order; one that does not is looked up all the same.
    // The first line of a number counts, as a walk reads the first answer.
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const Entry& a, const Entry& b) { return a.message < b.message; });
    m_sorted = true;
  }
}

bool CUidListing::Line(const char* line, size_t length) {
  int32_t message = 0;
  const char* id = nullptr;
  size_t idLength = 0;
  if (m_full || !ParseUidLine(line, length, message, id, idLength)) return true;
  if (Bytes() + sizeof(Entry) + idLength > kMostBytes) {
    m_full = true;
    return true;
  }
  if (!m_entries.empty() && message <= m_entries.back().message) m_sorted = false;
  m_entries.push_back(
      Entry{message, static_cast<uint32_t>(m_ids.size()), static_cast<uint32_t>(idLength)});
  m_ids.append(id, idLength);
  return true;
}

const CUidListing::Entry* CUidListing::Lookup(int32_t message) const {
  // A listing of 1, 2, ... without gaps, as servers give it, has message n
  // at n - 1.
  const size_t index = static_cast<size_t>(message) - 1;
  if (message >= 1 && index < m_entries.size() && m_entries[index].message == message) {
    return &m_entries[index];
  }
  const auto at =
      std::lower_bound(m_entries.begin(), m_entries.end(), message,
                       [](const Entry& entry, int32_t wanted) { return entry.message < wanted; });
  return at != m_entries.end() && at->message == message ? &*at : nullptr;
}

bool CUidListing::Has(int32_t message) const { return Lookup(message) != nullptr; }

bool CUidListing::Find(int32_t message, CText& uid) const {
  const Entry* entry = Lookup(message);
  if (entry == nullptr) return false;
  uid.Assign(m_ids.data() + entry->offset, entry->length);
  return true;
}
