// What the answers say: the fields taken out of status lines and listings
// (the count of STAT, PIPELINING in CAPA, the size in a LIST answer, unique
// ids). Pure functions on bytes; no sockets.
#ifndef MAILQUARRY_POP3_ANSWERS_H
#define MAILQUARRY_POP3_ANSWERS_H

#include <cstddef>
#include <cstdint>

#include "platform/text.h"
#include "wire/unique_id.h"

// A message's unique id follows the rule of wire/unique_id.h, the answer to
// UIDL n and each line of the listing alike.

// "number unique-id", without its line end: the number 1 or more, blanks,
// the id, and at most blanks after it. True with both when the line is of
// that form and the id keeps the rule; otherwise neither is touched.
bool ParseUidLine(const char* line, size_t length, int32_t& number, CText& uid);
// The same, giving where the id stands in `line` instead of a copy of it.
bool ParseUidLine(const char* line, size_t length, int32_t& number, const char*& id,
                  size_t& idLength);

// The unique id in the positive answer to UIDL n ("+OK n id" and its
// CR LF); false when it holds none that keeps the rule.
bool UidOfAnswer(const CText& status, CText& uid);

// The number of messages in the positive answer to STAT ("+OK count size");
// false when the answer holds no count.
bool StatCount(const CText& status, int32_t& count);

// Whether the capability list (the body of the answer to CAPA) names
// PIPELINING (RFC 2449): one capability per line, its name first, in any
// case.
bool ListsPipelining(const CText& capabilities);

// Cuts the answer to LIST n down to the message's size. For "+OK n size"
// followed by a space or the line end (RFC 1939 allows more after the
// size), the size; any other answer keeps the older rule: what follows its
// last space, less its last two bytes.
void KeepListedSize(CText& answer);

#endif
