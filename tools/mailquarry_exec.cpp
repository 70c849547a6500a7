// mailquarry-exec: calls the procedure the way the database server does,
// from the command line, and shows what it sent back.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "host/call.h"
#include "host/procedure_library.h"
#include "host/params.h"
#include "platform/stand_in_host.h"
#include "platform/text.h"

namespace {

const char kHelp[] =
    "Usage: mailquarry-exec [--json] [--library PATH] [--host-version 2000|2005]\n"
    "                       [--without-paraminfo] [--attention-after-ms N]\n"
    "                       [--attention-after-rows N] [--columns LIST]\n"
    "                       [--binary-as-text] PARAMS...\n"
    "       mailquarry-exec --version | --help\n"
    "\n"
    "Loads the mailquarry procedure library and calls it once, as a database\n"
    "server would for\n"
    "    exec master..mailquarry PARAMS\n"
    "\n"
    "PARAMS is the parameter list exactly as it follows exec master..mailquarry,\n"
    "as one shell word or several (they are joined with spaces), for example:\n"
    "    mailquarry-exec \"'127.0.0.1', 'alice', 'secret', 'read', 0\"\n"
    "\n"
    "Literals, separated by commas:\n"
    "    'text'    a varchar parameter; '' inside stands for one quote\n"
    "    N'text'   an nvarchar parameter (the text as typed, to UTF-16)\n"
    "    123, -1   an int parameter (4 bytes)\n"
    "    NULL      an int parameter without data (any case)\n"
    "    CAST(value AS type)\n"
    "              a parameter of another type. value: any literal above, or a\n"
    "              binary constant such as 0x41FF (its bytes; UTF-16 little-\n"
    "              endian for the N types). type: varchar(n), char(n),\n"
    "              nvarchar(n), nchar(n) (n is 30 when left out), ntext,\n"
    "              tinyint, smallint, int or bigint. As in T-SQL, a text is cut\n"
    "              to n, and char and nchar are padded to n with spaces:\n"
    "                  CAST('READ' AS char(10))   CAST(N'alice' AS nchar(8))\n"
    "                  CAST(5 AS tinyint)         CAST(NULL AS varchar(20))\n"
    "                  CAST(0x00D8 AS nvarchar(1))   (an unpaired surrogate)\n"
    "An empty list calls the procedure without parameters.\n"
    "\n"
    "Options:\n"
    "    --json          print one JSON object per line for every operation the\n"
    "                    procedure called on the host, in order (srv_got_attention\n"
    "                    only where it answered TRUE), then\n"
    "                    {\"op\":\"return\",\"value\":N}, with\n"
    "                    \"ms_after_attention\":M when the attention flag was set\n"
    "                    M ms before the procedure returned; bytes >= 0x80 of a\n"
    "                    varchar are written as \\u00XX (read the string as\n"
    "                    Latin-1), an nvarchar as JSON text of its UTF-16 units, a\n"
    "                    varbinary as a string of 0x and hex digits\n"
    "    --library PATH  the procedure library to load (default: the one next to\n"
    "                    this program)\n"
    "    --host-version 2000|2005\n"
    "                    how the stand-in server passes parameters. 2005 (the\n"
    "                    default; SQL Server 2005 and every later version): the\n"
    "                    legacy operations srv_paramtype, srv_paramlen and\n"
    "                    srv_paramdata cut varchar and nvarchar values at 255\n"
    "                    bytes, pad char and nchar values to 255, report\n"
    "                    nvarchar and nchar as varchar and char in the server's\n"
    "                    code page and ntext as type -1; srv_paraminfo gives\n"
    "                    every value whole. 2000: the legacy operations give\n"
    "                    whole values too\n"
    "    --without-paraminfo\n"
    "                    a server whose srv_paraminfo answers FAIL, so the\n"
    "                    procedure reads through the legacy operations\n"
    "    --attention-after-ms N\n"
    "                    the stand-in server sets the call's attention flag N\n"
    "                    milliseconds after it called the procedure, from a\n"
    "                    thread of its own, as SQL Server does when the client\n"
    "                    cancels the batch (a query or job step time-out) or the\n"
    "                    session is killed; srv_got_attention answers TRUE from\n"
    "                    then on\n"
    "    --attention-after-rows N\n"
    "                    the same, as soon as N rows were sent (with both, the\n"
    "                    first that comes)\n"
    "    --columns NAME[:WIDTH],...\n"
    "                    show only these columns of the result set, in this\n"
    "                    order, as a select of them would; a column with a\n"
    "                    WIDTH is that many characters wide, and a longer\n"
    "                    value is cut to it (as sqlcmd -y does), for output\n"
    "                    that fits a narrow terminal\n"
    "    --binary-as-text\n"
    "                    show a varbinary value as the text its bytes hold\n"
    "                    (as a cast to varchar shows it), not as 0x and hex\n"
    "    --version       print this program's version and exit\n"
    "    --help          this text\n"
    "\n"
    "Without --json the result set, the row count and the messages are shown\n"
    "as a SQL Server command-line client shows them (an informational message\n"
    "as its text alone; nvarchar values in UTF-8, varbinary values as 0x and hex\n"
    "digits).\n"
    "\n"
    "Exit status: 0 when the procedure returned 0 (success), 1 when it returned\n"
    "1 (failure; see its message), 2 for a usage error of this tool.\n";

int UsageError(const std::string& what) {
  std::fprintf(stderr, "mailquarry-exec: %s\nTry 'mailquarry-exec --help'.\n", what.c_str());
  return 2;
}

// A count of 0 to 86,400,000 in decimal digits; false for anything else.
bool ReadCount(const char* text, int* count) {
  long long value = 0;
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    value = value * 10 + (*text - '0');
    if (value > 86400000) return false;
  }
  *count = static_cast<int>(value);
  return true;
}

