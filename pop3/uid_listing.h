// The unique ids of a whole listing (UIDL without a number), kept for a
// walk over all messages so that it need not ask UIDL n of each one. Fed
// the listing's parts as they arrive; the ids are packed into one string,
// and at most kMostBytes are kept: a message the listing gave no id for,
// or whose id came beyond that, is not found, and its id is asked for on
// its own (UIDL n).
#ifndef MAILQUARRY_POP3_UID_LISTING_H
#define MAILQUARRY_POP3_UID_LISTING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/text.h"
#include "pop3/listing_lines.h"

class CUidListing {
 public:
  // The ids and their index together; about 7,000 messages of Dovecot's
  // or Gmail's ids.
  static constexpr size_t kMostBytes = 256 * 1024;

  // Makes room for the listing of about this many messages at once, within
  // the bound, so that it is not copied as it grows.
  void Reserve(size_t messages);
  // Takes a part of the listing's body; `last` with its last part.
  void Take(const CText& part, bool last);
  // The id the listing gave for the message, by the one rule for ids;
  // false when it gave none that was kept.
  bool Find(int32_t message, CText& uid) const;
  bool Has(int32_t message) const;
  // Bytes kept, the index included.
  size_t Bytes() const { return m_ids.size() + m_entries.size() * sizeof(Entry); }

 private:
  struct Entry {
    int32_t message;
    uint32_t offset;
    uint32_t length;
  };
  bool Line(const char* line, size_t length);
  const Entry* Lookup(int32_t message) const;

  CListingLines m_lines;
  std::string m_ids;
  std::vector<Entry> m_entries;
  bool m_sorted = true;
  bool m_full = false;
};

#endif
