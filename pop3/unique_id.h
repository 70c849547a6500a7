// A message's unique id (UIDL, RFC 1939): 1 to 70 bytes, each from 0x21 to
// 0x7E. The one rule for every answer that carries one, the answer to
// UIDL n and each line of the listing alike: an id that breaks it is no id,
// so that two messages never share a shortened one.
#ifndef MAILQUARRY_POP3_UNIQUE_ID_H
#define MAILQUARRY_POP3_UNIQUE_ID_H

#include <cstddef>
#include <cstdint>

#include "platform/text.h"

constexpr size_t kMaxUidLength = 70;

// "number unique-id", without its line end: the number 1 or more, blanks,
// the id, and at most blanks after it. True with both when the line is of
// that form and the id keeps the rule; otherwise neither is touched.
bool ParseUidLine(const char* line, size_t length, int32_t& number, CText& uid);

#endif