// Shows the result set, its row count and the messages as they come, the
// way a SQL Server command-line client does: a heading of every column, the
// columns of each row padded to their widths (the last one unpadded, its
// further lines indented under it), an informational note as its text alone.
class PeoplePrinter {
 public:
  // A column to show, and its width in characters (0: as wide as its type).
  struct Shown {
    std::string name;
    int width = 0;
  };

  PeoplePrinter() = default;
  // Only the `shown` columns, in that order (all when empty), and varbinary
  // values as text with `binaryAsText`.
  PeoplePrinter(std::vector<Shown> shown, bool binaryAsText)
      : m_shown(std::move(shown)), m_binaryAsText(binaryAsText),
        m_shaped(!m_shown.empty() || binaryAsText) {}

  void operator()(const host::Event& event) {
    if (event.op == "srv_describe") {
      const size_t column = static_cast<size_t>(event.Number("column"));
      if (column < 1) return;
      if (m_columns.size() < column) m_columns.resize(column);
      Column& described = m_columns[column - 1];
      described.name = event.Text("name");
      const long long type = event.Number("desttype");
      // An nvarchar's length is in bytes, two for each character shown.
      const long long characters =
          type == SRVNVARCHAR ? event.Number("destlen") / 2 : event.Number("destlen");
      described.width =
          type == SRVINT4
              ? kIntWidth
              : static_cast<int>(std::max<long long>(std::min<long long>(characters, kWidest),
                                                     static_cast<long long>(described.name.size())));
      m_headingDue = true;
      return;
    }
    if (m_headingDue) m_shaped ? PrintShapedHeading() : PrintHeading();
    if (event.op == "srv_sendrow") {
      m_shaped ? PrintShapedRow(event) : PrintRow(event);
    } else if (event.op == "srv_sendmsg") {
      if (event.Number("class") != 0) {
        std::printf("Msg %lld, Level %lld, State %lld, Line %lld\n", event.Number("number"),
                    event.Number("class"), event.Number("state"), event.Number("line"));
      }
      std::printf("%s\n", event.Text("text").c_str());
    } else if (event.op == "srv_senddone" && (event.Number("status") & SRV_DONE_COUNT) != 0) {
      const long long count = event.Number("count");
      std::printf("\n(%lld row%s affected)\n", count, count == 1 ? "" : "s");
    }
  }

 private:
  static constexpr int kIntWidth = 11;
  static constexpr int kLastWidth = 40;
  // The characters of a terminal's line that a shaped result keeps within.
  static constexpr size_t kLine = 79;
  // A text column is as wide as its type, but at most this: a longer value
  // pushes the columns after it along.
  static constexpr long long kWidest = 70;
  struct Column {
    std::string name;
    int width = kIntWidth;
  };

