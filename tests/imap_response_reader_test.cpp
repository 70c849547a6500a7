// CImapResponseReader: each conversation is fed whole, byte by byte, split
// at every offset, and (short ones) at every pair of offsets; every chunking
// must give the same events, and those must be the expected ones. Fed only
// up to any offset, the reader must give the start of those events: input
// that stops is no error.
#include "imap/response_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Kind = CImapEvent::Kind;

// The reader's two bounds, used below to check what it holds at any time and how long an event's
// text may be.
constexpr size_t kMaxToken = CImapResponseReader::kMaxToken;
constexpr size_t kMaxPiece = CImapResponseReader::kMaxPiece;

// The events as one string, so that a sequence and its start compare as
// strings: "tag(A1) status(OK) text(done) eol ". A literal is "lit(n){",
// its bytes as they were handed out, and "} ".
std::string Render(const CImapEvent& event) {
  // Literal data renders as its raw bytes without separators, so pieces split at different places
  // still join into the same string. A number whose raw text differs from its decimal value shows
  // both: "007" renders as "num(7,007) ". ERROR has no trailing space because nothing may follow
  // it.
  switch (event.kind) {
    case Kind::kTagged:
      return "tag(" + event.text + ") ";
    case Kind::kUntagged:
      return "* ";
    case Kind::kContinuation:
      return "+ ";
    case Kind::kStatus:
      return "status(" + event.text + ") ";
    case Kind::kCodeStart:
      return "code(" + event.text + ") ";
    case Kind::kCodeEnd:
      return event.broken ? "broken-code " : "end-code ";
    case Kind::kText:
      return "text(" + event.text + ") ";
    case Kind::kAtom:
      return "atom(" + event.text + ") ";
    case Kind::kNumber: {
      const std::string value = std::to_string(event.number);
      return "num(" + value + (event.text == value ? "" : "," + event.text) + ") ";
    }
    case Kind::kQuoted:
      return "str(" + event.text + ") ";
    case Kind::kNil:
      return "nil ";
    case Kind::kListStart:
      return "( ";
    case Kind::kListEnd:
      return ") ";
    case Kind::kLiteral:
      return (event.binary ? "lit8(" : "lit(") + std::to_string(event.number) + "){";
    case Kind::kLiteralData:
      return event.text;
    case Kind::kLiteralEnd:
      return "} ";
    case Kind::kLineEnd:
      return "eol ";
    case Kind::kProtocolError:
      return "ERROR";
  }
  // Reached only for a kind the switch does not list; "?" then shows up as a mismatch in the
  // rendered string.
  return "?";
}

// Feeds `input` cut at the given offsets (ascending), takes every event
// after each Feed, and renders them. Checks on the way what holds for any
// input: Feed stops early only for a waiting event or a failure, the
// reader holds no more than its bounds, each token and piece is within
// its bound, and nothing comes after a protocol error.
std::string Events(const std::string& input, const std::vector<size_t>& cuts) {
  // One reader per call, so every chunking of the same input starts from a fresh state and the
  // results can be compared as strings.
  CImapResponseReader reader;
  CImapEvent event;
  std::string rendered;
  bool failed = false;
  size_t from = 0;
  // The input's end is added as the last cut. For example, "A1 OK\r\n" with cuts {2} is fed as
  // "A1", then as " OK\r\n".
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (const size_t end : ends) {
    size_t at = from;
    // Feed may take fewer bytes than offered, so the same slice is offered again from where it
    // stopped. Once the reader has failed, the rest of the input is skipped.
    while (at < end && !reader.Failed()) {
      const size_t used = reader.Feed(input.data() + at, end - at);
      EXPECT_LE(used, end - at);
      // Checked after every Feed, not only at the end, so a reader that buffers a whole line and
      // shrinks again would still fail.
      EXPECT_LE(reader.HeldBytes(), kMaxToken + kMaxToken);
      at += used;
      bool any = false;
      // Events are taken after each Feed, so the test also sees whether events come out before the
      // rest of the input arrives.
      while (reader.Next(event)) {
        any = true;
        EXPECT_FALSE(failed) << "an event after the protocol error";
        // Either a cut token or a literal piece may be the longest event text, so the larger of
        // the two bounds applies.
        EXPECT_LE(event.text.size(), std::max(kMaxToken, kMaxPiece));
        failed = failed || event.kind == Kind::kProtocolError;
        rendered += Render(event);
      }
      // If a Feed takes no bytes and yields no events without failing, the loop would spin
      // forever, so this is reported and the function stops.
      if (used == 0 && !any && !reader.Failed()) {
        ADD_FAILURE() << "Feed took nothing and gave nothing";
        return rendered;
      }
    }
    // Advances even after a failure, so later cuts are skipped rather than fed to a failed reader.
    from = end;
  }
  // The ERROR event must appear exactly when Failed() reports true, neither one without the other.
  EXPECT_EQ(failed, reader.Failed());
  return rendered;
}

