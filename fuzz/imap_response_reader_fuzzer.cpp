// Feeds CImapResponseReader arbitrary server bytes, cut into chunks whose
// sizes come from the input, and checks what must hold whatever a server
// sends:
//
// - memory stays bounded: after every Feed the reader holds at most two
//   tokens' worth (a token and a code's bytes), every token is at most
//   kMaxToken bytes (exactly that when cut), every literal piece at most
//   kMaxPiece;
// - Feed stops early only for a waiting event or a failure, so a caller's
//   loop always moves on;
// - the events make sense as a sequence: a response begins with its kind,
//   a tagged one goes on with its status, a status response or
//   continuation with an optional code, one text and its line end; lists
//   close before the line ends; a literal's pieces add up to its announced
//   size and its end follows them; numbers are the value of their digits;
//   nothing follows a protocol error;
// - the cutting does not matter: whole, byte by byte (short inputs) and in
//   the input's own chunk sizes the events are the same, and fed only up to
//   a cut, the reader gives the start of them.
//
// The same payload also goes through the mailbox-name functions: an encoded
// name is printable US-ASCII with well-formed "&...-" runs, and a string
// written as an astring or a string argument reads back, through the
// reader, as the same bytes.
//
// Input layout: byte 0 gives how many chunk sizes follow (low four bits) and
// whether the rest is repeated until it is longer than a token may be (bit
// 4); then the chunk sizes (0 feeds an empty chunk; a repeated input is cut
// 257 times coarser); the rest is what the server sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imap/mailbox_name.h"
#include "imap/response_reader.h"

namespace {

using Kind = CImapEvent::Kind;

constexpr size_t kMaxToken = CImapResponseReader::kMaxToken;
constexpr size_t kMaxPiece = CImapResponseReader::kMaxPiece;
constexpr size_t kRepeatedLength = kMaxToken + 4096;
constexpr size_t kByteByByteUpTo = 4096;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "IMAP reader invariant broken: %s\n", what);
  std::abort();
}

void Require(bool holds, const char* what) {
  if (!holds) Fail(what);
}

bool EqualsNoCase(const std::string& text, const char* word) {
  size_t i = 0;
  for (; i < text.size() && word[i] != '\0'; ++i) {
    if ((text[i] | 0x20) != (word[i] | 0x20)) return false;
  }
  return i == text.size() && word[i] == '\0';
}

// Follows the events and checks that they make sense in their order.
class CSequence {
 public:
  void Take(const CImapEvent& event) {
    Require(!m_failed, "an event after the protocol error");
    Require(event.text.size() <= std::max(kMaxToken, kMaxPiece), "a token past its bound");
    Require(!event.cut || event.text.size() == kMaxToken, "a cut token short of the bound");
    if (event.kind == Kind::kProtocolError) {
      Require(!m_inLiteral, "a protocol error inside a literal");
      m_failed = true;
      return;
    }
    if (m_inLiteral) {
      if (event.kind == Kind::kLiteralData) {
        Require(!event.text.empty() && event.text.size() <= kMaxPiece, "a piece out of bounds");
        Require(event.text.size() <= m_literalLeft, "a literal longer than announced");
        m_literalLeft -= event.text.size();
        return;
      }
      Require(event.kind == Kind::kLiteralEnd && m_literalLeft == 0,
              "a literal that ends other than after its announced size");
      m_inLiteral = false;
      return;
    }
    switch (m_where) {
      case Where::kLineStart:
        Require(event.kind == Kind::kTagged || event.kind == Kind::kUntagged ||
                    event.kind == Kind::kContinuation,
                "a response that does not begin with its kind");
        Require(event.kind != Kind::kTagged || !event.text.empty(), "an empty tag");
        m_depth = 0;  // a broken code may have left its lists open
        m_where = event.kind == Kind::kTagged         ? Where::kStatus
                  : event.kind == Kind::kContinuation ? Where::kRespText
                                                      : Where::kFirst;
        return;
      case Where::kStatus:
        Require(event.kind == Kind::kStatus, "a tagged response without a status");
        TakeStatus(event);
        return;
      case Where::kFirst:
        if (event.kind == Kind::kStatus) {
          TakeStatus(event);
          return;
        }
        m_where = Where::kData;
        TakeToken(event, false);
        return;
      case Where::kData:
        TakeToken(event, false);
        return;
      case Where::kRespText:
        if (event.kind == Kind::kCodeStart) {
          Require(!event.text.empty(), "a code without its atom");
          m_where = Where::kCode;
          m_depth = 0;
          return;
        }
        Require(event.kind == Kind::kText, "a status without its text");
        m_where = Where::kAfterText;
        return;
      case Where::kCode:
        if (event.kind == Kind::kCodeEnd) {
          Require(event.broken || m_depth == 0, "a code that ends inside a list");
          m_where = Where::kCodeText;
          return;
        }
        TakeToken(event, true);
        return;
      case Where::kCodeText:
        Require(event.kind == Kind::kText, "a code without the text after it");
        m_where = Where::kAfterText;
        return;
      case Where::kAfterText:
        Require(event.kind == Kind::kLineEnd, "text not followed by the line end");
        m_where = Where::kLineStart;
        return;
    }
  }

