/*
 * Pulls fields out of POP3 answers held as bytes: the number and unique id of a UIDL line, STAT's
 * count, whether CAPA lists PIPELINING, and the size in a LIST answer. UidOfAnswer reuses
 * ParseUidLine, so UIDL n and the listing follow one rule.
 */
#include "pop3/answers.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool ParseUidLine(const char* line, size_t length, int32_t& number, CText& uid) {
  const char* id = nullptr;
  size_t idLength = 0;
  if (!ParseUidLine(line, length, number, id, idLength)) return false;
  uid.Assign(id, idLength);
  return true;
}

bool ParseUidLine(const char* line, size_t length, int32_t& number, const char*& idAt,
                  size_t& idLength) {
  const char* at = line;
  const char* const end = line + length;
  int64_t value = 0;
  const char* const digits = at;
  // The value is checked after each digit, so a long run of digits stops just past INT32_MAX
  // instead of overflowing the sum.
  for (; at < end && IsDigit(*at); ++at) {
    value = value * 10 + (*at - '0');
    if (value > INT32_MAX) return false;
  }
  // The line needs at least one digit, a number of 1 or more, and a blank right after it, so "0
  // abc" or a bare "7" fails.
  if (at == digits || value < 1 || at == end || *at != ' ') return false;
  while (at < end && *at == ' ') ++at;
  const char* const id = at;
  while (at < end && *at != ' ') ++at;
  const size_t span = static_cast<size_t>(at - id);
  while (at < end && *at == ' ') ++at;
  if (at != end || !IsUid(id, span)) return false;
  number = static_cast<int32_t>(value);
  idAt = id;
  idLength = span;
  return true;
}

bool UidOfAnswer(const CText& status, CText& uid) {
  const size_t ok = status.Find("+OK");
  // At least two bytes must follow "+OK", the two that end leaves off as the line end, so "+OK 1
  // abc\r\n" gives "abc".
  if (ok == CText::npos || status.Length() < ok + 5) return false;
  // After "+OK" and its blanks comes a line of the form the listing has.
  const char* at = status.Data() + ok + 3;
  const char* const end = status.Data() + status.Length() - 2;
  while (at < end && *at == ' ') ++at;
  int32_t number = 0;
  return at < end && ParseUidLine(at, static_cast<size_t>(end - at), number, uid);
}

bool StatCount(const CText& status, int32_t& count) {
  if (!status.StartsWith("+OK ")) return false;
  const char* at = status.Data() + 4;
  if (!IsDigit(*at)) return false;
  int64_t value = 0;
  for (; IsDigit(*at); ++at) {
    value = value * 10 + (*at - '0');
    if (value > INT32_MAX) return false;
  }
  if (*at != ' ' && *at != '\r') return false;
  count = static_cast<int32_t>(value);
  return true;
}

bool ListsPipelining(const CText& capabilities) {
  static const char kName[] = "PIPELINING";
  const size_t nameLength = sizeof kName - 1;
  const char* at = capabilities.Data();
  const char* const end = at + capabilities.Length();
  while (at < end) {
    const char* lineEnd = at;
    while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
    const size_t length = static_cast<size_t>(lineEnd - at);
    // A line counts only when it is the name exactly or the name then a blank, so "PIPELININGX"
    // fails while "pipelining x" matches.
    if (length >= nameLength && (length == nameLength || at[nameLength] == ' ')) {
      size_t same = 0;
      while (same < nameLength && Upper(at[same]) == kName[same]) ++same;
      if (same == nameLength) return true;
    }
    at = lineEnd;
    while (at < end && (*at == '\r' || *at == '\n')) ++at;
  }
  return false;
}

void KeepListedSize(CText& answer) {
  const char* data = answer.Data();
  const size_t length = answer.Length();
  // For "+OK 3 1200\r\n" the number ends with a blank at 5, and the size runs from 6 to 10 and is
  // followed by CR LF, so "1200" is kept.
  if (answer.StartsWith("+OK ")) {
    size_t at = 4;
    while (at < length && IsDigit(data[at])) ++at;
    if (at > 4 && at < length && data[at] == ' ') {
      const size_t size = ++at;
      while (at < length && IsDigit(data[at])) ++at;
      const bool ends = at < length && (data[at] == ' ' || (at + 2 == length && data[at] == '\r' &&
                                                             data[at + 1] == '\n'));
      if (at > size && ends) {
        answer.Keep(size, at - size);
        return;
      }
    }
  }
  // In the fallback, "+OK 1200\r\n" has its last blank at 3 and a length of 10, which gives 10 - 3
  // - 3 = 4 bytes, "1200". Nothing left after the blank clears the answer.
  const size_t space = answer.FindLast(' ');
  if (space == CText::npos) return;
  const long long count = static_cast<long long>(length) - static_cast<long long>(space) - 3;
  if (count <= 0) {
    answer.Clear();
    return;
  }
  answer.Keep(space + 1, static_cast<size_t>(count));
}
