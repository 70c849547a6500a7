// Reads one POP3 answer from the bytes it is fed, in chunks of any size, and
// says what it found. It never touches a socket: the session receives and
// feeds, so the framing can be tested byte by byte and fuzzed.
//
// A single-line answer is complete at the first CR LF. A multi-line answer
// has a status line and, when that is positive, a body that ends with a line
// holding only a dot. The body comes back as the message stored: without the
// CR LF before the dot line, with a stuffed leading dot removed ("..x" at the
// start of a line is ".x"). NUL bytes are dropped wherever they stand; every
// other byte is kept. Only the first `bodyLimit` bytes of the body are kept,
// the rest is counted and dropped, so memory does not grow with the message.
//
// A reader made with Pieces() keeps nothing for good: the body is handed out
// through TakePiece as it arrives, in pieces of `pieceSize` bytes and a last
// one of at most that, which together are exactly the body a whole read
// gives. It holds at most one piece, the two bytes that may turn out to be
// the CR LF before the dot line, and what one Feed brought.
//
// A reader of pieces made with Zeros::kKeep hands the body out as bytes
// (TakePiece into a std::string) as soon as they are sure, in pieces of at
// most `pieceSize` bytes, NUL bytes included: a NUL is then an
// ordinary byte of its line, so a line that begins with one is no dot line
// and has no stuffed dot, as RFC 1939 has it. The status line still drops
// them.
//
// A reader of pieces made with LastLineBreak::kKeep hands out the message's
// lines each with its own line break, the last one's CR LF included: the
// body is then the message as the server sent its lines, and the dot line
// alone ends it (an empty body has no line, so no line break). Every byte it
// takes is then sure at once: none is held back.
#ifndef MAILQUARRY_POP3_REPLY_READER_H
#define MAILQUARRY_POP3_REPLY_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/text.h"

class CReplyReader {
 public:
  enum class Kind { kSingleLine, kMultiLine };
  enum class State {
    kNeedMore,  // the answer is not complete yet
    kDone,      // complete; see Positive(), StatusLine() and Body()
    kFailed     // the status line grew past kMaxStatusLine without CR LF
  };

  // The longest status line accepted, CR LF included.
  static constexpr size_t kMaxStatusLine = 64 * 1024;
  static constexpr size_t kKeepWholeBody = static_cast<size_t>(-1);

  enum class Zeros { kDrop, kKeep };
  // The CR LF before the dot line: dropped (the message as stored), or kept
  // as the end of the message's last line.
  enum class LastLineBreak { kDrop, kKeep };

  CReplyReader(Kind kind, size_t bodyLimit);
  // A multi-line reader that hands its body out in pieces (pieceSize >= 1).
  static CReplyReader Pieces(size_t pieceSize, Zeros zeros = Zeros::kDrop,
                             LastLineBreak lastLineBreak = LastLineBreak::kDrop);

  // Takes bytes of the answer. Returns how many were used: all of them,
  // unless the answer was completed (or failed) before the end of `data`;
  // what follows belongs to no answer that was asked for.
  size_t Feed(const char* data, size_t length);

  State GetState() const { return m_state; }
  // True when the status line contains "+OK" and does not begin with
  // "-ERR"; valid once it is complete.
  bool Positive() const { return m_positive; }
  bool StatusComplete() const { return m_phase != Phase::kStatus; }
  // The status line with its CR LF.
  const CText& StatusLine() const { return m_status; }
  // Moves it out, for a reader that is done with it: no copy.
  void TakeStatusLine(CText& into) { std::swap(into, m_status); }
  // The kept part of the body (complete once the state is kDone); for a
  // reader of pieces, what it holds that was not taken yet.
  const CText& Body() const { return m_body; }
  // The length of the whole body, kept or not.
  uint64_t BodyLength() const { return m_bodyLength; }

  // Pieces only: moves the next piece of the body into `piece` when one is
  // sure, and says whether it is the body's last (an empty body is one
  // empty last piece). False when no piece is ready: feed more, or, once the
  // last piece was taken or the answer is not a positive multi-line one,
  // there is none to come.
  bool TakePiece(CText& piece, bool& last);
  // The same for a reader that keeps NUL bytes.
  bool TakePiece(std::string& piece, bool& last);
  bool KeepsZeros() const { return m_keepZeros; }
  // The most bytes worth feeding at once: for a reader of pieces, about a
  // piece, so that what it holds stays near a piece in size however much
  // has arrived; any number for the others.
  size_t MostToFeed() const { return m_pieceSize != 0 ? m_pieceSize : static_cast<size_t>(-1); }

 private:
  enum class Phase { kStatus, kBody, kEnd };
  // Where the body scan stands relative to line starts and the dot line.
  enum class Line { kMiddle, kCr, kStart, kDot, kDotCr };

  size_t FeedStatus(const char* data, size_t length);
  size_t FeedBody(const char* data, size_t length);
  void FinishStatus();
  void Emit(const char* data, size_t length);
  void Finish();
  // Whether a piece of `pending` held bytes may be taken, and its size.
  bool PieceReady(size_t pending, bool& last, size_t& size);

  Kind m_kind;
  size_t m_bodyLimit;
  size_t m_pieceSize = 0;  // 0: the body is kept, not handed out
  bool m_keepZeros = false;  // then the body is held in m_bytes
  bool m_keepLastLineBreak = false;
  bool m_lastTaken = false;
  State m_state = State::kNeedMore;
  Phase m_phase = Phase::kStatus;
  Line m_line = Line::kStart;
  bool m_positive = false;
  bool m_statusCr = false;
  CText m_status;
  CText m_body;
  std::string m_bytes;
  uint64_t m_bodyLength = 0;
};

#endif
