#include "procedure/result_set.h"

#include "pop3/answers.h"

namespace {

constexpr int kUidSize = static_cast<int>(kMaxUidLength);
// The most columns of any result set.
constexpr int kMostColumns = 5;

constexpr Column kMessage[] = {{"id", ColumnType::kInt, 0},
                               {"message", ColumnType::kVarchar, kRowLimit}};
constexpr Column kWholeMessage[] = {{"id", ColumnType::kInt, 0},
                                    {"uid", ColumnType::kVarchar, kUidSize},
                                    {"part", ColumnType::kInt, 0},
                                    {"last", ColumnType::kInt, 0},
                                    {"message", ColumnType::kVarchar, kRowLimit}};
constexpr Column kUniqueId[] = {{"id", ColumnType::kInt, 0},
                                {"uid", ColumnType::kVarchar, kUidSize}};

template <int N>
constexpr ResultSet Of(const Column (&columns)[N]) {
  static_assert(N <= kMostColumns, "room for every column's number");
  return ResultSet{columns, N};
}

}  // namespace

const ResultSet kMessageColumns = Of(kMessage);
const ResultSet kWholeMessageColumns = Of(kWholeMessage);
const ResultSet kUniqueIdColumns = Of(kUniqueId);

void DescribeColumns(SRV_PROC* srvproc, const ResultSet& columns) {
  for (int i = 0; i < columns.count; ++i) {
    const Column& column = columns.columns[i];
    char* name = const_cast<char*>(column.name);
    switch (column.type) {
      case ColumnType::kInt:
        // The lengths of an int column are 1 and 1, as the database server
        // has always been given them.
        srv_describe(srvproc, i + 1, name, SRV_NULLTERM, SRVINT4, 1, SRVINT4, 1, nullptr);
        break;
      case ColumnType::kVarchar:
        srv_describe(srvproc, i + 1, name, SRV_NULLTERM, SRVBIGVARCHAR, column.size,
                     SRVBIGVARCHAR, 0, nullptr);
        break;
    }
  }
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
        break;
      case ColumnType::kVarchar: {
        const size_t most = static_cast<size_t>(column.size);
        srv_setcoldata(srvproc, i + 1, const_cast<char*>(values[i].bytes));
        srv_setcollen(srvproc, i + 1,
                      static_cast<int>(values[i].length < most ? values[i].length : most));
        break;
      }
    }
  }
  return srv_sendrow(srvproc) != FAIL;
}