 private:
  enum class Where { kLineStart, kStatus, kFirst, kData, kRespText, kCode, kCodeText, kAfterText };

  void TakeStatus(const CImapEvent& event) {
    Require(EqualsNoCase(event.text, "OK") || EqualsNoCase(event.text, "NO") ||
                EqualsNoCase(event.text, "BAD") || EqualsNoCase(event.text, "PREAUTH") ||
                EqualsNoCase(event.text, "BYE"),
            "a status that is no status word");
    m_where = Where::kRespText;
  }

  void TakeToken(const CImapEvent& event, bool inCode) {
    switch (event.kind) {
      case Kind::kAtom:
        Require(!event.text.empty(), "an empty atom");
        return;
      case Kind::kNumber: {
        uint64_t value = 0;
        for (const char c : event.text) {
          Require(c >= '0' && c <= '9', "a number with a byte that is no digit");
          value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        Require(!event.text.empty() && value == event.number, "a number that is not its digits");
        return;
      }
      case Kind::kNil:
        Require(EqualsNoCase(event.text, "NIL"), "NIL that is not NIL");
        return;
      case Kind::kQuoted:
        return;
      case Kind::kListStart:
        ++m_depth;
        return;
      case Kind::kListEnd:
        Require(m_depth > 0, "a list that ends before it began");
        --m_depth;
        return;
      case Kind::kLiteral:
        m_inLiteral = true;
        m_literalLeft = event.number;
        return;
      case Kind::kLineEnd:
        Require(!inCode, "a line end inside a code");
        Require(m_depth == 0, "a line end inside a list");
        m_where = Where::kLineStart;
        return;
      default:
        Fail("an event that does not belong between tokens");
    }
  }

  Where m_where = Where::kLineStart;
  uint64_t m_depth = 0;
  bool m_inLiteral = false;
  uint64_t m_literalLeft = 0;
  bool m_failed = false;
};

// The events, with a literal's pieces joined, so that chunkings compare.
std::string Render(const CImapEvent& event) {
  if (event.kind == Kind::kLiteralData) return event.text;
  std::string rendered(1, static_cast<char>('A' + static_cast<int>(event.kind)));
  rendered += std::to_string(event.number);
  rendered += event.cut ? "c" : "";
  rendered += event.binary ? "b" : "";
  rendered += event.broken ? "x" : "";
  rendered += std::to_string(event.text.size()) + ":";
  return rendered + event.text;
}

// Feeds `input` in chunks of the given sizes (cycled; an empty list feeds it
// whole) and returns the events rendered, checking the bounds and their
// sequence on the way.
std::string FeedChunks(const std::string& input, const std::vector<size_t>& sizes,
                       size_t stopAt = static_cast<size_t>(-1)) {
  CImapResponseReader reader;
  CImapEvent event;
  CSequence sequence;
  std::string rendered;
  const size_t length = std::min(stopAt, input.size());
  size_t at = 0;
  size_t next = 0;
  bool progress = false;  // a cycle of sizes that are all 0 would never end
  while (at < length && !reader.Failed()) {
    size_t size = length - at;
    if (!sizes.empty()) {
      size = std::min(sizes[next % sizes.size()], length - at);
      progress = progress || size > 0;
      if (++next % sizes.size() == 0 && !progress) size = 1;
    }
    size_t chunkAt = 0;
    do {
      const size_t used = reader.Feed(input.data() + at + chunkAt, size - chunkAt);
      Require(used <= size - chunkAt, "Feed took more than it was given");
      Require(reader.HeldBytes() <= 2 * kMaxToken, "the reader holds past its bound");
      chunkAt += used;
      bool any = false;
      while (reader.Next(event)) {
        any = true;
        sequence.Take(event);
        rendered += Render(event);
      }
      Require(used > 0 || any || reader.Failed() || size == 0, "Feed took nothing, gave nothing");
    } while (chunkAt < size && !reader.Failed());
    at += size;
  }
  return rendered;
}

bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == ',';
}