// A synchronizing literal: Literal("UTF-8") gives "{5}\r\nUTF-8".
std::string Literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// N counts the terminating NUL, so N - 1 keeps exactly the written bytes, embedded NULs included.
// Building the string from a const char* would stop at the first NUL. For example, Raw("a\0b") has
// N = 4 and gives 3 bytes.
template <size_t N>
std::string Raw(const char (&bytes)[N]) {
  return std::string(bytes, N - 1);
}

// name labels the trace, input is fed to the reader, and expected is the rendering that Render
// produces for the whole sequence of events.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// 8000 bytes of message with what a reader could mistake for IMAP: CR LF,
// a bare LF, parentheses, quotes, braces, a tagged line, NUL bytes.
std::string MessageBytes() {
  // The header already holds parentheses, quotes and a brace, which outside a literal would open a
  // list, a string and a literal.
  std::string message = "Subject: (a) \"b\" {5}\r\n\r\n";
  // Raw keeps the NUL inside the line, and "x\n" adds a bare LF after the CR LF.
  const std::string line = Raw("A1 OK ) ] \0 * BYE\r\n") + "x\n";
  while (message.size() < 8000) message += line;
  // The repeated line overshoots 8000 bytes, so the last copy is cut mid-line. The literal's size
  // is then exactly 8000.
  message.resize(8000);
  return message;
}