  // The columns a shaped result shows: indexes into m_columns and widths.
  void PrintShapedHeading() {
    m_headingDue = false;
    m_order.clear();
    if (m_shown.empty()) {
      for (size_t i = 0; i < m_columns.size(); ++i) m_order.push_back({i, m_columns[i].width, false});
    }
    for (const Shown& shown : m_shown) {
      size_t i = 0;
      while (i < m_columns.size() && m_columns[i].name != shown.name) ++i;
      if (i == m_columns.size()) {
        std::fprintf(stderr, "mailquarry-exec: the result set has no column %s\n",
                     shown.name.c_str());
        continue;
      }
      m_order.push_back({i, shown.width > 0 ? shown.width : m_columns[i].width, shown.width > 0});
    }
    std::string names;
    std::string rules;
    size_t indent = 0;
    for (size_t k = 0; k < m_order.size(); ++k) {
      const bool last = k + 1 == m_order.size();
      const std::string& name = m_columns[m_order[k].column].name;
      const int width = m_order[k].width;
      names += last ? name : Padded(Cut(name, width), width) + " ";
      // The last column's rule ends within a line of 80 characters.
      size_t rule = static_cast<size_t>(width);
      if (last && !m_order[k].cut) {
        rule = std::max(name.size(), std::min<size_t>(kLastWidth, kLine - std::min(kLine, indent)));
      }
      rules += std::string(rule, '-') + (last ? "" : " ");
      indent += static_cast<size_t>(width) + 1;
    }
    std::printf("%s\n%s\n", names.c_str(), rules.c_str());
  }

