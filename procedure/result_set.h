// The result sets: each a list of columns (name, type, size), described to
// the host once per call, and the one way a row is sent. A new column type
// is added here and nowhere else.
#ifndef MAILQUARRY_PROCEDURE_RESULT_SET_H
#define MAILQUARRY_PROCEDURE_RESULT_SET_H

#include <cstddef>
#include <cstdint>

#include "platform/ods.h"
#include "platform/text.h"

// The longest text a result row carries.
constexpr int kRowLimit = 8000;

enum class ColumnType {
  kInt,     // int: a 4-byte signed integer
  kVarchar  // varchar(size): bytes in the server's code page
};

struct Column {
  const char* name;
  ColumnType type;
  int size;  // the most bytes of a varchar; unused for an int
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

// One value of a row, in the type of its column: a number, or bytes (a
// varchar's beyond its size are not sent).
struct RowValue {
  int32_t number;
  const char* bytes;
  size_t length;

  static RowValue Int(int32_t value) { return RowValue{value, nullptr, 0}; }
  static RowValue Text(const CText& text) { return RowValue{0, text.Data(), text.Length()}; }
};

void DescribeColumns(SRV_PROC* srvproc, const ResultSet& columns);

// Sends one row, a value for each column; true when the host took it.
bool SendRow(SRV_PROC* srvproc, const ResultSet& columns, const RowValue* values);

#endif