std::vector<Case> Cases() {
  const std::string message = MessageBytes();
  const std::string header = "Subject: hi\r\nFrom: a@example.test\r\n\r\n";
  // For codes that do not parse, the text event repeats the line from "[" onward, and the events
  // the code had already produced stand before "broken-code".
  return {
      // Status responses and their codes.
      {"greeting with a capability code",
       "* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] Dovecot ready.\r\n",
       "* status(OK) code(CAPABILITY) atom(IMAP4rev1) atom(LITERAL+) atom(AUTH=PLAIN) end-code "
       "text(Dovecot ready.) eol "},
      {"codes with numbers, flags and sequence sets",
       "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n* OK [UIDNEXT 4392] Predicted\r\n"
       "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n"
       "A3 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n",
       "* status(OK) code(UIDVALIDITY) num(3857529045) end-code text(UIDs valid) eol "
       "* status(OK) code(UIDNEXT) num(4392) end-code text(Predicted) eol "
       "* status(OK) code(PERMANENTFLAGS) ( atom(\\Deleted) atom(\\Seen) atom(\\*) ) end-code "
       "text(Limited) eol "
       "tag(A3) status(OK) code(COPYUID) num(38505) atom(304,319:320) atom(3956:3958) end-code "
       "text(Done) eol "},
      {"a code alone, without text or without the space after it",
       "* NO [ALERT]\r\n* OK [ALERT]no space\r\n"
       "* OK [REFERRAL imap://user;AUTH=*@SERVER2/]\r\n",
       "* status(NO) code(ALERT) end-code text() eol * status(OK) code(ALERT) end-code "
       "text(no space) eol * status(OK) code(REFERRAL) atom(imap://user;AUTH=*@SERVER2/) "
       "end-code text() eol "},
      {"tagged NO whose text holds brackets, quotes and braces",
       "A9 NO [TRYCREATE] No such mailbox [Archive] \"x {3}\r\n",
       "tag(A9) status(NO) code(TRYCREATE) end-code text(No such mailbox [Archive] \"x {3}) eol "},
      {"status words in any case, with no text, with LF line ends",
       "A1 OK\r\nA2 ok done\n* bye server going down\r\n* PREAUTH [x] \r\n",
       "tag(A1) status(OK) text() eol tag(A2) status(ok) text(done) eol * status(bye) "
       "text(server going down) eol * status(PREAUTH) code(x) end-code text() eol "},
      {"a code's argument as a literal",
       "* NO [BADCHARSET (" + Literal("UTF-8") + " \"x\")] Choose\r\n",
       "* status(NO) code(BADCHARSET) ( lit(5){UTF-8} str(x) ) end-code text(Choose) eol "},

      // Codes that do not parse: the text holds them, and the next response
      // is read as usual.
      {"code with an unclosed quote", "* OK [BADCHARSET (\"UTF-8\" \"x] no end\r\nA1 OK done\r\n",
       "* status(OK) code(BADCHARSET) ( str(UTF-8) broken-code "
       "text([BADCHARSET (\"UTF-8\" \"x] no end) eol tag(A1) status(OK) text(done) eol "},
      {"code with a stray parenthesis, an empty code, a code the line ends in",
       "A2 NO [UNKNOWN-CTE)] bad\r\n* OK [] empty\r\n* OK [ALERT\r\n"
       "* OK [X (a] b\r\n* OK [X {y}] z\r\n",
       "tag(A2) status(NO) code(UNKNOWN-CTE) broken-code text([UNKNOWN-CTE)] bad) eol "
       "* status(OK) text([] empty) eol * status(OK) code(ALERT) broken-code text([ALERT) eol "
       "* status(OK) code(X) ( atom(a) broken-code text([X (a] b) eol "
       "* status(OK) code(X) broken-code text([X {y}] z) eol "},

      // Continuation requests.
      {"continuation with base64, alone, with an empty text, with a code",
       "+ YGgGCSqGSIb3EgECAgIBAAD/////6jcyG4GE3KkTzmeTxWQ=\r\n+\r\n+ \r\n+ [ALERT] go on\r\n",
       "+ text(YGgGCSqGSIb3EgECAgIBAAD/////6jcyG4GE3KkTzmeTxWQ=) eol + text() eol + text() eol "
       "+ code(ALERT) end-code text(go on) eol "},

      // Data responses.
      {"partial fetch answer with a literal of 8000 bytes",
       "* 12 FETCH (UID 4711 RFC822.SIZE 44 BODY[]<0> " + Literal(message) + ")\r\n",
       "* num(12) atom(FETCH) ( atom(UID) num(4711) atom(RFC822.SIZE) num(44) atom(BODY[]<0>) "
       "lit(8000){" +
           message + "} ) eol "},
      {"header fetch, then flags in the same response",
       "* 2 FETCH (BODY[HEADER] " + Literal(header) + " FLAGS (\\Seen $Forwarded))\r\n",
       "* num(2) atom(FETCH) ( atom(BODY[HEADER]) lit(" + std::to_string(header.size()) + "){" +
           header + "} atom(FLAGS) ( atom(\\Seen) atom($Forwarded) ) ) eol "},
      {"sections with spaces, quotes and origins; literal8; binary size",
       "* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT \"X]Y\")] {0}\r\n BINARY[1.2]<10> ~{3}\r\n" +
           Raw("a\0b") + " BINARY.SIZE[1] 3 body[TEXT] NIL)\r\n",
       "* num(1) atom(FETCH) ( atom(BODY[HEADER.FIELDS (SUBJECT \"X]Y\")]) lit(0){} "
       "atom(BINARY[1.2]<10>) lit8(3){" +
           Raw("a\0b") + "} atom(BINARY.SIZE[1]) num(3) atom(body[TEXT]) nil ) eol "},
      {"strings in every form where a string may stand",
       "* 5 FETCH (ENVELOPE (\"Mon, 7 Feb 1994\" \"a \\\"b\\\" \\\\ c\" NIL \"\" " +
           Literal("lit\r\n") + " ((nil NIL \"x\" {1+}\r\ny)) NIL))\r\n",
       "* num(5) atom(FETCH) ( atom(ENVELOPE) ( str(Mon, 7 Feb 1994) str(a \"b\" \\ c) nil str() "
       "lit(5){lit\r\n} ( ( nil nil str(x) lit(1){y} ) ) nil ) ) eol "},
      {"nested lists next to each other",
       "* 1 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" "
       "1152 23)(\"TEXT\" \"PLAIN\" NIL NIL NIL \"BASE64\" 4554 73) \"MIXED\"))\r\n",
       "* num(1) atom(FETCH) ( atom(BODYSTRUCTURE) ( ( str(TEXT) str(PLAIN) ( str(CHARSET) "
       "str(US-ASCII) ) nil nil str(7BIT) num(1152) num(23) ) ( str(TEXT) str(PLAIN) nil nil nil "
       "str(BASE64) num(4554) num(73) ) str(MIXED) ) ) eol "},
      {"unsolicited responses between responses and after a literal",
       "* 12 FETCH (BODY[] " + Literal("hello") +
           ")\r\n* 3 EXPUNGE\r\n* 7 FETCH (FLAGS (\\Seen))\r\n* BYE Autologout\r\nA4 OK done\r\n",
       "* num(12) atom(FETCH) ( atom(BODY[]) lit(5){hello} ) eol * num(3) atom(EXPUNGE) eol "
       "* num(7) atom(FETCH) ( atom(FLAGS) ( atom(\\Seen) ) ) eol * status(BYE) text(Autologout) "
       "eol tag(A4) status(OK) text(done) eol "},
      {"mailbox names and keywords with brackets",
       "* LIST (\\HasNoChildren) \"/\" [Gmail]/Drafts\r\n* LIST () \".\" \"Sent Items\"\r\n"
       "* LIST (\\Noselect) NIL " +
           Literal("Inbox") + "\r\n* FLAGS (\\Answered a[b $Forwarded)\r\n",
       "* atom(LIST) ( atom(\\HasNoChildren) ) str(/) atom([Gmail]/Drafts) eol * atom(LIST) ( ) "
       "str(.) str(Sent Items) eol * atom(LIST) ( atom(\\Noselect) ) nil lit(5){Inbox} eol "
       "* atom(FLAGS) ( atom(\\Answered) atom(a[b) atom($Forwarded) ) eol "},
      {"numbers up to 64 bits, and atoms that look like them",
       "* SEARCH 18446744073709551615 18446744073709551616 007 12abc\r\n* SEARCH\r\n",
       "* atom(SEARCH) num(18446744073709551615) atom(18446744073709551616) num(7,007) "
       "atom(12abc) eol * atom(SEARCH) eol "},
      {"runs of spaces, and tokens without spaces next to parentheses",
       "*  3   EXISTS\r\n* 1 FETCH (FLAGS(\\Seen)UID 5 X\"q\")\r\n",
       "* num(3) atom(EXISTS) eol * num(1) atom(FETCH) ( atom(FLAGS) ( atom(\\Seen) ) atom(UID) "
       "num(5) atom(X) str(q) ) eol "},
      {"bare LF line ends; a literal's bytes are counted, not scanned",
       "* 1 EXISTS\n* 2 FETCH (BODY[] {4}\nab\r\n)\nA1 OK done\n",
       "* num(1) atom(EXISTS) eol * num(2) atom(FETCH) ( atom(BODY[]) lit(4){ab\r\n} ) eol "
       "tag(A1) status(OK) text(done) eol "},

      // Bytes that are no IMAP.
      {"another protocol's greeting", "HTTP/1.1 400 Bad Request\r\n", "tag(HTTP/1.1) ERROR"},
      {"a POP3 greeting", "+OK POP3 ready\r\n", "+ ERROR"},
      {"an SMTP greeting", "220 mail.example.test ESMTP\r\n", "tag(220) ERROR"},
      {"TLS bytes on a plain connection", Raw("\x16\x03\x01\x02\x00\x01"), "ERROR"},
      {"an empty line", "* 1 EXISTS\r\n\r\n", "* num(1) atom(EXISTS) eol ERROR"},
      {"\"*\" without its space", "*OK\r\n", "ERROR"},
      {"a tag without its space", "A1\r\n", "ERROR"},
      {"a tagged response without a status", "A1 FETCH\r\n", "tag(A1) ERROR"},
      {"a tagged response with a quoted status", "A1 \"OK\" x\r\n", "tag(A1) ERROR"},
      {"a tagged response with nothing", "A1 \r\n", "tag(A1) ERROR"},
      {"the line ends inside a list", "* 1 FETCH (UID 5\r\n",
       "* num(1) atom(FETCH) ( atom(UID) num(5) ERROR"},
      {"a parenthesis without its opening", "* 1 FETCH UID 5)\r\n",
       "* num(1) atom(FETCH) atom(UID) num(5) ERROR"},
      {"a brace that begins no literal", "* 1 FETCH (BODY[] {abc}\r\n",
       "* num(1) atom(FETCH) ( atom(BODY[]) ERROR"},
      {"a literal's size without its line end", "* 1 FETCH (BODY[] {5}x\r\n",
       "* num(1) atom(FETCH) ( atom(BODY[]) ERROR"},
      {"a literal larger than 64 bits", "* 1 FETCH (BODY[] {18446744073709551616}\r\n",
       "* num(1) atom(FETCH) ( atom(BODY[]) ERROR"},
      {"a quoted string that meets the line end", "* 1 FETCH (X \"ab\r\n)\r\n",
       "* num(1) atom(FETCH) ( atom(X) ERROR"},
      {"a NUL in the text", Raw("* OK hel\0lo\r\n"), "* status(OK) ERROR"},
      {"a NUL between tokens", Raw("* 1 \0EXISTS\r\n"), "* num(1) ERROR"},
      {"a CR alone", "* OK hi\rX\r\n", "* status(OK) text(hi) ERROR"},
      {"a control byte where a token should begin", "* 1 FETCH (\x01)\r\n",
       "* num(1) atom(FETCH) ( ERROR"},
      {"a section the line ends in", "* 1 FETCH (BODY[HEADER\r\n",
       "* num(1) atom(FETCH) ( atom(BODY[HEADER) ERROR"},
  };
}

