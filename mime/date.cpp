#include "mime/date.h"

#include <cstdint>
#include <cstring>

#include "platform/text.h"

namespace {

// The Date field's parts, in the order RFC 5322 3.3 gives them.
struct DateToken {
  enum Kind { kNumber, kWord, kColon, kComma, kSign } kind;
  size_t begin;
  size_t end;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A date has at most 12 tokens (day name, comma, day, month, year, three
// numbers and two colons, the zone's sign and digits); what follows them is
// ignored, so a few more are plenty.
constexpr size_t kMaxTokens = 16;

struct DateTokens {
  DateToken items[kMaxTokens];
  size_t count = 0;
  size_t size() const { return count; }
  const DateToken& operator[](size_t i) const { return items[i]; }
  void push_back(const DateToken& token) {
    if (count < kMaxTokens) items[count++] = token;
  }
};

// Comments and white space separate tokens and are dropped; any other byte
// makes the field no date.
bool Tokenize(const std::string& raw, DateTokens* tokens) {
  size_t i = 0;
  const size_t length = raw.size();
  while (i < length && tokens->size() < kMaxTokens) {
    const char c = raw[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '(') {
      int depth = 0;
      do {
        if (raw[i] == '\\') {
          ++i;
        } else if (raw[i] == '(') {
          ++depth;
        } else if (raw[i] == ')') {
          --depth;
        }
        ++i;
      } while (i < length && depth > 0);
    } else if (IsDigit(c)) {
      size_t end = i;
      while (end < length && IsDigit(raw[end])) ++end;
      tokens->push_back({DateToken::kNumber, i, end});
      i = end;
    } else if (IsLetter(c)) {
      size_t end = i;
      while (end < length && IsLetter(raw[end])) ++end;
      tokens->push_back({DateToken::kWord, i, end});
      i = end;
    } else if (c == ':' || c == ',' || c == '+' || c == '-') {
      const DateToken::Kind kind = c == ':'   ? DateToken::kColon
                                   : c == ',' ? DateToken::kComma
                                              : DateToken::kSign;
      tokens->push_back({kind, i, i + 1});
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

struct DateName {
  const char* text;  // in lower case
  size_t length;
};

bool WordIs(const std::string& raw, const DateToken& token, const DateName& name) {
  const size_t length = token.end - token.begin;
  // The three-letter form, or the whole name.
  if (length != 3 && length != name.length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (Lower(raw[token.begin + i]) != name.text[i]) return false;
  }
  return true;
}

int Number(const std::string& raw, const DateToken& token) {
  int value = 0;
  for (size_t i = token.begin; i < token.end && value < 100000; ++i)
    value = value * 10 + (raw[i] - '0');
  return value;
}

bool LeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

// The offset in minutes east of a named zone (RFC 5322 4.3); an unknown
// alphabetic zone, and the military letters, mean -0000: no offset known.
int NamedZone(const std::string& raw, const DateToken& token) {
  struct Zone {
    const char* name;
    int minutes;
  };
  static const Zone kZones[] = {{"ut", 0},        {"gmt", 0},       {"utc", 0},
                                {"est", -5 * 60}, {"edt", -4 * 60}, {"cst", -6 * 60},
                                {"cdt", -5 * 60}, {"mst", -7 * 60}, {"mdt", -6 * 60},
                                {"pst", -8 * 60}, {"pdt", -7 * 60}};
  const size_t length = token.end - token.begin;
  for (const Zone& zone : kZones) {
    if (std::strlen(zone.name) != length) continue;
    bool same = true;
    for (size_t i = 0; i < length; ++i) same = same && Lower(raw[token.begin + i]) == zone.name[i];
    if (same) return zone.minutes;
  }
  return 0;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long long DaysFromCivil(int year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const long long yearOfEra = year - era * 400;
  const long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(long long days, int* year, int* month, int* day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long mp = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

}  // namespace

namespace {

// A date's parts as the field gives them, not yet checked against the
// calendar.
struct DateParts {
  int year = 0;
  int month = 0;
  int day = 0;
  int clock[3] = {0, 0, 0};
  int offset = 0;  // minutes east of UTC
};

const DateName kDays[] = {{"monday", 6},   {"tuesday", 7}, {"wednesday", 9}, {"thursday", 8},
                          {"friday", 6},   {"saturday", 8}, {"sunday", 6}};
const DateName kMonths[] = {{"january", 7},   {"february", 8}, {"march", 5},    {"april", 5},
                            {"may", 3},       {"june", 4},     {"july", 4},     {"august", 6},
                            {"september", 9}, {"october", 7},  {"november", 8}, {"december", 8}};

// Any date of RFC 5322 and its obsolete forms, token by token.
bool PartsByTokens(const std::string& raw, DateParts* parts) {
  DateTokens tokens;
  if (!Tokenize(raw, &tokens)) return false;
  size_t t = 0;
  auto at = [&](DateToken::Kind kind) { return t < tokens.size() && tokens[t].kind == kind; };

  if (at(DateToken::kWord)) {
    bool day = false;
    for (const DateName& name : kDays) day = day || WordIs(raw, tokens[t], name);
    if (!day) return false;
    ++t;
    if (at(DateToken::kComma)) ++t;
  }
  if (!at(DateToken::kNumber) || tokens[t].end - tokens[t].begin > 2) return false;
  parts->day = Number(raw, tokens[t++]);
  if (!at(DateToken::kWord)) return false;
  for (int m = 0; m < 12 && parts->month == 0; ++m) {
    if (WordIs(raw, tokens[t], kMonths[m])) parts->month = m + 1;
  }
  if (parts->month == 0) return false;
  ++t;
  if (!at(DateToken::kNumber)) return false;
  const size_t yearDigits = tokens[t].end - tokens[t].begin;
  int year = Number(raw, tokens[t++]);
  if (yearDigits == 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (yearDigits == 3) {
    year += 1900;
  } else if (yearDigits != 4 || year == 0) {
    return false;
  }
  parts->year = year;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (!at(DateToken::kColon)) {
        if (part == 2) break;  // no seconds
        return false;
      }
      ++t;
    }
    if (!at(DateToken::kNumber) || tokens[t].end - tokens[t].begin > 2) return false;
    parts->clock[part] = Number(raw, tokens[t++]);
  }
  if (at(DateToken::kSign) && t + 1 < tokens.size() && tokens[t + 1].kind == DateToken::kNumber &&
      tokens[t + 1].end - tokens[t + 1].begin == 4) {
    const int digits = Number(raw, tokens[t + 1]);
    if (digits % 100 > 59) return false;
    parts->offset = (digits / 100) * 60 + digits % 100;
    if (raw[tokens[t].begin] == '-') parts->offset = -parts->offset;
    t += 2;
  } else if (at(DateToken::kWord)) {
    parts->offset = NamedZone(raw, tokens[t]);
    ++t;
  } else if (t < tokens.size()) {
    return false;
  }
  return true;
}

// Three letters in lower case as one number, for a switch.
constexpr uint32_t Packed(char a, char b, char c) {
  return static_cast<uint32_t>(static_cast<unsigned char>(a)) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<unsigned char>(c);
}
uint32_t PackedLower(const char* at) { return Packed(Lower(at[0]), Lower(at[1]), Lower(at[2])); }

bool IsDayName(const char* at) {
  switch (PackedLower(at)) {
    case Packed('m', 'o', 'n'):
    case Packed('t', 'u', 'e'):
    case Packed('w', 'e', 'd'):
    case Packed('t', 'h', 'u'):
    case Packed('f', 'r', 'i'):
    case Packed('s', 'a', 't'):
    case Packed('s', 'u', 'n'):
      return true;
    default:
      return false;
  }
}

// 1 to 12, or 0 for no month's name.
int MonthOf(const char* at) {
  switch (PackedLower(at)) {
    case Packed('j', 'a', 'n'): return 1;
    case Packed('f', 'e', 'b'): return 2;
    case Packed('m', 'a', 'r'): return 3;
    case Packed('a', 'p', 'r'): return 4;
    case Packed('m', 'a', 'y'): return 5;
    case Packed('j', 'u', 'n'): return 6;
    case Packed('j', 'u', 'l'): return 7;
    case Packed('a', 'u', 'g'): return 8;
    case Packed('s', 'e', 'p'): return 9;
    case Packed('o', 'c', 't'): return 10;
    case Packed('n', 'o', 'v'): return 11;
    case Packed('d', 'e', 'c'): return 12;
    default: return 0;
  }
}

// The value of `count` digits at `at`; `valid` is cleared when one is no
// digit.
int Digits(const char* at, int count, bool& valid) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    const unsigned digit = static_cast<unsigned char>(at[i]) - static_cast<unsigned>('0');
    valid = valid && digit <= 9;
    value = value * 10 + static_cast<int>(digit);
  }
  return value;
}

// The form nearly every mail carries, "Mon, 1 Jan 2024 00:00:00 +0000"
// (the day name and its comma may be missing), read by position: after the
// day, " Mmm YYYY HH:MM:SS +ZZZZ" stands in 24 bytes. False for any other
// text, which the tokens read instead.
bool CommonParts(const std::string& raw, DateParts* parts) {
  const char* at = raw.data();
  size_t left = raw.size();
  if (left > 0 && IsLetter(*at)) {
    if (left < 5 || !IsDayName(at) || at[3] != ',' || at[4] != ' ') return false;
    at += 5;
    left -= 5;
  }
  const size_t dayDigits = left > 1 && IsDigit(at[1]) ? 2 : 1;
  if (left != dayDigits + 24) return false;
  bool valid = true;
  parts->day = Digits(at, static_cast<int>(dayDigits), valid);
  const char* const rest = at + dayDigits;
  parts->month = MonthOf(rest + 1);
  parts->year = Digits(rest + 5, 4, valid);
  parts->clock[0] = Digits(rest + 10, 2, valid);
  parts->clock[1] = Digits(rest + 13, 2, valid);
  parts->clock[2] = Digits(rest + 16, 2, valid);
  const int zone = Digits(rest + 20, 4, valid);
  if (!valid || parts->month == 0 || parts->year == 0 || rest[0] != ' ' || rest[4] != ' ' ||
      rest[9] != ' ' || rest[12] != ':' || rest[15] != ':' || rest[18] != ' ' ||
      (rest[19] != '+' && rest[19] != '-') || zone % 100 > 59) {
    return false;
  }
  parts->offset = (zone / 100) * 60 + zone % 100;
  if (rest[19] == '-') parts->offset = -parts->offset;
  return true;
}

}  // namespace

void IsoDate(const std::string& raw, std::string* out) {
  out->clear();
  DateParts parts;
  if (!CommonParts(raw, &parts)) {
    parts = DateParts();
    if (!PartsByTokens(raw, &parts)) return;
  }
  int year = parts.year;
  int month = parts.month;
  int day = parts.day;
  int hour = parts.clock[0];
  int minute = parts.clock[1];
  int second = parts.clock[2];
  int offset = parts.offset;
  if (day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 60) return;
  // A leap second has no place in SQL Server's types: the last second of
  // the minute stands for it.
  if (second == 60) second = 59;

  // An offset that datetimeoffset cannot hold (beyond 14 hours) is given as
  // the same moment in UTC.
  if (offset > 14 * 60 || offset < -14 * 60) {
    const long long minutes = DaysFromCivil(year, month, day) * 1440 + hour * 60 + minute - offset;
    const long long days = minutes >= 0 ? minutes / 1440 : (minutes - 1439) / 1440;
    const long long inDay = minutes - days * 1440;
    CivilFromDays(days, &year, &month, &day);
    hour = static_cast<int>(inDay / 60);
    minute = static_cast<int>(inDay % 60);
    offset = 0;
    if (year < 1 || year > 9999) return;
  }
  const int size = offset < 0 ? -offset : offset;
  // yyyy-mm-ddThh:mm:ss+hh:mm, every field in range by now: two digits
  // at a time.
  char text[25];
  const auto put = [&text](int at, int value) {
    text[at] = static_cast<char>('0' + value / 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  put(0, year / 100);
  put(2, year % 100);
  text[4] = '-';
  put(5, month);
  text[7] = '-';
  put(8, day);
  text[10] = 'T';
  put(11, hour);
  text[13] = ':';
  put(14, minute);
  text[16] = ':';
  put(17, second);
  text[19] = offset < 0 ? '-' : '+';
  put(20, size / 60);
  text[22] = ':';
  put(23, size % 60);
  platform::SetBytes(*out, text, sizeof text);
}
