// The embedded ODS host: the server's side of one procedure call, in memory.
// A call is given its parameters, answers the procedure's parameter
// operations from them and records every operation the procedure makes, in
// order, with its arguments. Each call is its own request handle; calls on
// different threads share nothing.
#ifndef MAILQUARRY_HOST_CALL_H
#define MAILQUARRY_HOST_CALL_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/srv_proc.h"
#include "platform/timer.h"

namespace host {

// One parameter as the client passed it. Either a value of one of the
// client's types, which the host reports as its version does (see
// HostOptions), or a raw one: a type code, length and bytes that every
// operation reports as they are, for calls no real client can make.
struct Param {
  enum class Kind { kRaw, kVarchar, kChar, kNVarchar, kNChar, kNText, kInt };
  Kind kind = Kind::kRaw;
  // Raw: the type code. A value: the code srv_paraminfo reports for it.
  int type = 0;
  // Raw: the length. A value: its declared (maximum) length in bytes.
  int length = 0;
  // False for NULL (raw: no data at all).
  bool hasData = false;
  // The value: text bytes; UTF-16 little-endian for nvarchar, nchar and
  // ntext (char and nchar already padded to their length); an integer's
  // bytes, little-endian.
  std::string bytes;

  // Raw parameters.
  static Param Text(const std::string& text, int type = SRVVARCHAR);
  static Param Raw(int type, int length, const std::string& bytes);
  static Param NoData(int type, int length);

  // Values of the client's types, with their declared length in bytes
  // (varchar, char) or characters (nvarchar, nchar). A length below 1 means
  // the value's own (at least 1); char and nchar values are padded with
  // spaces to their length, and every value is cut to it, as a cast in
  // T-SQL does.
  static Param Varchar(const std::string& text, int length = 0);
  static Param Char(const std::string& text, int length);
  static Param NVarchar(const std::u16string& text, int characters = 0);
  static Param NChar(const std::u16string& text, int characters);
  static Param NText(const std::u16string& text);
  // tinyint (1 byte), smallint (2), int (4) or bigint (8).
  static Param Integer(int64_t value, int size);
  static Param Int(int32_t value) { return Integer(value, 4); }
  // A NULL of the given kind and declared length (an int: 4).
  static Param NullOf(Kind kind, int length);
  static Param Null() { return NullOf(Kind::kInt, 4); }
};

bool operator==(const Param& a, const Param& b);

// What the stand-in host is like. By default it is a SQL Server 2005 or
// later: the legacy operations report varchar, char, nvarchar and nchar
// values cut or padded to 255 bytes, and srv_paraminfo gives them whole.
// Version 2000 is the earlier host, whose legacy operations give whole
// values. Without srv_paraminfo, the operation answers FAIL and describes
// nothing, as for a parameter the host does not have.
struct HostOptions {
  int version = 2005;
  bool paramInfo = true;
};

// One recorded operation: its name and its arguments, in the order they are
// written out.
struct Field {
  std::string name;
  bool isText = false;
  long long number = 0;
  std::string text;
  // An nvarchar value: its UTF-16 units (and `text` empty).
  bool isWide = false;
  std::u16string wide;
  // A varbinary value: its bytes are `text`.
  bool isBinary = false;
  // A nullable int column's NULL (its length set to 0).
  bool isNull = false;
};

struct Event {
  std::string op;
  std::vector<Field> fields;

  bool Has(const std::string& name) const;
  long long Number(const std::string& name) const;
  std::string Text(const std::string& name) const;
};

// One JSON object on one line; bytes of 0x80 and above are written as
// \u00XX, so that the string read back as Latin-1 gives the exact bytes.
// An nvarchar value is a JSON string of its UTF-16 units, each outside
// printable ASCII written as \uXXXX; a varbinary value the string of its
// literal, as below.
std::string ToJson(const Event& event);
std::string JsonString(const std::string& bytes);
std::string JsonString(const std::u16string& units);
// Bytes as SQL Server shows a varbinary: "0x" and two upper-case hex digits
// for each byte ("0x" alone when there are none), appended to `out`.
void AppendBinaryLiteral(const std::string& bytes, std::string* out);

// One row: every described column by name, in column order (ints as
// numbers, texts as texts); `id` is the first column's number and `message`
// the last column's text, as in the two-column result set.
struct Row {
  int32_t id = 0;
  std::string message;
  bool delivered = true;
  std::vector<Field> columns;

  long long Number(const std::string& name) const;
  // A varchar's or a varbinary's bytes, an nvarchar's text in UTF-8.
  std::string Text(const std::string& name) const;
  // An nvarchar's UTF-16 units.
  std::u16string Wide(const std::string& name) const;
};

struct Message {
  int type = 0;
  int32_t number = 0;
  int msgClass = 0;
  int state = 0;
  int line = 0;
  std::string text;
};

struct Done {
  int status = 0;
  int info = 0;
  int32_t count = 0;
};

class Call {
 public:
  explicit Call(std::vector<Param> params, HostOptions options = HostOptions());
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  SRV_PROC* Handle() { return &m_handle; }

