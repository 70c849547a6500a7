// Reads the server's side of an IMAP conversation from the bytes it is fed,
// in pieces of any size, and hands out what it found as a sequence of small
// events: where a response begins and what kind it is, its tokens one by
// one, a literal's size and then its bytes in pieces, and where the line
// ends. It never touches a socket and knows no command: the session
// receives, feeds, and acts on the events as they come, so that a response
// of any length passes through in bounded memory, and the framing can be
// tested byte by byte and fuzzed without a network.
//
// A response is one of
//   tag SP OK/NO/BAD... resp-text CRLF          kTagged, kStatus, resp-text
//   "*" SP OK/NO/BAD/PREAUTH/BYE resp-text CRLF  kUntagged, kStatus, resp-text
//   "*" SP tokens CRLF                          kUntagged, tokens, kLineEnd
//   "+" [SP resp-text] CRLF                     kContinuation, resp-text
// where resp-text is an optional response code, "[" atom arguments "]"
// (kCodeStart with the atom, the arguments as tokens, kCodeEnd), then free
// text up to the line end (always one kText, empty when there is none) and
// kLineEnd. Free text is anything but CR and LF: brackets, quotes and braces
// in it are text. The status word is recognised only as the first token
// of a tagged or untagged response; a tagged response must have one.
//
// Tokens: atoms, numbers (an atom of digits that fits in 64 bits), quoted
// strings (handed out without their quotes and escapes), NIL, "(" and ")"
// of lists nested to any depth, and literals: "{n}", "{n+}" or "~{n}" (a
// literal8) and CR LF, then n bytes of any value, NUL included. Tokens may
// stand next to each other without a space where a parenthesis or quote
// parts them, and runs of spaces count as one.
//
// Atoms are read as a server writes its data: "\Seen" and "\*" are atoms,
// and so is "[Gmail]/Sent" (a mailbox name is an astring, which may hold
// "]"). After an atom that is a fetch item taking a section (BODY, BINARY,
// and those with a dotted suffix, as BODY.PEEK and BINARY.SIZE), a "["
// opens the section, which runs to its "]" whatever it holds (spaces,
// parentheses, quoted field names) and is part of the atom, as is the
// "<origin>" after it: BODY[HEADER.FIELDS (FROM TO)] and BODY[]<0> are one
// atom each. Elsewhere "[" is an ordinary atom byte, so that a keyword such
// as "a[b" cannot swallow the rest of its list.
//
// A response code whose arguments do not parse (an unclosed quote or list,
// a broken literal, the line ending before "]") ends there with kCodeEnd
// marked broken, and the kText after it holds the code as sent from its
// "[", followed by the rest of the line: the response stays readable and
// the reader stays in step. A "[" that is not followed by an atom begins
// no code at all: it is part of the text.
//
// Line ends: CR LF, or a bare LF, which some servers send. A literal's
// bytes are counted, not scanned, so a CR or LF among them is data either
// way. A CR that is not followed by LF is an error.
//
// Memory is bounded whatever the server sends. The reader holds one event
// at a time and takes no more bytes until it is handed out. A token (an
// atom, a quoted string, a tag, the free text) longer than kMaxToken bytes
// is handed out cut, with its first kMaxToken bytes and marked so; the rest
// is read and dropped, and the tokens after it are read as usual. A
// literal's bytes are handed out in pieces of at most kMaxPiece bytes as
// they arrive: a literal is never held whole, and nor is a line.
//
// Bytes that cannot be IMAP end the reading with one kProtocolError event
// that says why; the reader then takes nothing more, and the caller breaks
// the connection. These are: a line that begins with neither a tag, "*" nor
// "+"; "*" or a tag not followed by a space; "+" followed by anything but a
// space or the line end; a tagged response that has no status word; a NUL
// outside a literal; a control byte where a token should begin; a ")"
// without its "(", or the line ending inside a list; a quoted string that
// meets the line end; a "{" that does not begin a well-formed literal, or
// a literal larger than 64 bits can count; and a CR not followed by LF.
// Input that merely stops is no error: the events so far are the start of
// the whole sequence, and the caller knows the connection closed.
//
// A caller drives it like this:
//
//   size_t at = 0;
//   while (at < received) {
//     at += reader.Feed(buffer + at, received - at);
//     while (reader.Next(event)) { ... act on event, stop at kProtocolError ... }
//     if (reader.Failed()) break;
//   }
#ifndef MAILQUARRY_IMAP_RESPONSE_READER_H
#define MAILQUARRY_IMAP_RESPONSE_READER_H

#include <cstddef>
#include <cstdint>
#include <string>

