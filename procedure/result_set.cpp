/*
 * Describes and sends the result sets as column tables: each set is a constant array of Column
 * entries, wrapped by Of into a ResultSet with its count. DescribeColumns declares a set's columns
 * to the host, and SendRow then binds and sends one row of RowValue entries, in the same order,
 * for each result row. FittedLength decides how much of each value its column holds, and the same
 * function both cuts the sent value and lets ValuesCut count the values that were cut, so the
 * count and the sent data always agree.
 */
#include "procedure/result_set.h"

#include "mime/mime_reader.h"
#include "wire/unique_id.h"

// An nvarchar value goes to the host as the UTF-16 units in memory, which
// must then be the little-endian ones the host reads.
#if defined(__BYTE_ORDER__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "nvarchar values are little-endian");
#endif

namespace {

// A uid column holds the longest unique id that kMaxUidLength allows.
constexpr int kUidSize = static_cast<int>(kMaxUidLength);
// "2026-12-12T22:58:37+01:00": 25 characters.
constexpr int kDateSize = 25;
// An address: 64 bytes of local part, "@" and 255 of domain (RFC 5321 4.5.3.1).
constexpr int kAddressSize = 320;
// A header line's most (RFC 5322 2.1.1), so a message id of one line.
constexpr int kMessageIdSize = 998;
constexpr int kFieldNameSize = 255;
// A part's section, "2.1.3": the reader numbers no part whose section would
// be longer.
constexpr int kSectionSize = static_cast<int>(CMimeReader::kMaxSection);
// A media type's names are at most 127 characters each (RFC 6838 4.2).
constexpr int kContentTypeSize = 255;
// Windows' longest file name.
constexpr int kFileNameSize = 255;
// The most columns of any result set.
constexpr int kMostColumns = 9;

constexpr Column kMessage[] = {{"id", ColumnType::kInt, 0},
                               {"message", ColumnType::kVarchar, kRowLimit}};
constexpr Column kWholeMessage[] = {{"id", ColumnType::kInt, 0},
                                    {"uid", ColumnType::kVarchar, kUidSize},
                                    {"part", ColumnType::kInt, 0},
                                    {"last", ColumnType::kInt, 0},
                                    {"message", ColumnType::kVarchar, kRowLimit}};
constexpr Column kUniqueId[] = {{"id", ColumnType::kInt, 0},
                                {"uid", ColumnType::kVarchar, kUidSize}};
// nvarchar sizes here count UTF-16 units; DescribeColumns doubles them into the bytes the host
// expects.
constexpr Column kEnvelope[] = {{"id", ColumnType::kInt, 0},
                                {"uid", ColumnType::kVarchar, kUidSize},
                                {"sent", ColumnType::kVarchar, kDateSize},
                                {"sender", ColumnType::kNVarchar, kNVarcharUnits},
                                {"sender_address", ColumnType::kVarchar, kAddressSize},
                                {"recipients", ColumnType::kNVarchar, kNVarcharUnits},
                                {"cc", ColumnType::kNVarchar, kNVarcharUnits},
                                {"subject", ColumnType::kNVarchar, kNVarcharUnits},
                                {"message_id", ColumnType::kVarchar, kMessageIdSize}};
constexpr Column kHeaderField[] = {{"id", ColumnType::kInt, 0},
                                   {"uid", ColumnType::kVarchar, kUidSize},
                                   {"position", ColumnType::kInt, 0},
                                   {"name", ColumnType::kVarchar, kFieldNameSize},
                                   {"value", ColumnType::kNVarchar, kNVarcharUnits}};

constexpr Column kTextBody[] = {{"id", ColumnType::kInt, 0},
                                {"uid", ColumnType::kVarchar, kUidSize},
                                {"section", ColumnType::kVarchar, kSectionSize},
                                {"content_type", ColumnType::kVarchar, kContentTypeSize},
                                {"part", ColumnType::kInt, 0},
                                {"last", ColumnType::kInt, 0},
                                {"text", ColumnType::kNVarchar, kNVarcharUnits}};
constexpr Column kAttachment[] = {{"id", ColumnType::kInt, 0},
                                  {"uid", ColumnType::kVarchar, kUidSize},
                                  {"section", ColumnType::kVarchar, kSectionSize},
                                  {"filename", ColumnType::kNVarchar, kFileNameSize},
                                  {"content_type", ColumnType::kVarchar, kContentTypeSize},
                                  {"part", ColumnType::kInt, 0},
                                  {"last", ColumnType::kInt, 0},
                                  {"data", ColumnType::kVarbinary, kRowLimit}};

// N is taken from the array. The assertion keeps every set within kMostColumns, the number of
// slots SendRow has for its int values.
template <int N>
constexpr ResultSet Of(const Column (&columns)[N]) {
  static_assert(N <= kMostColumns, "room for every column's number");
  return ResultSet{columns, N};
}

// A high surrogate opens a UTF-16 pair, so a cut just after it would leave half a character.
bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

const ResultSet kMessageColumns = Of(kMessage);
const ResultSet kWholeMessageColumns = Of(kWholeMessage);
const ResultSet kUniqueIdColumns = Of(kUniqueId);
const ResultSet kEnvelopeColumns = Of(kEnvelope);
const ResultSet kHeaderFieldColumns = Of(kHeaderField);
const ResultSet kTextBodyColumns = Of(kTextBody);
const ResultSet kAttachmentColumns = Of(kAttachment);

void DescribeColumns(SRV_PROC* srvproc, const ResultSet& columns, bool nullableId) {
  for (int i = 0; i < columns.count; ++i) {
    const Column& column = columns.columns[i];
    // Host columns are numbered from 1, hence i + 1 throughout.
    char* name = const_cast<char*>(column.name);
    switch (column.type) {
      case ColumnType::kInt:
        // Only a first int column can be declared nullable. SRVINTN with length 4 lets SendRow
        // mark it null by giving a length of 0.
        if (i == 0 && nullableId) {
          srv_describe(srvproc, i + 1, name, SRV_NULLTERM, SRVINTN, 4, SRVINTN, 4, nullptr);
          break;
        }
        // The lengths of an int column are 1 and 1, as the database server
        // has always been given them.
        srv_describe(srvproc, i + 1, name, SRV_NULLTERM, SRVINT4, 1, SRVINT4, 1, nullptr);
        break;
      case ColumnType::kVarchar:
        // The column's size is its longest value; the actual length is given for each row in
        // SendRow.
        srv_describe(srvproc, i + 1, name, SRV_NULLTERM, SRVBIGVARCHAR, column.size,
                     SRVBIGVARCHAR, 0, nullptr);
        break;
      case ColumnType::kNVarchar:
        // The host counts an nvarchar's length in bytes.
        srv_describe(srvproc, i + 1, name, SRV_NULLTERM, SRVNVARCHAR, 2 * column.size,
                     SRVNVARCHAR, 0, nullptr);
        break;
      case ColumnType::kVarbinary:
        srv_describe(srvproc, i + 1, name, SRV_NULLTERM, SRVBIGVARBINARY, column.size,
                     SRVBIGVARBINARY, 0, nullptr);
        break;
    }
  }
}

size_t FittedLength(const Column& column, const RowValue& value) {
  const size_t most = static_cast<size_t>(column.size);
  // Ints are never cut. Other values are measured in the column's unit: bytes, or UTF-16 units for
  // nvarchar.
  if (column.type == ColumnType::kInt || value.length <= most) return value.length;
  if (column.type == ColumnType::kNVarchar &&
      IsHighSurrogate(static_cast<const char16_t*>(value.data)[most - 1])) {
    return most - 1;
  }
  return most;
}

int ValuesCut(const ResultSet& columns, const RowValue* values) {
  int cut = 0;
  for (int i = 0; i < columns.count; ++i) {
    // A value counts as cut when less of it fits than it holds, by the same rule that SendRow uses
    // to set its length.
    if (FittedLength(columns.columns[i], values[i]) < values[i].length) ++cut;
  }
  return cut;
}

bool SendRow(SRV_PROC* srvproc, const ResultSet& columns, const RowValue* values) {
  // The host reads the numbers when the row is sent: they live until then.
  int32_t numbers[kMostColumns];
  for (int i = 0; i < columns.count; ++i) {
    const Column& column = columns.columns[i];
    switch (column.type) {
      case ColumnType::kInt:
        numbers[i] = values[i].number;
        srv_setcoldata(srvproc, i + 1, &numbers[i]);
        // Only for a value marked nullable is the length set, to 0 for null or 4; this matches the
        // SRVINTN declaration from DescribeColumns.
        if (values[i].nullable) srv_setcollen(srvproc, i + 1, values[i].null ? 0 : 4);
        break;
      case ColumnType::kVarchar:
      case ColumnType::kNVarchar:
      case ColumnType::kVarbinary: {
        const size_t unit = column.type == ColumnType::kNVarchar ? 2 : 1;
        // The host keeps only this pointer, so the caller's buffer must live until srv_sendrow
        // reads it below.
        srv_setcoldata(srvproc, i + 1, const_cast<void*>(values[i].data));
        // For example, 100 fitted nvarchar units are given as 200 bytes.
        srv_setcollen(srvproc, i + 1, static_cast<int>(unit * FittedLength(column, values[i])));
        break;
      }
    }
  }
  // Any result other than FAIL counts as the host having taken the row.
  return srv_sendrow(srvproc) != FAIL;
}
