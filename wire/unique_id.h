// A message's unique id, as the uid column holds it: 1 to 70 bytes, each
// from 0x21 to 0x7E (RFC 1939's rule for POP3's UIDL). An id that breaks it
// is no id, never one cut short, so that two messages never share one.
#ifndef MAILQUARRY_WIRE_UNIQUE_ID_H
#define MAILQUARRY_WIRE_UNIQUE_ID_H

#include <cstddef>

constexpr size_t kMaxUidLength = 70;

// Whether `length` bytes are a unique id by that rule.
bool IsUid(const char* id, size_t length);

#endif
