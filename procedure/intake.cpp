#include "procedure/intake.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "procedure/messages.h"

namespace {

// The longest value of each text parameter (server, user, password,
// command), in bytes of the procedure's code page; a longer one is
// "Parameter too long.". The password takes a varchar(8000), since an
// OAuth2 access token in its place is often 1,500 to 3,000 bytes.
constexpr size_t kLongestText[] = {511, 511, 8000, 511};

// The most bytes any value of a type with a declared length can have
// (varchar(8000), char(8000), nchar(4000)). A value the host reports as
// longer is too long whatever it holds, and is not read.
constexpr uint32_t kLargestValue = 8000;

size_t LongestText(int param) {
  const size_t count = sizeof kLongestText / sizeof kLongestText[0];
  return param >= 1 && static_cast<size_t>(param) <= count ? kLongestText[param - 1] : 0;
}

// Sets the text to the value, which ends at its first zero byte; a value
// that begins with a space reads as empty.
void Keep(CText& text, const char* data, size_t length) {
  text.Assign(data, length);
  if (text.StartsWith(" ")) text.Clear();
}

[[noreturn]] void HostBrokeItsWord() {
  throw std::runtime_error("srv_paraminfo gave no value after reporting one");
}

// Parameter n through the legacy operations: their type code and length
// first, then at most that many bytes of their data.
void ReadLegacyText(CText& text, int param, SRV_PROC* srvproc) {
  const int type = srv_paramtype(srvproc, param);
  const int length = srv_paramlen(srvproc, param);
  if (type != SRVVARCHAR && type != SRVCHAR) throw CText(messages::kWrongType);
  if (length > static_cast<int>(LongestText(param))) throw CText(messages::kTooLong);

  const char* data = static_cast<const char*>(srv_paramdata(srvproc, param));
  // A length the host reports as negative, or data it does not give, read
  // as an empty value.
  text.Clear();
  if (data != nullptr && length > 0) Keep(text, data, static_cast<size_t>(length));
}

// What srv_paraminfo says of a parameter before its value is copied.
struct ParamInfo {
  unsigned char type = 0;
  uint32_t maxLength = 0;
  uint32_t length = 0;
  int isNull = 0;
};

// Asks srv_paraminfo to describe parameter n; false when the host refuses.
bool Describe(ParamInfo& info, int param, SRV_PROC* srvproc, SrvParamInfoFn paramInfo) {
  return paramInfo(srvproc, param, &info.type, &info.maxLength, &info.length, nullptr,
                   &info.isNull) == SUCCEED;
}

// Copies the described value of parameter n into `data`, which has room for
// its whole length.
void CopyValue(ParamInfo info, int param, SRV_PROC* srvproc, SrvParamInfoFn paramInfo,
               unsigned char* data) {
  uint32_t got = 0;
  if (paramInfo(srvproc, param, &info.type, &info.maxLength, &got, data, &info.isNull) !=
          SUCCEED ||
      got != info.length) {
    HostBrokeItsWord();
  }
}

// Parameter n whole, through srv_paraminfo: first its type, lengths and NULL
// flag, then its value into a buffer of its actual length. False when the
// host refuses to describe it.
bool ReadWholeText(CText& text, int param, SRV_PROC* srvproc, SrvParamInfoFn paramInfo) {
  ParamInfo info;
  if (!Describe(info, param, srvproc, paramInfo)) return false;
  const unsigned char type = info.type;
  const uint32_t length = info.length;
  const bool wide = type == SRVNVARCHAR || type == SRVNCHAR;
  const bool padded = type == SRVCHAR || type == SRVBIGCHAR || type == SRVNCHAR;
  if (!wide && type != SRVVARCHAR && type != SRVCHAR && type != SRVBIGVARCHAR &&
      type != SRVBIGCHAR) {
    throw CText(messages::kWrongType);
  }
  text.Clear();
  if (info.isNull != 0 || length == 0) return true;
  if (length > kLargestValue) throw CText(messages::kTooLong);

  std::vector<unsigned char> data(length);
  CopyValue(info, param, srvproc, paramInfo, data.data());

  std::string value;
  if (wide) {
    // UTF-16, little-endian, into the procedure's code page; a character
    // that has no exact counterpart there cannot be passed on.
    const std::u16string units =
        platform::Utf16LeUnits(reinterpret_cast<const char*>(data.data()), data.size());
    if (!platform::WideToText(units.data(), units.size(), true, &value)) {
      throw CText(messages::kWrongType);
    }
  } else {
    value.assign(reinterpret_cast<const char*>(data.data()), data.size());
  }
  // The padding of a char or nchar value is not part of it.
  if (padded) value.erase(value.find_last_not_of(' ') + 1);
  if (value.size() > LongestText(param)) throw CText(messages::kTooLong);
  Keep(text, value.data(), value.size());
  return true;
}

int32_t LittleEndian(const unsigned char* data) {
  const uint32_t bits = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                        static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  return static_cast<int32_t>(bits);
}

// Only a 4-byte integer is taken: reading part of a wider one could name
// another message than the caller meant.
void ReadLegacyInt(int32_t& value, int param, SRV_PROC* srvproc) {
  const int type = srv_paramtype(srvproc, param);
  if (type != SRVINTN) throw CText(messages::kWrongType);
  const int length = srv_paramlen(srvproc, param);
  const unsigned char* data = static_cast<const unsigned char*>(srv_paramdata(srvproc, param));
  if (data == nullptr || length <= 0) throw CText(messages::kNull);
  if (length != 4) throw CText(messages::kWrongType);
  value = LittleEndian(data);
}

bool ReadWholeInt(int32_t& value, int param, SRV_PROC* srvproc, SrvParamInfoFn paramInfo) {
  ParamInfo info;
  if (!Describe(info, param, srvproc, paramInfo)) return false;
  if (info.type != SRVINTN) throw CText(messages::kWrongType);
  if (info.isNull != 0 || info.length == 0) throw CText(messages::kNull);
  if (info.length != 4) throw CText(messages::kWrongType);
  unsigned char data[4];
  CopyValue(info, param, srvproc, paramInfo, data);
  value = LittleEndian(data);
  return true;
}

}  // namespace

bool GetStringParam(CText& text, int param, SRV_PROC* srvproc, SrvParamInfoFn paramInfo) {
  if (paramInfo == nullptr || !ReadWholeText(text, param, srvproc, paramInfo)) {
    ReadLegacyText(text, param, srvproc);
  }
  return true;
}

bool GetIntParam(int32_t& value, int param, SRV_PROC* srvproc, SrvParamInfoFn paramInfo) {
  if (paramInfo == nullptr || !ReadWholeInt(value, param, srvproc, paramInfo)) {
    ReadLegacyInt(value, param, srvproc);
  }
  return true;
}