TEST(ImapResponseReader, EveryChunkingGivesTheExpectedEvents) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string& input = c.input;
    // The whole input is checked first, with ASSERT, so a plain parsing fault is reported once
    // rather than once for each chunking.
    ASSERT_EQ(Events(input, {}), c.expected);
    // Cuts at every offset from 1 up: each Feed is offered a single byte.
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < input.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(Events(input, everyByte), c.expected) << "byte by byte";
    for (size_t i = 1; i < input.size(); ++i) {
      // Input that stops at offset i must render as a prefix of the expected events. It must not
      // render as ERROR, because running out of input is no error.
      ASSERT_EQ(Events(input, {i}), c.expected) << "split at " << i;
      const std::string start = Events(input.substr(0, i), {});
      ASSERT_EQ(c.expected.compare(0, start.size(), start), 0)
          << "stopped at " << i << ": " << start;
    }
    // Each run costs time in proportion to the input's length and the number of pairs grows with
    // its square. The 8000-byte literal case would need about 32 million pair runs, while 160
    // bytes needs under 13,000.
    if (input.size() > 160) continue;
    for (size_t i = 1; i < input.size(); ++i) {
      // j starts above i, so the two cuts are always ascending and never equal, as Events
      // requires.
      for (size_t j = i + 1; j < input.size(); ++j) {
        ASSERT_EQ(Events(input, {i, j}), c.expected) << "split at " << i << " and " << j;
      }
    }
  }
}