struct CImapEvent {
  enum class Kind {
    kTagged,         // a tagged response begins; text: the tag
    kUntagged,       // "* " begins an untagged response
    kContinuation,   // "+" begins a continuation request; resp-text follows
    kStatus,         // text: OK, NO, BAD, PREAUTH or BYE, as sent
    kCodeStart,      // "[" and the code's atom (text) begin a response code
    kCodeEnd,        // "]" ends it; `broken` when its arguments did not parse
    kText,           // the free text of a status response or continuation
    kAtom,           // text: the atom as sent
    kNumber,         // text: the digits; number: their value
    kQuoted,         // text: the string without its quotes and escapes
    kNil,            // text: NIL as sent (in any case)
    kListStart,      // "("
    kListEnd,        // ")"
    kLiteral,        // a literal begins; number: its size, announced first
    kLiteralData,    // text: the next piece of its bytes, at most kMaxPiece
    kLiteralEnd,     // all its bytes were handed out
    kLineEnd,        // the response is complete
    kProtocolError,  // text: why the bytes cannot be IMAP; nothing follows
  };

  Kind kind = Kind::kLineEnd;
  std::string text;
  uint64_t number = 0;
  bool cut = false;     // the token was longer than kMaxToken: text is its start
  bool binary = false;  // kLiteral: a literal8, "~{n}"
  bool broken = false;  // kCodeEnd: the code did not parse; the next kText holds it
};

class CImapResponseReader {
 public:
  // The most bytes of one token that are kept.
  static constexpr size_t kMaxToken = 64 * 1024;
  // The most bytes of a literal handed out in one kLiteralData.
  static constexpr size_t kMaxPiece = 64 * 1024;

  // Takes bytes of the conversation. Returns how many were used: all of
  // them, unless an event became ready first (take it with Next, then feed
  // the rest), or the reader failed (it takes nothing more). It returns 0
  // only when an event is waiting or after a failure.
  size_t Feed(const char* data, size_t length);

  // Moves the next event into `event`: a literal's piece and free text are
  // swapped in (so a caller that keeps one event keeps its buffer), a token
  // is copied. False when none is ready: feed more.
  bool Next(CImapEvent& event);

  // A protocol error was found: nothing more is taken.
  bool Failed() const { return m_state == State::kFailed; }
  // The bytes the reader holds now, for the checks that its memory stays
  // bounded: at most kMaxToken plus a code's bytes kept in case it breaks.
  size_t HeldBytes() const { return m_token.size() + m_codeBytes.size(); }

 private:
  enum class State {
    kLineStart,     // the first byte of a response
    kStar,          // after "*": a space
    kPlus,          // after "+": a space or the line end
    kTag,           // in the tag
    kTokens,        // between tokens
    kAtom,          // in an atom, or a code's atom
    kSection,       // in the "[...]" of BODY[...] and its kind, inside an atom
    kQuoted,        // in a quoted string
    kLiteralSize,   // in "{n}"
    kLiteralCr,     // after "}": CR LF or LF
    kLiteralLf,     // after "}" CR: LF
    kLiteralBytes,  // m_remaining bytes of a literal to hand out
    kAfterStatus,   // after the status word: a space or the line end
    kRespText,      // after the status word and space: "[" or text
    kAfterCode,     // after a code's "]": a space, then text
    kText,          // free text up to the line end
    kCr,            // after a CR that ends a line: LF
    kFailed,
  };

  size_t Step(const char* data, size_t length);
  size_t StepTokens(const char* data, size_t length);
  size_t StepAtom(const char* data, size_t length);
  size_t StepSection(const char* data, size_t length);
  size_t StepQuoted(const char* data, size_t length);
  size_t StepLiteralSize(char byte);
  size_t StepText(const char* data, size_t length);

  void Ready(CImapEvent::Kind kind);
  void Fail(const char* why);
  // Something in a response code did not parse (in a code), or the bytes
  // are no IMAP (elsewhere).
  void Malformed(const char* why);
  void CompleteAtom(char next);
  void StartToken();
  void KeepTokenBytes(const char* data, size_t length);
  void KeepCodeBytes(const char* data, size_t length);

  State m_state = State::kLineStart;
  bool m_ready = false;
  CImapEvent::Kind m_kind = CImapEvent::Kind::kLineEnd;
  std::string m_token;  // the ready event's text, or the token being read
  uint64_t m_number = 0;
  bool m_cut = false;
  bool m_binary = false;
  bool m_broken = false;

  bool m_tagged = false;         // this response is tagged
  bool m_first = false;          // its first token (perhaps a status word) is next
  bool m_inCode = false;         // reading a response code's atom or arguments
  bool m_codeAtom = false;       // the atom being read is the code's own
  bool m_codeStarted = false;    // kCodeStart was handed out
  bool m_textFromCode = false;   // the text begins with the broken code's bytes
  std::string m_codeBytes;       // the code as sent from its "[", for a broken one
  uint64_t m_depth = 0;          // open lists
  bool m_escape = false;         // a backslash in a quoted string
  bool m_sectionQuoted = false;  // inside a quoted string in a section
  bool m_sizeDigits = false;     // "{" was followed by a digit
  bool m_sizePlus = false;       // "{n+"
  uint64_t m_remaining = 0;      // literal bytes not handed out yet
};

#endif
