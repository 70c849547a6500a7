#include "host/call.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/text.h"

namespace host {

Param Param::Text(const std::string& text, int type) {
  return Raw(type, static_cast<int>(text.size()), text);
}

Param Param::Raw(int type, int length, const std::string& bytes) {
  Param param;
  param.type = type;
  param.length = length;
  param.hasData = true;
  param.bytes = bytes;
  return param;
}

Param Param::NoData(int type, int length) {
  Param param;
  param.type = type;
  param.length = length;
  return param;
}

namespace {

std::string WideBytes(const std::u16string& text) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

Param Value(Param::Kind kind, int type, int length, const std::string& bytes) {
  Param param;
  param.kind = kind;
  param.type = type;
  param.length = length;
  param.hasData = true;
  param.bytes = bytes.substr(0, static_cast<size_t>(length));
  return param;
}

int OwnLength(int length, size_t size) {
  return length >= 1 ? length : std::max(1, static_cast<int>(size));
}

int TypeOf(Param::Kind kind) {
  switch (kind) {
    case Param::Kind::kVarchar: return SRVBIGVARCHAR;
    case Param::Kind::kChar: return SRVBIGCHAR;
    case Param::Kind::kNVarchar: return SRVNVARCHAR;
    case Param::Kind::kNChar: return SRVNCHAR;
    case Param::Kind::kNText: return SRVNTEXT;
    case Param::Kind::kInt: return SRVINTN;
    case Param::Kind::kRaw: break;
  }
  return 0;
}

}  // namespace

Param Param::Varchar(const std::string& text, int length) {
  return Value(Kind::kVarchar, SRVBIGVARCHAR, OwnLength(length, text.size()), text);
}

Param Param::Char(const std::string& text, int length) {
  const int size = OwnLength(length, text.size());
  std::string padded = text.substr(0, static_cast<size_t>(size));
  padded.resize(static_cast<size_t>(size), ' ');
  return Value(Kind::kChar, SRVBIGCHAR, size, padded);
}

Param Param::NVarchar(const std::u16string& text, int characters) {
  return Value(Kind::kNVarchar, SRVNVARCHAR, 2 * OwnLength(characters, text.size()),
               WideBytes(text));
}

Param Param::NChar(const std::u16string& text, int characters) {
  const int units = OwnLength(characters, text.size());
  std::u16string padded = text.substr(0, static_cast<size_t>(units));
  padded.resize(static_cast<size_t>(units), u' ');
  return Value(Kind::kNChar, SRVNCHAR, 2 * units, WideBytes(padded));
}

Param Param::NText(const std::u16string& text) {
  Param param = Value(Kind::kNText, SRVNTEXT, 0, "");
  param.length = -1;
  param.bytes = WideBytes(text);
  return param;
}

Param Param::Integer(int64_t value, int size) {
  const uint64_t bits = static_cast<uint64_t>(value);
  std::string bytes;
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return Value(Kind::kInt, SRVINTN, size, bytes);
}

Param Param::NullOf(Kind kind, int length) {
  Param param;
  param.kind = kind;
  param.type = kind == Kind::kRaw ? SRVINTN : TypeOf(kind);
  param.length = length;
  return param;
}

bool operator==(const Param& a, const Param& b) {
  return a.kind == b.kind && a.type == b.type && a.length == b.length && a.hasData == b.hasData &&
         a.bytes == b.bytes;
}

bool Event::Has(const std::string& name) const {
  for (const Field& field : fields) {
    if (field.name == name) return true;
  }
  return false;
}

long long Event::Number(const std::string& name) const {
  for (const Field& field : fields) {
    if (field.name == name && !field.isText) return field.number;
  }
  throw std::out_of_range(op + " has no number " + name);
}

std::string Event::Text(const std::string& name) const {
  for (const Field& field : fields) {
    if (field.name == name && field.isText) return field.text;
  }
  throw std::out_of_range(op + " has no text " + name);
}

long long Row::Number(const std::string& name) const {
  for (const Field& field : columns) {
    if (field.name == name && !field.isText) return field.number;
  }
  throw std::out_of_range("row has no number " + name);
}

std::string Row::Text(const std::string& name) const {
  for (const Field& field : columns) {
    if (field.name != name || !field.isText) continue;
    if (!field.isWide) return field.text;
    std::string utf8;
    platform::AppendUtf8From16(field.wide.data(), field.wide.size(), &utf8);
    return utf8;
  }
  throw std::out_of_range("row has no text " + name);
}

std::u16string Row::Wide(const std::string& name) const {
  for (const Field& field : columns) {
    if (field.name == name && field.isWide) return field.wide;
  }
  throw std::out_of_range("row has no nvarchar " + name);
}

std::string JsonString(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8 + 2);
  out += '"';
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Runs of bytes that need no escape go out in one step.
    size_t run = i;
    while (run < bytes.size()) {
      const unsigned char plain = static_cast<unsigned char>(bytes[run]);
      if (plain < 0x20 || plain >= 0x7F || plain == '"' || plain == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(bytes, i, run - i);
      i = run - 1;
      continue;
    }
    const char c = bytes[i];
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte >= 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string JsonString(const std::u16string& units) {
  std::string out = "\"";
  for (const char16_t unit : units) {
    switch (unit) {
      case u'"': out += "\\\""; break;
      case u'\\': out += "\\\\"; break;
      case u'\n': out += "\\n"; break;
      case u'\r': out += "\\r"; break;
      case u'\t': out += "\\t"; break;
      default:
        if (unit < 0x20 || unit >= 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
          out += escaped;
        } else {
          out += static_cast<char>(unit);
        }
    }
  }
  return out + "\"";
}

void AppendBinaryLiteral(const std::string& bytes, std::string* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  const size_t at = out->size();
  out->resize(at + 2 + 2 * bytes.size());
  char* hex = &(*out)[at];
  *hex++ = '0';
  *hex++ = 'x';
  for (const char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    *hex++ = kDigits[byte >> 4];
    *hex++ = kDigits[byte & 0xF];
  }
}

std::string ToJson(const Event& event) {
  std::string out = "{\"op\":" + JsonString(event.op);
  for (const Field& field : event.fields) {
    out += ",\"" + field.name + "\":";
    if (field.isBinary) {
      // Hex digits need no escape.
      out += '"';
      AppendBinaryLiteral(field.text, &out);
      out += '"';
      continue;
    }
    out += field.isNull   ? "null"
           : field.isWide ? JsonString(field.wide)
           : field.isText ? JsonString(field.text)
                          : std::to_string(field.number);
  }
  return out + "}";
}

namespace {

void AddNumber(Event& event, const char* name, long long number) {
  Field field;
  field.name = name;
  field.number = number;
  event.fields.push_back(field);
}

void AddText(Event& event, const char* name, const std::string& text) {
  Field field;
  field.name = name;
  field.isText = true;
  field.text = text;
  event.fields.push_back(field);
}

// A text passed with a length, or zero-terminated when the length is
// SRV_NULLTERM.
std::string TextOf(const char* text, int length) {
  if (text == nullptr) return std::string();
  if (length == SRV_NULLTERM) return std::string(text);
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

// Whether a char16_t is held as UTF-16 little-endian is: then an nvarchar's
// bytes are its units as they stand.
bool LittleEndian() {
  const uint16_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// The most a text's data may be in the legacy operations of a SQL Server
// 2005 or later: longer values are cut, char and nchar are padded to it.
constexpr size_t kLegacyLimit = 255;

// UTF-16 little-endian bytes in the host's code page, with the server's own
// substitutes for what the code page lacks.
std::string Narrow(const std::string& wideBytes) {
  const std::u16string units = platform::Utf16LeUnits(wideBytes.data(), wideBytes.size());
  std::string text;
  platform::WideToText(units.data(), units.size(), false, &text);
  return text;
}

// A value as srv_paramtype, srv_paramlen and srv_paramdata report it.
Param Legacy(const Param& param, const HostOptions& options) {
  using Kind = Param::Kind;
  if (param.kind == Kind::kRaw) return param;
  if (param.kind == Kind::kNText) return Param::NoData(-1, -1);
  if (param.kind == Kind::kInt) {
    return param.hasData ? Param::Raw(SRVINTN, param.length, param.bytes) : Param::NoData(SRVINTN, 0);
  }
  const bool fixed = param.kind == Kind::kChar || param.kind == Kind::kNChar;
  const int type = fixed ? SRVCHAR : SRVVARCHAR;
  if (!param.hasData) return Param::NoData(type, 0);
  const bool wide = param.kind == Kind::kNVarchar || param.kind == Kind::kNChar;
  std::string text = wide ? Narrow(param.bytes) : param.bytes;
  if (options.version >= 2005) {
    if (fixed) {
      text.resize(kLegacyLimit, ' ');
    } else if (text.empty()) {
      // An empty value: length 1, and the data a zero byte.
      return Param::Raw(type, 1, std::string(1, '\0'));
    } else if (text.size() > kLegacyLimit) {
      text.resize(kLegacyLimit);
    }
  }
  return Param::Raw(type, static_cast<int>(text.size()), text);
}

}  // namespace

const SrvHandlers Call::kHandlers = {
    &Call::RpcParams,  &Call::ParamType, &Call::ParamLen, &Call::ParamData,
    &Call::Describe,   &Call::SetColData, &Call::SetColLen, &Call::SendRow,
    &Call::SendMsg,    &Call::SendDone,  &Call::ParamInfo, &Call::GotAttention,
};

Call::Call(std::vector<Param> params, HostOptions options)
    : m_params(std::move(params)), m_options(options) {
  m_handle.handlers = &kHandlers;
  m_handle.owner = this;
  for (const Param& param : m_params) m_legacy.push_back(Legacy(param, m_options));
}

void Call::Begin() {
  if (m_attentionAfterMs >= 0) {
    m_attentionTimer.reset(
        new platform::Timer(static_cast<uint32_t>(m_attentionAfterMs), &Call::SetAttention, this));
  }
}

void Call::End() {
  m_returnedAt = platform::TickCountMs();
  // The flag stays as it is; only a timer that has not fired is stopped.
  m_attentionTimer.reset();
}

void Call::SetAttention(void* call) {
  Call& self = *static_cast<Call*>(call);
  bool claimed = false;
  if (!self.m_attentionClaimed.compare_exchange_strong(claimed, true)) return;
  self.m_attentionSetAt.store(platform::TickCountMs());
  self.m_attention.store(true);
}

long long Call::AttentionToReturnMs() const {
  if (!m_attention.load()) return -1;
  // A flag set after the return (a timer that fired as the call ended) was
  // never the procedure's to see.
  const int32_t elapsed = static_cast<int32_t>(m_returnedAt - m_attentionSetAt.load());
  return elapsed < 0 ? -1 : elapsed;
}

std::vector<std::string> Call::JsonLines() const {
  std::vector<std::string> lines;
  lines.reserve(m_transcript.size());
  for (const Event& event : m_transcript) lines.push_back(ToJson(event));
  return lines;
}

const Param* Call::ParamAt(int n) const {
  if (n < 1 || n > static_cast<int>(m_params.size())) return nullptr;
  return &m_params[static_cast<size_t>(n - 1)];
}

const Param* Call::LegacyAt(int n) const {
  if (n < 1 || n > static_cast<int>(m_legacy.size())) return nullptr;
  return &m_legacy[static_cast<size_t>(n - 1)];
}

void Call::Publish(Event event) {
  if (m_observer) m_observer(event);
  if (m_keep) m_transcript.push_back(std::move(event));
}

int Call::RpcParams(SRV_PROC* p) {
  Call& call = Of(p);
  const int count = static_cast<int>(call.m_params.size());
  Event event{"srv_rpcparams", {}};
  AddNumber(event, "result", count);
  call.Publish(std::move(event));
  return count;
}

int Call::ParamType(SRV_PROC* p, int n) {
  Call& call = Of(p);
  const Param* param = call.LegacyAt(n);
  const int type = param != nullptr ? param->type : -1;
  Event event{"srv_paramtype", {}};
  AddNumber(event, "param", n);
  AddNumber(event, "result", type);
  call.Publish(std::move(event));
  return type;
}

int Call::ParamLen(SRV_PROC* p, int n) {
  Call& call = Of(p);
  const Param* param = call.LegacyAt(n);
  const int length = param != nullptr ? param->length : -1;
  Event event{"srv_paramlen", {}};
  AddNumber(event, "param", n);
  AddNumber(event, "result", length);
  call.Publish(std::move(event));
  return length;
}

void* Call::ParamData(SRV_PROC* p, int n) {
  Call& call = Of(p);
  Event event{"srv_paramdata", {}};
  AddNumber(event, "param", n);
  call.Publish(std::move(event));
  Param* param = const_cast<Param*>(call.LegacyAt(n));
  if (param == nullptr || !param->hasData) return nullptr;
  return &param->bytes[0];
}

int Call::Describe(SRV_PROC* p, int column, char* name, int namelen, int32_t desttype,
                   int32_t destlen, int32_t srctype, int32_t srclen, void* /*srcdata*/) {
  Call& call = Of(p);
  Event event{"srv_describe", {}};
  AddNumber(event, "column", column);
  AddText(event, "name", TextOf(name, namelen));
  AddNumber(event, "namelen", namelen);
  AddNumber(event, "desttype", desttype);
  AddNumber(event, "destlen", destlen);
  AddNumber(event, "srctype", srctype);
  AddNumber(event, "srclen", srclen);
  if (column >= 1) {
    const size_t count = static_cast<size_t>(column);
    if (call.m_columns.size() < count) {
      call.m_columns.resize(count);
      call.m_columnTypes.resize(count, 0);
      call.m_columnData.resize(count, nullptr);
      call.m_columnLength.resize(count, 0);
    }
    call.m_columns[count - 1] = TextOf(name, namelen);
    call.m_columnTypes[count - 1] = desttype;
    call.m_rowEvent = Event();
  }
  call.Publish(std::move(event));
  return column;
}

int Call::SetColData(SRV_PROC* p, int column, void* data) {
  Call& call = Of(p);
  if (call.m_columnEvents) {
    Event event{"srv_setcoldata", {}};
    AddNumber(event, "column", column);
    call.Publish(std::move(event));
  }
  if (column < 1 || column > static_cast<int>(call.m_columnData.size())) return FAIL;
  call.m_columnData[static_cast<size_t>(column - 1)] = data;
  return SUCCEED;
}

int Call::SetColLen(SRV_PROC* p, int column, int len) {
  Call& call = Of(p);
  if (call.m_columnEvents) {
    Event event{"srv_setcollen", {}};
    event.fields.reserve(2);
    AddNumber(event, "column", column);
    AddNumber(event, "len", len);
    call.Publish(std::move(event));
  }
  if (column < 1 || column > static_cast<int>(call.m_columnLength.size())) return FAIL;
  call.m_columnLength[static_cast<size_t>(column - 1)] = len;
  return SUCCEED;
}

int Call::SendRow(SRV_PROC* p) {
  Call& call = Of(p);
  // The row is built in the call's own event, whose texts keep their room
  // from one row to the next: a call may send many rows.
  Event& event = call.m_rowEvent;
  if (event.op.empty()) {
    // The first row since the columns were described: their names.
    event.op = "srv_sendrow";
    event.fields.resize(call.m_columns.size());
    for (size_t i = 0; i < call.m_columns.size(); ++i) event.fields[i].name = call.m_columns[i];
  }
  event.fields.resize(call.m_columns.size());
  for (size_t i = 0; i < call.m_columns.size(); ++i) {
    const void* data = call.m_columnData[i];
    const size_t length = data != nullptr && call.m_columnLength[i] > 0
                              ? static_cast<size_t>(call.m_columnLength[i])
                              : 0;
    Field& field = event.fields[i];
    field.number = 0;
    const bool integer = call.m_columnTypes[i] == SRVINT4 || call.m_columnTypes[i] == SRVINTN;
    field.isText = !integer;
    // A nullable int whose length was set to 0 is NULL.
    field.isNull = call.m_columnTypes[i] == SRVINTN && call.m_columnLength[i] == 0;
    field.isWide = call.m_columnTypes[i] == SRVNVARCHAR;
    field.isBinary = call.m_columnTypes[i] == SRVBIGVARBINARY;
    field.text.clear();
    field.wide.clear();
    if (!field.isText) {
      int32_t number = 0;
      if (data != nullptr && !field.isNull) std::memcpy(&number, data, sizeof number);
      field.number = number;
    } else if (field.isWide) {
      // UTF-16 little-endian; the length is in bytes.
      const size_t units = length / 2;
      if (reinterpret_cast<uintptr_t>(data) % alignof(char16_t) == 0) {
        field.wide.assign(static_cast<const char16_t*>(data), units);
      } else {
        field.wide.resize(units);
        if (units > 0) std::memcpy(&field.wide[0], data, 2 * units);
      }
      if (!LittleEndian()) {
        for (char16_t& unit : field.wide) unit = static_cast<char16_t>(unit >> 8 | unit << 8);
      }
    } else {
      platform::SetBytes(field.text, static_cast<const char*>(data), length);
    }
  }
  const int number = ++call.m_rowCount;
  const bool delivered = call.m_failRowsFrom == 0 || number < call.m_failRowsFrom;
  if (delivered && call.m_attentionAfterRows > 0 && number >= call.m_attentionAfterRows) {
    SetAttention(&call);
  }
  if (call.m_keep) {
    Row row;
    row.columns = event.fields;
    if (!row.columns.empty()) {
      if (!row.columns.front().isText) row.id = static_cast<int32_t>(row.columns.front().number);
      if (row.columns.size() >= 2 && row.columns.back().isText) {
        row.message = row.Text(row.columns.back().name);
      }
    }
    row.delivered = delivered;
    call.m_rows.push_back(std::move(row));
  }
  if (!delivered) AddNumber(event, "result", FAIL);
  if (call.m_observer) call.m_observer(event);
  if (call.m_keep) call.m_transcript.push_back(event);
  return delivered ? SUCCEED : FAIL;
}

int Call::SendMsg(SRV_PROC* p, int type, int32_t number, unsigned char msgClass,
                  unsigned char state, char* /*procname*/, int procnamelen, unsigned short line,
                  char* text, int textlen) {
  Call& call = Of(p);
  Message message;
  message.type = type;
  message.number = number;
  message.msgClass = msgClass;
  message.state = state;
  message.line = line;
  message.text = TextOf(text, textlen);
  Event event{"srv_sendmsg", {}};
  AddNumber(event, "type", type);
  AddNumber(event, "number", number);
  AddNumber(event, "class", msgClass);
  AddNumber(event, "state", state);
  AddNumber(event, "procnamelen", procnamelen);
  AddNumber(event, "line", line);
  AddText(event, "text", message.text);
  AddNumber(event, "textlen", textlen);
  call.Publish(std::move(event));
  if (call.m_keep) call.m_messages.push_back(message);
  return SUCCEED;
}

int Call::SendDone(SRV_PROC* p, unsigned short status, unsigned short info, int32_t count) {
  Call& call = Of(p);
  Event event{"srv_senddone", {}};
  AddNumber(event, "status", status);
  AddNumber(event, "info", info);
  AddNumber(event, "count", count);
  call.Publish(std::move(event));
  if (call.m_keep) call.m_dones.push_back(Done{status, info, count});
  return SUCCEED;
}

int Call::GotAttention(SRV_PROC* p) {
  Call& call = Of(p);
  if (!call.m_attention.load()) return 0;
  // Only a TRUE answer is recorded: a call nobody stops asks many times and
  // its transcript stays as it was.
  Event event{"srv_got_attention", {}};
  AddNumber(event, "result", 1);
  call.Publish(std::move(event));
  return 1;
}

int Call::ParamInfo(SRV_PROC* p, int n, unsigned char* type, uint32_t* maxlen,
                    uint32_t* actuallen, unsigned char* data, int* isnull) {
  Call& call = Of(p);
  Event event{"srv_paraminfo", {}};
  AddNumber(event, "param", n);
  AddNumber(event, "buffer", data != nullptr ? 1 : 0);
  const Param* param = call.m_options.paramInfo ? call.ParamAt(n) : nullptr;
  if (param == nullptr) {
    AddNumber(event, "result", FAIL);
    call.Publish(std::move(event));
    return FAIL;
  }
  // A raw parameter: its length stands for both lengths, and its bytes are
  // given as far as they go.
  const bool raw = param->kind == Param::Kind::kRaw;
  const uint32_t length =
      !param->hasData ? 0
      : raw           ? static_cast<uint32_t>(std::max(0, param->length))
                      : static_cast<uint32_t>(param->bytes.size());
  const uint32_t most = raw ? static_cast<uint32_t>(std::max(0, param->length))
                            : static_cast<uint32_t>(param->length);
  *type = static_cast<unsigned char>(param->type);
  *maxlen = most;
  *actuallen = length;
  *isnull = param->hasData ? 0 : 1;
  if (data != nullptr && length > 0) {
    const size_t given = std::min(static_cast<size_t>(length), param->bytes.size());
    std::memcpy(data, param->bytes.data(), given);
    std::memset(data + given, 0, length - given);
  }
  AddNumber(event, "type", *type);
  AddNumber(event, "maxlen", *maxlen);
  AddNumber(event, "actuallen", *actuallen);
  AddNumber(event, "null", *isnull);
  AddNumber(event, "result", SUCCEED);
  call.Publish(std::move(event));
  return SUCCEED;
}

}  // namespace host