// Takes every event that is ready, checking what the reader holds.
template <typename Handle>
void Drain(CImapResponseReader& reader, const char* data, size_t length, size_t held,
           Handle handle) {
  // Unlike Events, this helper feeds one buffer and checks against a caller's bound, so a test can
  // set a tighter limit, such as the 16 bytes used for numbers.
  CImapEvent event;
  size_t at = 0;
  while (at < length) {
    // Feed may take only part of the buffer, so the rest is fed again until all of it is taken.
    at += reader.Feed(data + at, length - at);
    ASSERT_LE(reader.HeldBytes(), held);
    while (reader.Next(event)) handle(event);
    // event still holds the last event taken, so a failure shows that event's text.
    ASSERT_FALSE(reader.Failed()) << event.text;
  }
  while (reader.Next(event)) handle(event);
}

// 200 MB of literal, fed a megabyte at a time, pass in pieces of at most
// kMaxPiece bytes: the reader never holds more than one piece.
TEST(ImapResponseReader, HugeLiteralPassesInPieces) {
  // 200 MiB is 209715200 bytes, the size that the expected "lit(...){" below names.
  constexpr uint64_t kSize = 200ull * 1024 * 1024;
  constexpr size_t kChunk = 1024 * 1024;
  CImapResponseReader reader;
  std::vector<std::string> seen;
  uint64_t announced = 0;
  uint64_t received = 0;
  bool wrongByte = false;
  // Non-data events are rendered into seen. Data bytes are only counted and compared with the
  // pattern, so 200 MB is never stored.
  auto handle = [&](const CImapEvent& event) {
    if (event.kind == Kind::kLiteral) announced = event.number;
    if (event.kind != Kind::kLiteralData) {
      seen.push_back(Render(event));
      return;
    }
    EXPECT_LE(event.text.size(), kMaxPiece);
    for (const char c : event.text) {
      // Each byte must equal its offset in the literal modulo 251. Because 251 does not divide the
      // chunk size of 1048576, the pattern shifts from one chunk to the next, and a dropped,
      // repeated or reordered piece breaks the match.
      wrongByte = wrongByte || c != static_cast<char>(received % 251);
      ++received;
    }
  };
  const std::string head = "* 9 FETCH (BODY[] {" + std::to_string(kSize) + "}\r\n";
  // The head carries no data, but the bound of one piece still applies, so the literal's size line
  // is not kept in the buffer.
  Drain(reader, head.data(), head.size(), kMaxPiece, handle);
  EXPECT_EQ(announced, kSize);
  std::string chunk(kChunk, '\0');
  for (uint64_t sent = 0; sent < kSize; sent += kChunk) {
    // The pattern uses the absolute offset (sent + i), matching received % 251 in the handler.
    for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>((sent + i) % 251);
    Drain(reader, chunk.data(), chunk.size(), kMaxPiece, handle);
  }
  const std::string tail = ")\r\n";
  Drain(reader, tail.data(), tail.size(), kMaxPiece, handle);
  EXPECT_EQ(received, kSize);
  EXPECT_FALSE(wrongByte);
  // seen holds no data pieces, so "lit(209715200){" is followed directly by "} ".
  const std::vector<std::string> expected = {
      "* ", "num(9) ", "atom(FETCH) ", "( ", "atom(BODY[]) ", "lit(209715200){",
      "} ", ") ",      "eol "};
  EXPECT_EQ(seen, expected);
}