// An argument written for a command reads back as the same bytes.
void CheckArgument(const std::string& bytes, bool astring) {
  imap::CImapArgument argument;
  const bool written =
      astring ? imap::WriteAstring(bytes, argument) : imap::WriteString(bytes, argument);
  Require(written == (bytes.find('\0') == std::string::npos), "only a NUL is refused");
  if (!written || bytes.size() > kMaxToken) return;
  Require(astring || argument.form != imap::CImapArgument::Form::kAtom, "a string as an atom");
  std::string line = "* X ";
  if (argument.form == imap::CImapArgument::Form::kLiteral) {
    line += "{" + std::to_string(argument.text.size()) + "}\r\n";
  }
  line += argument.text + "\r\n";
  CImapResponseReader reader;
  CImapEvent event;
  std::string read;
  size_t at = 0;
  int count = 0;
  while (at < line.size()) {
    at += reader.Feed(line.data() + at, line.size() - at);
    while (reader.Next(event)) {
      Require(event.kind != Kind::kProtocolError, "a written argument is no IMAP");
      ++count;
      // "*", X, then the argument: a token, or a literal's pieces.
      if (count >= 3 && event.kind != Kind::kLiteral && event.kind != Kind::kLiteralEnd &&
          event.kind != Kind::kLineEnd) {
        read += event.text;
      }
    }
  }
  Require(read == bytes, "a written argument reads back otherwise");
}

void CheckMailboxName(const std::string& name) {
  std::string encoded;
  if (!imap::EncodeMailboxName(name, encoded)) {
    Require(encoded.empty(), "a refused name left text behind");
    return;
  }
  for (size_t i = 0; i < encoded.size(); ++i) {
    Require(encoded[i] >= 0x20 && encoded[i] <= 0x7E, "an encoded name that is not printable");
    if (encoded[i] != '&') continue;
    size_t end = i + 1;
    while (end < encoded.size() && IsBase64Letter(encoded[end])) ++end;
    Require(end < encoded.size() && encoded[end] == '-', "a base64 run without its \"-\"");
    // n UTF-16 units take ceil(16n / 6) letters: 3, 6 or 0 more than a
    // multiple of 8.
    const size_t letters = (end - i - 1) % 8;
    Require(letters == 0 || letters == 3 || letters == 6,
            "a base64 run that is no whole number of UTF-16 units");
    i = end;
  }
  CheckArgument(encoded, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t count = data[0] & 0x0F;
  const bool repeat = (data[0] & 0x10) != 0;
  size_t at = 1;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count && at < size; ++i) {
    sizes.push_back(repeat ? data[at] * size_t{257} : data[at]);
    ++at;
  }
  std::string input(reinterpret_cast<const char*>(data + at), size - at);
  if (!repeat) {
    CheckMailboxName(input);
    CheckArgument(input, true);
    CheckArgument(input, false);
  }
  if (repeat && !input.empty()) {
    const std::string once = input;
    while (input.size() < kRepeatedLength) input += once;
  }

  const std::string whole = FeedChunks(input, {});
  if (!sizes.empty()) {
    Require(FeedChunks(input, sizes) == whole, "the chunking changed the events");
  }
  if (input.size() <= kByteByByteUpTo) {
    Require(FeedChunks(input, {1}) == whole, "byte by byte changed the events");
  }
  if (!sizes.empty()) {
    const std::string start = FeedChunks(input, sizes, sizes[0] * 7 + 1);
    Require(whole.compare(0, start.size(), start) == 0, "stopping early gave other events");
  }
  return 0;
}
