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
  kNVarchar,  // nvarchar(size): UTF-16 little-endian, size in UTF-16 units
  kVarbinary  // varbinary(size): bytes as they are
};

struct Column {
  const char* name;
  ColumnType type;
  int size;  // the most bytes of a varchar or varbinary, units of an nvarchar; unused for an int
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
// id, uid, section, content_type, part, last, text: READ_TEXT.
extern const ResultSet kTextBodyColumns;
// id, uid, section, filename, content_type, part, last, data: ATTACHMENTS.
extern const ResultSet kAttachmentColumns;

// One value of a row, in the type of its column: a number, bytes (a
// varchar's or a varbinary's), or UTF-16 units (an nvarchar's). What goes beyond the
// column's size is not sent (FittedLength).
struct RowValue {
  int32_t number;
  const void* data;
  size_t length;  // bytes of a varchar or varbinary, units of an nvarchar
  // An int of a column described as nullable (an IMAP message's id): its
  // length is set for each row, 0 for NULL.
  bool nullable = false;
  bool null = false;

  static RowValue Int(int32_t value) { return RowValue{value, nullptr, 0}; }
  static RowValue NullableInt(int32_t value, bool null) {
    return RowValue{value, nullptr, 0, true, null};
  }
  static RowValue Text(const CText& text) { return RowValue{0, text.Data(), text.Length()}; }
  static RowValue Bytes(const std::string& bytes) {
    return RowValue{0, bytes.data(), bytes.size()};
  }
  static RowValue Wide(const std::u16string& text) {
    return RowValue{0, text.data(), text.size()};
  }
};

// Describes the columns; with `nullableId` the first (id) is a nullable int,
// whose values must then be NullableInt.
void DescribeColumns(SRV_PROC* srvproc, const ResultSet& columns, bool nullableId = false);

// How much of a text value its column takes: all of it, or the column's
// size; an nvarchar value is cut before a surrogate pair that the size
// would split, so that the value stays whole characters.
size_t FittedLength(const Column& column, const RowValue& value);
// The values of a row that do not fit their columns whole.
int ValuesCut(const ResultSet& columns, const RowValue* values);

// Sends one row, a value for each column; true when the host took it.
bool SendRow(SRV_PROC* srvproc, const ResultSet& columns, const RowValue* values);

#endif