// A SEARCH answer of 100,000 UIDs (about 1.1 MB on one line) streams: the
// numbers come out while the line is still arriving, and the reader holds
// no more than a number's digits.
TEST(ImapResponseReader, LongLineStreamsTokenByToken) {
  constexpr size_t kCount = 100000;
  std::string line = "* SEARCH";
  // Each number has 10 digits: the largest is 1000000000 + 99999 × 7 = 1000699993. With its space
  // that is 11 bytes, about 1.1 MB for the line.
  for (size_t i = 0; i < kCount; ++i) line += " " + std::to_string(1000000000ull + i * 7);
  line += "\r\n";
  constexpr size_t kChunk = 64 * 1024;
  CImapResponseReader reader;
  size_t numbers = 0;
  bool inOrder = true;
  bool lineEnd = false;
  for (size_t at = 0; at < line.size(); at += kChunk) {
    const size_t length = std::min(kChunk, line.size() - at);
    // A held bound of 16 leaves room for one 10-digit number and no more, so a reader that keeps
    // the line would fail here.
    Drain(reader, line.data() + at, length, 16, [&](const CImapEvent& event) {
      lineEnd = lineEnd || event.kind == Kind::kLineEnd;
      if (event.kind != Kind::kNumber) return;
      // The count of numbers seen so far gives the value the next number must have, so a number
      // lost or read twice shows.
      inOrder = inOrder && event.number == 1000000000ull + numbers * 7;
      ++numbers;
    });
    if (at == 0) {
      // A 64 KiB chunk holds about 65536 / 11 ≈ 5957 numbers, so more than 5000 means they were
      // handed out before the line ended.
      EXPECT_GT(numbers, 5000u) << "the first chunk's numbers came out at once";
    }
  }
  EXPECT_EQ(numbers, kCount);
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(lineEnd);
}

