// The result sets: each a list of columns (name, type, size), described to
// the host once per call, and the one way a row is sent. A new column type
// is added here and nowhere else.
#ifndef MAILQUARRY_PROCEDURE_RESULT_SET_H
#define MAILQUARRY_PROCEDURE_RESULT_SET_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ods.h"
#include "platform/text.h"

// The longest text a result row carries.
constexpr int kRowLimit = 8000;
// The most UTF-16 units of an nvarchar value: nvarchar(4000), 8000 bytes.
constexpr int kNVarcharUnits = kRowLimit / 2;

enum class ColumnType {
  kInt,      // int: a 4-byte signed integer
  kVarchar,  // varchar(size): bytes in the server's code page
  kNVarchar  // nvarchar(size): UTF-16 little-endian, size in UTF-16 units
};

struct Column {
  const char* name;
  ColumnType type;
  int size;  // the most bytes of a varchar, units of an nvarchar; unused for an int
};

struct ResultSet {
  const Column* columns;
  int count;
};

// id, message: READ, READ_TOP, READ_DEL, READ_TOP_DEL, LIST and DEL.
extern const ResultSet kMessageColumns;
// id, uid, part, last, message: READ_WHOLE and READ_WHOLE_DEL.
extern const ResultSet kWholeMessageColumns;
// id, uid: UIDL.
extern const ResultSet kUniqueIdColumns;
// id, uid, sent, sender, sender_address, recipients, cc, subject,
// message_id: ENVELOPE.
extern const ResultSet kEnvelopeColumns;
// id, uid, position, name, value: HEADERS.
extern const ResultSet kHeaderFieldColumns;

// One value of a row, in the type of its column: a number, bytes (a
// varchar's), or UTF-16 units (an nvarchar's). What goes beyond the
// column's size is not sent (FittedLength).
struct RowValue {
  int32_t number;
  const void* data;
  size_t length;  // bytes of a varchar, units of an nvarchar

  static RowValue Int(int32_t value) { return RowValue{value, nullptr, 0}; }
  static RowValue Text(const CText& text) { return RowValue{0, text.Data(), text.Length()}; }
  static RowValue Bytes(const std::string& bytes) {
    return RowValue{0, bytes.data(), bytes.size()};
  }
  static RowValue Wide(const std::u16string& text) {
    return RowValue{0, text.data(), text.size()};
  }
};

void DescribeColumns(SRV_PROC* srvproc, const ResultSet& columns);

// How much of a text value its column takes: all of it, or the column's
// size; an nvarchar value is cut before a surrogate pair that the size
// would split, so that the value stays whole characters.
size_t FittedLength(const Column& column, const RowValue& value);
// The values of a row that do not fit their columns whole.
int ValuesCut(const ResultSet& columns, const RowValue* values);

// Sends one row, a value for each column; true when the host took it.
bool SendRow(SRV_PROC* srvproc, const ResultSet& columns, const RowValue* values);

#endif