  // From row `row` on (counted from 1), srv_sendrow fails as it does when
  // the client has gone away.
  void FailRowsFrom(int row) { m_failRowsFrom = row; }

  // The attention flag, which the database server sets when the client
  // cancels the batch (a query time-out, a job step's time-out) or the
  // session is killed: `ms` after the procedure was called, from a thread of
  // the host's own (AttentionAfterMs), or as soon as `rows` rows were sent
  // (AttentionAfterRows), whichever comes first. srv_got_attention answers
  // TRUE from then on; each of its calls that answered TRUE is in the
  // transcript, the others are not.
  void AttentionAfterMs(int ms) { m_attentionAfterMs = ms; }
  void AttentionAfterRows(int rows) { m_attentionAfterRows = rows; }
  // Milliseconds from the moment the flag was set to the procedure's
  // return, as the host measured them; -1 when no flag was set while the
  // procedure ran.
  long long AttentionToReturnMs() const;

  // Called by the loader just before and just after the procedure runs.
  void Begin();
  void End();

  // Hands every operation to `observer` as it happens. With `keep` false
  // nothing is recorded (the accessors below stay empty), so a long call
  // needs no memory for what it has already sent. Without `columnData` the
  // observer is not given srv_setcoldata and srv_setcollen, whose values
  // it sees in each row anyway (and a row of many columns costs no more).
  void Observe(std::function<void(const Event&)> observer, bool keep, bool columnData = true) {
    m_observer = std::move(observer);
    m_keep = keep;
    m_columnEvents = keep || columnData;
  }

  const std::vector<Event>& Transcript() const { return m_transcript; }
  std::vector<std::string> JsonLines() const;
  // Every row the procedure tried to send, in order.
  const std::vector<Row>& Rows() const { return m_rows; }
  const std::vector<Message>& Messages() const { return m_messages; }
  const std::vector<Done>& Dones() const { return m_dones; }
  // The names of the described columns, by column number from 1.
  const std::vector<std::string>& Columns() const { return m_columns; }

 private:
  struct CallHandle : srv_proc {
    Call* owner;
  };
  static Call& Of(SRV_PROC* p) { return *static_cast<CallHandle*>(p)->owner; }
  static const SrvHandlers kHandlers;

  static int RpcParams(SRV_PROC* p);
  static int ParamType(SRV_PROC* p, int n);
  static int ParamLen(SRV_PROC* p, int n);
  static void* ParamData(SRV_PROC* p, int n);
  static int Describe(SRV_PROC* p, int column, char* name, int namelen, int32_t desttype,
                      int32_t destlen, int32_t srctype, int32_t srclen, void* srcdata);
  static int SetColData(SRV_PROC* p, int column, void* data);
  static int SetColLen(SRV_PROC* p, int column, int len);
  static int SendRow(SRV_PROC* p);
  static int SendMsg(SRV_PROC* p, int type, int32_t number, unsigned char msgClass,
                     unsigned char state, char* procname, int procnamelen, unsigned short line,
                     char* text, int textlen);
  static int SendDone(SRV_PROC* p, unsigned short status, unsigned short info, int32_t count);
  static int ParamInfo(SRV_PROC* p, int n, unsigned char* type, uint32_t* maxlen,
                       uint32_t* actuallen, unsigned char* data, int* isnull);
  static int GotAttention(SRV_PROC* p);
  // Sets the attention flag, noting when the first time.
  static void SetAttention(void* call);

  const Param* ParamAt(int n) const;
  const Param* LegacyAt(int n) const;
  void Publish(Event event);

  CallHandle m_handle;
  std::vector<Param> m_params;
  // Each parameter as the legacy operations report it (raw).
  std::vector<Param> m_legacy;
  HostOptions m_options;
  std::vector<Event> m_transcript;
  std::vector<Row> m_rows;
  std::vector<Message> m_messages;
  std::vector<Done> m_dones;
  std::vector<std::string> m_columns;
  std::vector<int32_t> m_columnTypes;
  std::vector<const void*> m_columnData;
  std::vector<int> m_columnLength;
  int m_failRowsFrom = 0;
  int m_rowCount = 0;
  int m_attentionAfterMs = -1;
  int m_attentionAfterRows = 0;
  // Set by the timer's thread or the call's own; read by the call's. The
  // first to claim the flag notes the moment, then raises it.
  std::atomic<bool> m_attentionClaimed{false};
  std::atomic<uint32_t> m_attentionSetAt{0};
  std::atomic<bool> m_attention{false};
  uint32_t m_returnedAt = 0;
  std::unique_ptr<platform::Timer> m_attentionTimer;
  // The row being sent.
  Event m_rowEvent;
  std::function<void(const Event&)> m_observer;
  bool m_keep = true;
  bool m_columnEvents = true;
};

}  // namespace host

#endif
