// Calls the procedure's entry, mailquarry, through the embedded host with
// parameters made from the input: any count, type codes, lengths (negative
// and huge ones included), values present or absent, any bytes. What must
// hold for every call:
//
// - no crash, no memory error, no undefined behaviour (the build has the
//   address and undefined-behaviour sanitizers);
// - the host hands out exactly as many readable bytes as it reports (none
//   past 8001, the most any value may take), so a read beyond a value is
//   caught; srv_paraminfo copies a value into the procedure's own buffer of
//   the length it reported;
// - the procedure asks for the parameter count first and sends nothing after
//   its done status;
// - every call fails here (see below), with exactly one message, number
//   20001, of one of the procedure's own texts, then exactly one done status
//   with the error flag and count 0, and the procedure returns 1.
//
// No call may reach the network. A call whose five parameters all pass would
// log in to the server it names, and a name would go to the machine's
// resolver. So whenever parameter 5 is a four-byte value, its sign bit is
// set: such a call always stops at the last check, "Parameter 5 can not be
// negative.", after every other check has run on the fuzzed values. The
// fuzzer also runs inside a private network namespace with only loopback up,
// and a call that gets as far as describing the result columns aborts it.
//
// The server-form parser is checked on its own on the first parameter too
// (see CheckEndpoint).
//
// Input layout: byte 0 gives the parameter count (0 to 7) in its low three
// bits, and with bit 3 a host without srv_paraminfo (the procedure then reads
// through the legacy operations; otherwise through srv_paraminfo, whole);
// each parameter then takes a type byte, a length byte and, where the length
// says so, its value bytes (see ReadParam).
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/call.h"
#include "platform/ods.h"
#include "wire/endpoint.h"
#include "procedure/commands.h"
#include "procedure/messages.h"

extern "C" int mailquarry(SRV_PROC* srvproc);

