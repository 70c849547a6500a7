// The Date field (RFC 5322 3.3, with the obsolete forms of 4.3) as ISO 8601
// with the sender's offset: "2026-12-12T22:58:37+01:00".
//
// Read: an optional day name (its three letters or the whole name, any
// case, and never checked against the date), the day, the month (three
// letters or the whole name), the year (two digits: 00-49 are 2000-2049 and
// 50-99 are 1950-1999; three digits: plus 1900; four digits), the time with
// or without seconds, and the zone: +hhmm or -hhmm, UT, UTC, GMT, EST, EDT,
// CST, CDT, MST, MDT, PST or PDT; a military letter, any other name, -0000
// and no zone at all give +00:00. Comments and white space anywhere.
//
// Empty when the field is no date: a part missing or out of order, a day
// the month does not have, an hour past 23, a minute past 59, a second past
// 60, zone minutes past 59. A leap second (60) is given as 59, which SQL
// Server's types can hold. An offset beyond 14 hours, which datetimeoffset
// cannot hold, is given as the same moment in UTC.
#ifndef MAILQUARRY_MIME_DATE_H
#define MAILQUARRY_MIME_DATE_H

#include <string>

// Replaces `out` with the date, or with nothing when the field is no date.
void IsoDate(const std::string& raw, std::string* out);

#endif