// Tokens longer than kMaxToken are handed out cut and marked; the reader
// stays in step and reads what follows as usual.
TEST(ImapResponseReader, LongTokensAreCut) {
  // atom and quoted exceed the bound by 5000 bytes. text exceeds it by one byte, the smallest
  // overrun.
  const std::string atom(kMaxToken + 5000, 'a');
  const std::string quoted(kMaxToken + 5000, 'q');
  const std::string text(kMaxToken + 1, 't');
  const std::string input = "* X " + atom + " \"" + quoted + "\" " + atom.substr(0, kMaxToken) +
                            " 1\r\n* BAD " + text + "\r\nA1 OK [ALERT " + atom + "] y\r\n";
  // Byte-by-byte, mid-sized and whole feeding must all cut the tokens at the same place.
  for (const size_t chunk : {size_t{1}, size_t{4096}, input.size()}) {
    SCOPED_TRACE(chunk);
    CImapResponseReader reader;
    std::vector<CImapEvent> events;
    for (size_t at = 0; at < input.size(); at += chunk) {
      Drain(reader, input.data() + at, std::min(chunk, input.size() - at), kMaxToken + kMaxToken,
            [&](const CImapEvent& event) { events.push_back(event); });
    }
    // Lines one to three give events 0 to 6, 7 to 10 and 11 to 17. For example, 2 and 3 are the
    // cut atom and the cut quoted string, and 14 is the cut atom inside the ALERT code.
    ASSERT_EQ(events.size(), 18u);
    const auto check = [&](size_t i, Kind kind, const std::string& text, bool cut) {
      EXPECT_EQ(events[i].kind, kind) << i;
      EXPECT_EQ(events[i].text, text) << i;
      EXPECT_EQ(events[i].cut, cut) << i;
    };
    check(2, Kind::kAtom, atom.substr(0, kMaxToken), true);
    check(3, Kind::kQuoted, quoted.substr(0, kMaxToken), true);
    // A token exactly kMaxToken long is handed out whole and is not marked cut.
    check(4, Kind::kAtom, atom.substr(0, kMaxToken), false);  // exactly the bound
    check(5, Kind::kNumber, "1", false);
    check(9, Kind::kText, text.substr(0, kMaxToken), true);
    check(13, Kind::kCodeStart, "ALERT", false);
    check(14, Kind::kAtom, atom.substr(0, kMaxToken), true);
    check(16, Kind::kText, "y", false);
  }
}

// A broken code longer than a token: the text that shows it is cut.
TEST(ImapResponseReader, LongBrokenCodeIsCutInItsText) {
  // The atom is exactly the bound, so it is not cut itself. The list it is followed by is never
  // closed, which breaks the code.
  const std::string atom(kMaxToken, 'a');
  const std::string input = "* OK [X " + atom + " (\r\n";
  CImapResponseReader reader;
  std::vector<CImapEvent> events;
  Drain(reader, input.data(), input.size(), kMaxToken + kMaxToken,
        [&](const CImapEvent& event) { events.push_back(event); });
  // The events are *, status, code(X), the atom, "(", broken-code, the text and eol.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_TRUE(events[5].broken);
  EXPECT_EQ(events[6].kind, Kind::kText);
  EXPECT_TRUE(events[6].cut);
  // The text repeats the line from "[", which is longer than the bound, and keeps its first
  // kMaxToken bytes.
  EXPECT_EQ(events[6].text, ("[X " + atom).substr(0, kMaxToken));
}

// Bytes drawn from what IMAP gives meaning to, in random order: whatever
// comes, the reader does not crash, stays within its bounds, and gives the
// same events however the bytes are cut.
TEST(ImapResponseReader, RandomBytesGiveTheSameEventsHoweverCut) {
  // CR and LF appear twice in the alphabet, so line ends are drawn more often than other bytes.
  // NUL, 0x01 and 0xff add bytes that IMAP allows nowhere outside literals.
  const std::string alphabet = Raw("* +A1OKNOBYE[]()\"\\{}~0123456789 \r\n\r\n\0\x01\xff<>.");
  uint32_t seed = 12345;
  // A linear congruential step with a fixed seed, so every run tests the same 3000 inputs. The
  // shift drops the low bits, which in such a generator repeat with short periods.
  const auto random = [&seed](uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    // Most inputs begin as a response would, so that the reader gets past
    // the first byte.
    const char* starts[] = {"* ", "A1 OK [", "+ ", "* 1 FETCH (", ""};
    // The empty start makes some inputs begin with a random byte, which tests the reader's
    // first-byte checks.
    input += starts[random(5)];
    // The random tail is 0 to 119 bytes long, so inputs stay short enough to feed byte by byte
    // 3000 times.
    const size_t length = random(120);
    for (size_t i = 0; i < length; ++i) {
      input += alphabet[random(static_cast<uint32_t>(alphabet.size()))];
    }
    // There is no expected rendering here. The reference is the whole-input run, and Events checks
    // the bounds and the nothing-after-error rule on every run.
    const std::string whole = Events(input, {});
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < input.size(); ++i) everyByte.push_back(i);
    ASSERT_EQ(Events(input, everyByte), whole) << input;
    // One random cut, at 0 for empty input. A cut at 0 makes the first slice empty, which Events
    // skips.
    const size_t cut = input.empty() ? 0 : random(static_cast<uint32_t>(input.size()));
    ASSERT_EQ(Events(input, {cut}), whole) << input;
  }
}

}  // namespace