namespace {

// Most readable bytes the host gives for one value.
constexpr int kMostReadable = 8001;

const int kTypes[] = {SRVVARCHAR, SRVCHAR,  SRVINTN,     SRVINT4, SRVBIGVARCHAR, SRVBIGCHAR,
                      SRVNVARCHAR, SRVNCHAR, SRVNTEXT, 0,       -1,            0x7FFF};
const int kEdgeLengths[] = {0, 1, 3, 4, 5, 510, 511, 512, 513, 8000, -1, INT_MIN, INT_MAX, 65536};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool Empty() const { return m_at >= m_size; }
  uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  // `count` bytes; when the input runs out, the last byte given is repeated,
  // so that short inputs still make long values.
  std::string Bytes(size_t count) {
    std::string bytes;
    char filler = 'a';
    while (bytes.size() < count) {
      if (m_at < m_size) filler = static_cast<char>(m_data[m_at++]);
      bytes += filler;
    }
    return bytes;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

// The type byte: below 0xF0 one of kTypes, otherwise the next byte as the
// code itself. The length byte: its low two bits pick how the value is made,
// the rest gives a size.
host::Param ReadParam(Input& input) {
  host::Param param;
  const uint8_t typeByte = input.Byte();
  param.type = typeByte < 0xF0 ? kTypes[typeByte % (sizeof kTypes / sizeof kTypes[0])]
                               : input.Byte();
  const uint8_t lengthByte = input.Byte();
  const int pick = lengthByte >> 2;
  switch (lengthByte & 3) {
    case 0:  // a value of 0 to 63 bytes, its true length
      param.length = pick;
      break;
    case 1:  // a value of 0 to 1023 bytes, its true length
      param.length = pick << 4 | (input.Byte() & 0x0F);
      break;
    case 2:  // an edge length
      param.length = kEdgeLengths[pick % (sizeof kEdgeLengths / sizeof kEdgeLengths[0])];
      break;
    case 3:  // an edge length and no data at all (NULL)
      param.length = kEdgeLengths[pick % (sizeof kEdgeLengths / sizeof kEdgeLengths[0])];
      return param;
  }
  param.hasData = true;
  const int readable = param.length < 0 ? 0 : param.length > kMostReadable ? kMostReadable
                                                                             : param.length;
  param.bytes = input.Bytes(static_cast<size_t>(readable));
  return param;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "intake invariant broken: %s\n", what);
  std::abort();
}

void Require(bool holds, const char* what) {
  if (!holds) Fail(what);
}

bool IsProcedureText(const std::string& text) {
  const char* const texts[] = {
      messages::kWrongType, messages::kTooLong,        messages::kEmpty[0],
      messages::kEmpty[1],  messages::kEmpty[2],       messages::kNull,
      messages::kUserLineBreak, messages::kPasswordLineBreak, messages::kNegative,
      messages::kBadServer,
  };
  for (const char* known : texts) {
    if (text == known) return true;
  }
  return text == UsageText().Data() || text == WrongCommandText().Data();
}

// The server-form parser on the first parameter's bytes, as the intake
// gives them to it: a text without a colon is a plain host on port 110;
// whatever it accepts has a host of name bytes, a port in range, and a
// fingerprint only with TLS, and a sign-in other than USER and PASS only
// when the text names it in an auth option.
void CheckEndpoint(const std::vector<host::Param>& params) {
  if (params.empty() || !params[0].hasData) return;
  const std::string bytes = params[0].bytes;
  const std::string text = bytes.substr(0, bytes.find('\0'));
  Endpoint endpoint;
  const bool accepted = ParseEndpoint(text.c_str(), endpoint);
  if (text.find(':') == std::string::npos) {
    Require(accepted && text == endpoint.host.Data() &&
                endpoint.port == Endpoint::kPlainPort &&
                endpoint.security == Security::kNone && !endpoint.pinned,
            "a text without a colon is not a plain host");
    return;
  }
  if (!accepted) return;
  const std::string host = endpoint.host.Data();
  Require(!host.empty() && host.find_first_of(":/?&=@ ") == std::string::npos,
          "an accepted server has a malformed host");
  Require(endpoint.port >= 1 && endpoint.port <= 65535, "an accepted port is out of range");
  Require(!endpoint.pinned || endpoint.security != Security::kNone,
          "a fingerprint on a connection without TLS");
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t option = lower.find("auth=");
  Require(endpoint.auth == Auth::kUser || option != std::string::npos,
          "a sign-in method that the text does not name");
  Require(endpoint.authGiven == (option != std::string::npos),
          "an auth option accepted but not taken, or taken but not there");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  const uint8_t first = input.Byte();
  const int count = first % 8;
  host::HostOptions options;
  options.paramInfo = (first & 8) == 0;
  std::vector<host::Param> params;
  for (int i = 0; i < count; ++i) params.push_back(ReadParam(input));
  // Keeps every call away from the network (see the top of this file).
  if (params.size() == 5 && params[4].hasData && params[4].length == 4) {
    params[4].bytes[3] = static_cast<char>(params[4].bytes[3] | 0x80);
  }

  CheckEndpoint(params);
  host::Call call(params, options);
  const int returned = mailquarry(call.Handle());

  const std::vector<host::Event>& events = call.Transcript();
  Require(!events.empty() && events.front().op == "srv_rpcparams", "parameter count not asked first");
  for (const host::Event& event : events) {
    Require(event.op != "srv_describe", "a call got past the intake");
    Require(event.op != "srv_sendrow", "a row without a login");
  }
  Require(returned == XP_ERROR, "a call that cannot pass returned success");
  Require(call.Messages().size() == 1, "not exactly one message");
  const host::Message& message = call.Messages().front();
  Require(message.type == SRV_MSG_ERROR && message.number == 20001 && message.msgClass == 1 &&
              message.state == 1 && message.line == 304,
          "the message is not error 20001 from line 304");
  Require(IsProcedureText(message.text), "the message is none of the procedure's texts");
  Require(call.Dones().size() == 1, "not exactly one done status");
  const host::Done& done = call.Dones().front();
  Require(done.status == (SRV_DONE_MORE | SRV_DONE_ERROR) && done.info == 0 && done.count == 0,
          "the done status is not the error status");
  Require(events.size() >= 2 && events[events.size() - 2].op == "srv_sendmsg" &&
              events.back().op == "srv_senddone",
          "the message and the done status are not the last operations");
  return 0;
}