  // A row of a shaped result: each value as text, cut to its column's
  // width where one was given.
  void PrintShapedRow(const host::Event& event) {
    std::vector<const host::Field*> byColumn(m_columns.size(), nullptr);
    size_t column = 0;
    for (const host::Field& field : event.fields) {
      if (column == m_columns.size()) break;
      byColumn[column++] = &field;
    }
    std::string line;
    size_t indent = 0;
    for (size_t k = 0; k < m_order.size(); ++k) {
      const host::Field* field = byColumn[m_order[k].column];
      std::string text;
      if (field == nullptr) {
      } else if (field->isWide) {
        platform::AppendUtf8From16(field->wide.data(), field->wide.size(), &text);
      } else if (field->isBinary) {
        if (m_binaryAsText) {
          text = field->text;
        } else {
          host::AppendBinaryLiteral(field->text, &text);
        }
      } else if (field->isText) {
        text = field->text;
      } else if (field->isNull) {
        text = "NULL";
      } else {
        text = std::to_string(field->number);
      }
      const int width = m_order[k].width;
      if (m_order[k].cut) text = Cut(text, width);
      if (k + 1 == m_order.size()) {
        m_used = 0;
        PutLines(text.data(), text.size(), indent);
        line.append(m_row.data(), m_used);
        break;
      }
      text = Padded(text, width);
      line += text + " ";
      indent += static_cast<size_t>(width) + 1;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }

  // The first `width` characters of UTF-8 text.
  static std::string Cut(const std::string& text, int width) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
      if (characters++ == static_cast<size_t>(width)) return text.substr(0, i);
    }
    return text;
  }

  void PrintHeading() {
    m_headingDue = false;
    std::string names;
    std::string rules;
    for (size_t i = 0; i < m_columns.size(); ++i) {
      const bool last = i + 1 == m_columns.size();
      names += last ? m_columns[i].name : Padded(m_columns[i].name, m_columns[i].width) + " ";
      rules += std::string(last ? kLastWidth : m_columns[i].width, '-') + (last ? "" : " ");
    }
    std::printf("%s\n%s\n", names.c_str(), rules.c_str());
  }

  // A row goes out in one write, built in a buffer that is kept for the
  // next row and written through a pointer: a call may print many rows.
  void PrintRow(const host::Event& event) {
    m_used = 0;
    size_t column = 0;
    for (const host::Field& field : event.fields) {
      if (column == m_columns.size() && field.name == "result") break;
      const bool last = ++column == m_columns.size();
      if (field.isWide) {
        // nvarchar in UTF-8 (the last column through its lines).
        const size_t units = field.wide.size();
        if (last) {
          m_text.clear();
          platform::AppendUtf8From16(field.wide.data(), units, &m_text);
          PutLines(m_text.data(), m_text.size(), m_used);
          continue;
        }
        char* const at = Room(3 * units + Width(column) + 1);
        char* const end = platform::WriteUtf8From16(field.wide.data(), units, at);
        m_used += static_cast<size_t>(end - at);
        Pad(column, Characters(at, end, units));
        continue;
      }
      if (field.isBinary) {
        // 0x and hex, on one line.
        m_text.clear();
        host::AppendBinaryLiteral(field.text, &m_text);
        Put(m_text.data(), m_text.size(), last, column);
        continue;
      }
      if (field.isNull) {
        Put("NULL", 4, last, column);
        continue;
      }
      if (!field.isText) {
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, field.number).ptr;
        Put(digits, static_cast<size_t>(end - digits), last, column);
        continue;
      }
      Put(field.text.data(), field.text.size(), last, column);
    }
    *Room(1) = '\n';
    ++m_used;
    std::fwrite(m_row.data(), 1, m_used, stdout);
  }

  // Room for `count` more bytes after the `m_used` of the row; where they
  // go. The buffer only grows.
  char* Room(size_t count) {
    if (m_row.size() < m_used + count) m_row.resize(std::max(2 * m_row.size(), m_used + count));
    return &m_row[m_used];
  }

  // A column's text: padded to its width, or the last column through its
  // lines.
  void Put(const char* text, size_t length, bool last, size_t column) {
    if (last) {
      PutLines(text, length, m_used);
      return;
    }
    std::memcpy(Room(length + Width(column) + 1), text, length);
    m_used += length;
    Pad(column, length);
  }

  // A text's lines (CR LF and LF end a line), each after the first
  // indented by `indent` blanks.
  void PutLines(const char* at, size_t length, size_t indent) {
    const char* const end = at + length;
    for (;;) {
      const void* found = std::memchr(at, '\n', static_cast<size_t>(end - at));
      const char* lineEnd = found != nullptr ? static_cast<const char*>(found) : end;
      const char* shownEnd =
          found != nullptr && lineEnd > at && lineEnd[-1] == '\r' ? lineEnd - 1 : lineEnd;
      const size_t shown = static_cast<size_t>(shownEnd - at);
      char* to = Room(shown + 1 + indent);
      std::memcpy(to, at, shown);
      m_used += shown;
      if (found == nullptr) return;
      to[shown] = '\n';
      std::memset(to + shown + 1, ' ', indent);
      m_used += 1 + indent;
      at = lineEnd + 1;
    }
  }

  int Width(size_t column) const {
    return column <= m_columns.size() ? m_columns[column - 1].width : kIntWidth;
  }

  // Fills the column (numbered from 1) that `shown` characters took up to
  // its width, and the blank after it; the room for them was made.
  void Pad(size_t column, size_t shown) {
    const size_t width = static_cast<size_t>(Width(column));
    const size_t blanks = (shown < width ? width - shown : 0) + 1;
    std::memset(&m_row[m_used], ' ', blanks);
    m_used += blanks;
  }

  // The characters of UTF-8 text: the bytes that begin one (as many as its
  // UTF-16 units when all are ASCII).
  static size_t Characters(const char* at, const char* end, size_t units) {
    if (static_cast<size_t>(end - at) == units) return units;
    size_t count = 0;
    for (; at != end; ++at) count += (static_cast<unsigned char>(*at) & 0xC0) != 0x80;
    return count;
  }

  // Padded with blanks to `width` characters (of UTF-8).
  static std::string Padded(const std::string& text, int width) {
    std::string padded = text;
    const size_t shown = Characters(text.data(), text.data() + text.size(), 0);
    if (shown < static_cast<size_t>(width)) padded.append(static_cast<size_t>(width) - shown, ' ');
    return padded;
  }

  struct Ordered {
    size_t column;  // in m_columns
    int width;
    bool cut;  // values are cut to the width
  };

  std::vector<Shown> m_shown;
  bool m_binaryAsText = false;
  bool m_shaped = false;
  std::vector<Ordered> m_order;
  std::vector<Column> m_columns;
  bool m_headingDue = false;
  std::string m_row;
  size_t m_used = 0;   // bytes of m_row that the row being built holds
  std::string m_text;  // the last column's nvarchar in UTF-8, or a literal
};

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  host::HostOptions options;
  std::string library = host::ProcedureLibrary::DefaultPath();
  std::string text;
  bool optionsEnd = false;
  int attentionAfterMs = -1;
  int attentionAfterRows = 0;
  std::vector<PeoplePrinter::Shown> shown;
  bool binaryAsText = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!optionsEnd && arg == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (!optionsEnd && arg == "--version") {
      std::printf("mailquarry-exec %s\n", MAILQUARRY_VERSION);
      return 0;
    }
    if (!optionsEnd && arg == "--json") {
      json = true;
    } else if (!optionsEnd && arg == "--library") {
      if (++i == argc) return UsageError("--library needs a path");
      library = argv[i];
    } else if (!optionsEnd && arg == "--host-version") {
      if (++i == argc) return UsageError("--host-version needs 2000 or 2005");
      const std::string version = argv[i];
      if (version != "2000" && version != "2005") {
        return UsageError("--host-version " + version + ": expected 2000 or 2005");
      }
      options.version = std::stoi(version);
    } else if (!optionsEnd && arg == "--without-paraminfo") {
      options.paramInfo = false;
    } else if (!optionsEnd && (arg == "--attention-after-ms" || arg == "--attention-after-rows")) {
      const bool rows = arg == "--attention-after-rows";
      int* target = rows ? &attentionAfterRows : &attentionAfterMs;
      if (++i == argc || !ReadCount(argv[i], target) || (rows && *target == 0)) {
        return UsageError(arg + " needs " +
                          (rows ? "a number of rows from 1" : "a number of milliseconds"));
      }
    } else if (!optionsEnd && arg == "--columns") {
      if (++i == argc) return UsageError("--columns needs NAME[:WIDTH],...");
      std::string list = argv[i];
      size_t at = 0;
      while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(at, end - at);
        const size_t colon = item.find(':');
        PeoplePrinter::Shown column;
        column.name = item.substr(0, colon);
        int width = 0;
        if (column.name.empty() ||
            (colon != std::string::npos &&
             (!ReadCount(item.c_str() + colon + 1, &width) || width == 0 || width > 8000))) {
          return UsageError("--columns " + list + ": expected NAME[:WIDTH],... (WIDTH 1 to 8000)");
        }
        column.width = width;
        shown.push_back(column);
        at = end + 1;
      }
    } else if (!optionsEnd && arg == "--binary-as-text") {
      binaryAsText = true;
    } else if (!optionsEnd && arg == "--") {
      optionsEnd = true;
    } else if (!optionsEnd && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      return UsageError("unknown option " + arg);
    } else {
      if (!text.empty()) text += ' ';
      text += arg;
    }
  }

  std::vector<host::Param> params;
  std::string error;
  if (!host::ParseParams(text, &params, &error)) return UsageError(error);

  try {
    platform::StandInHost standIn;
    host::ProcedureLibrary procedure(library);
    host::Call call(params, options);
    if (attentionAfterMs >= 0) call.AttentionAfterMs(attentionAfterMs);
    if (attentionAfterRows > 0) call.AttentionAfterRows(attentionAfterRows);
    // Everything is written out as the procedure sends it and nothing is
    // kept, so the tool's memory does not grow with the mail it shows.
    if (json) {
      call.Observe([](const host::Event& event) { std::printf("%s\n", host::ToJson(event).c_str()); },
                   false);
    } else {
      call.Observe(PeoplePrinter(shown, binaryAsText), false, false);
    }
    const int value = procedure.Execute(call);
    const long long afterAttention = call.AttentionToReturnMs();
    if (json && afterAttention < 0) std::printf("{\"op\":\"return\",\"value\":%d}\n", value);
    if (json && afterAttention >= 0) {
      std::printf("{\"op\":\"return\",\"value\":%d,\"ms_after_attention\":%lld}\n", value,
                  afterAttention);
    }
    if (!json && afterAttention >= 0) {
      std::fprintf(stderr,
                   "mailquarry-exec: the attention flag was set %lld ms before the procedure "
                   "returned\n",
                   afterAttention);
    }
    std::fflush(stdout);
    return value == XP_NOERROR ? 0 : 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "mailquarry-exec: %s\n", failure.what());
    return 2;
  }
}
