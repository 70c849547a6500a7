#include "pop3/reply_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

CReplyReader::CReplyReader(Kind kind, size_t bodyLimit) : m_kind(kind), m_bodyLimit(bodyLimit) {}

CReplyReader CReplyReader::Pieces(size_t pieceSize, Zeros zeros, LastLineBreak lastLineBreak) {
  CReplyReader reader(Kind::kMultiLine, kKeepWholeBody);
  reader.m_pieceSize = pieceSize > 0 ? pieceSize : 1;
  reader.m_keepZeros = zeros == Zeros::kKeep;
  reader.m_keepLastLineBreak = lastLineBreak == LastLineBreak::kKeep;
  return reader;
}

bool CReplyReader::PieceReady(size_t pending, bool& last, size_t& size) {
  if (m_pieceSize == 0 || m_lastTaken || !m_positive) return false;
  // The last two bytes held may be the CR LF before the dot line, unless
  // that is kept.
  const size_t unsure = m_keepLastLineBreak ? 0 : 2;
  if (m_state == State::kDone) {
    last = pending <= m_pieceSize;
    size = last ? pending : m_pieceSize;
  } else if (m_state == State::kNeedMore && m_phase == Phase::kBody &&
             pending >= (m_keepZeros ? 1 : m_pieceSize + 1) + unsure) {
    // One more byte after the piece means the piece is not the body's
    // last. Bytes go out as soon as they are sure; text in full pieces.
    last = false;
    size = std::min(pending - unsure, m_pieceSize);
  } else {
    return false;
  }
  m_lastTaken = last;
  return true;
}

// The held bytes become the piece and what follows it is held again, in the
// caller's former piece: no piece is copied, and both buffers keep their
// room for the next one.
bool CReplyReader::TakePiece(CText& piece, bool& last) {
  const size_t pending = m_body.Length();
  size_t size = 0;
  if (m_keepZeros || !PieceReady(pending, last, size)) return false;
  std::swap(piece, m_body);
  m_body.Assign(piece.Data() + size, pending - size);
  piece.Truncate(size);
  return true;
}

bool CReplyReader::TakePiece(std::string& piece, bool& last) {
  const size_t pending = m_bytes.size();
  size_t size = 0;
  if (!m_keepZeros || !PieceReady(pending, last, size)) return false;
  std::swap(piece, m_bytes);
  m_bytes.assign(piece, size, pending - size);
  piece.resize(size);
  return true;
}

size_t CReplyReader::Feed(const char* data, size_t length) {
  size_t used = 0;
  while (used < length && m_state == State::kNeedMore) {
    if (m_phase == Phase::kStatus) {
      used += FeedStatus(data + used, length - used);
    } else {
      used += FeedBody(data + used, length - used);
    }
  }
  return used;
}

size_t CReplyReader::FeedStatus(const char* data, size_t length) {
  size_t i = 0;
  while (i < length) {
    // A run of bytes up to the next LF (which may end the line), NUL or
    // the bound, in one step.
    size_t end = i;
    const size_t room = kMaxStatusLine - m_status.Length();
    const size_t most = length - i < room ? length : i + room;
    while (end < most && data[end] != '\n' && data[end] != '\0') ++end;
    if (end > i) {
      m_status.AppendNonZero(data + i, end - i);
      m_statusCr = data[end - 1] == '\r';
      i = end;
    }
    if (i == length) break;
    const char byte = data[i++];
    if (byte == '\0') continue;
    if (m_status.Length() >= kMaxStatusLine) {
      m_state = State::kFailed;
      return i;
    }
    m_status.AppendNonZero(&byte, 1);
    if (m_statusCr && byte == '\n') {
      FinishStatus();
      return i;
    }
    m_statusCr = false;
  }
  return i;
}

void CReplyReader::FinishStatus() {
  // A refusal stays a refusal whatever it quotes: "-ERR ... +OK ..." is
  // negative. Any other line is positive when it holds "+OK" anywhere.
  m_positive = !m_status.StartsWith("-ERR") && m_status.Find("+OK") != CText::npos;
  if (m_kind == Kind::kSingleLine || !m_positive) {
    m_phase = Phase::kEnd;
    m_state = State::kDone;
    return;
  }
  // The status line's CR LF counts as the end of a line, so a body whose
  // first line is the dot line is empty.
  m_phase = Phase::kBody;
  m_line = Line::kStart;
}

size_t CReplyReader::FeedBody(const char* data, size_t length) {
  // Without NUL bytes kept, a NUL is dropped wherever it stands, and the
  // line goes on as if it were not there.
  const bool dropZeros = !m_keepZeros;
  size_t i = 0;
  while (i < length) {
    const char byte = data[i];
    if (byte == '\0' && dropZeros) {
      ++i;
      continue;
    }
    switch (m_line) {
      case Line::kMiddle: {
        // The common case: copy a run of ordinary bytes in one step. The
        // run goes on across a line end (CR LF) when the next line begins
        // with an ordinary byte, so that a chunk of short lines is one step.
        size_t end = i;
        for (;;) {
          const void* cr = std::memchr(data + end, '\r', length - end);
          const size_t stop =
              cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - data) : length;
          const void* zero = dropZeros ? std::memchr(data + end, '\0', stop - end) : nullptr;
          if (zero != nullptr) {
            end = static_cast<size_t>(static_cast<const char*>(zero) - data);
            break;
          }
          end = stop;
          if (stop + 2 >= length || data[stop + 1] != '\n') break;
          const char next = data[stop + 2];
          if (next == '.' || next == '\r' || (next == '\0' && dropZeros)) break;
          end = stop + 3;
        }
        // The CR that ends the run goes with it.
        const bool endsWithCr = end < length && data[end] == '\r';
        Emit(data + i, end - i + (endsWithCr ? 1 : 0));
        i = end;
        if (endsWithCr) {
          m_line = Line::kCr;
          ++i;
        }
        continue;
      }
      case Line::kCr:
        Emit(&byte, 1);
        m_line = byte == '\n' ? Line::kStart : byte == '\r' ? Line::kCr : Line::kMiddle;
        break;
      case Line::kStart:
        if (byte == '.') {
          m_line = Line::kDot;  // held back: stuffing, the dot line, or a lone dot
        } else {
          Emit(&byte, 1);
          m_line = byte == '\r' ? Line::kCr : Line::kMiddle;
        }
        break;
      case Line::kDot:
        if (byte == '\r') {
          m_line = Line::kDotCr;
        } else if (byte == '.') {
          Emit(".", 1);  // a stuffed dot: keep one of the two
          m_line = Line::kMiddle;
        } else {
          Emit(".", 1);  // an unstuffed leading dot: keep it as it came
          Emit(&byte, 1);
          m_line = Line::kMiddle;
        }
        break;
      case Line::kDotCr:
        if (byte == '\n') {
          Finish();
          return i + 1;
        }
        Emit(".\r", 2);
        Emit(&byte, 1);
        m_line = byte == '\r' ? Line::kCr : Line::kMiddle;
        break;
    }
    ++i;
  }
  return i;
}

void CReplyReader::Emit(const char* data, size_t length) {
  m_bodyLength += length;
  if (m_keepZeros) {
    m_bytes.append(data, length);
    return;
  }
  const size_t kept = m_body.Length();
  if (kept >= m_bodyLimit) return;
  const size_t room = m_bodyLimit - kept;
  // The scan never emits a NUL byte.
  m_body.AppendNonZero(data, length < room ? length : room);
}

void CReplyReader::Finish() {
  // The CR LF before the dot line ends the last line; it is not part of the
  // message as stored. It was emitted, since the dot line can only follow a
  // CR LF; handing out pieces holds those two bytes back unless they are
  // kept.
  if (m_bodyLength >= 2 && !m_keepLastLineBreak) {
    m_bodyLength -= 2;
    if (m_keepZeros) {
      m_bytes.resize(m_bytes.size() - 2);
    } else if (m_pieceSize != 0) {
      m_body.Truncate(m_body.Length() - 2);
    } else if (m_body.Length() > m_bodyLength) {
      m_body.Truncate(static_cast<size_t>(m_bodyLength));
    }
  }
  m_phase = Phase::kEnd;
  m_state = State::kDone;
}
