#include "mime/mime_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "mime/field_parameters.h"

namespace {

// Content goes to the decoders in steps of at most this many bytes, so that
// what one step adds to a row stays small.
constexpr size_t kMaxStep = 8192;
constexpr size_t kMinStep = 64;
// White space after a boundary that is still read as padding.
constexpr size_t kMaxPadding = 64;
// The longest start of a line held to judge it: the longest boundary line,
// and a header field's name.
constexpr size_t kMaxHeldLine = 2 + CMimeReader::kMaxBoundary + 2 + kMaxPadding + 2;
constexpr size_t kMaxHeldName = 1000;
// The digits of the largest part number, which a section ends with.
constexpr size_t kMaxPartDigits = 10;
static_assert(sizeof(unsigned) == 4, "part numbers of at most 10 digits");

bool IsSpace(char c) { return c == ' ' || c == '\t'; }
bool IsNameByte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7E && c != ':';
}

bool SameName(const std::string& name, const char* lower) {
  const size_t length = std::strlen(lower);
  if (name.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether what follows a boundary in a held line may still be the end of a
// boundary line: "--" if it closes, white space, then the line break.
bool RestFits(const std::string& line, size_t from) {
  size_t r = from;
  const size_t n = line.size();
  if (r < n && line[r] == '-') {
    if (r + 1 < n && line[r + 1] != '-') return false;
    r += 2;
    if (r >= n) return true;
  }
  const size_t space = r;
  while (r < n && IsSpace(line[r])) ++r;
  if (r - space > kMaxPadding) return false;
  if (r < n && line[r] == '\r') ++r;
  if (r < n && line[r] == '\n') ++r;
  return r == n;
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

CMimeReader::CMimeReader(CFieldDecoder& decoder, unsigned want, size_t textRowUnits,
                         size_t byteRowBytes)
    : m_decoder(decoder),
      m_want(want),
      m_textRow(textRowUnits < 2 ? 2 : textRowUnits),
      m_byteRow(byteRowBytes < 1 ? 1 : byteRowBytes),
      m_body(decoder) {}

CMimeReader::~CMimeReader() = default;

size_t CMimeReader::Feed(const char* data, size_t length) {
  if (m_phase == Phase::kEnded) return length;
  size_t used = 0;
  while (used < length && m_events.empty()) used += Process(data + used, length - used, false);
  return used;
}

bool CMimeReader::Next(CMimeEvent& event) {
  if (m_events.empty()) return false;
  event = std::move(m_events.front());
  m_events.pop_front();
  return true;
}

size_t CMimeReader::Process(const char* data, size_t length, bool held) {
  size_t used = 0;
  while (used < length && (held || m_events.empty())) {
    used += m_phase == Phase::kHeaders ? ProcessHeaders(data + used, length - used)
                                       : ProcessBody(data + used, length - used, held);
  }
  return used;
}

// ---------------------------------------------------------------------------
// Held lines

void CMimeReader::StartHeldLine() {
  m_holding = true;
  m_held.clear();
  m_headerLine = HeaderLine::kUndecided;
  m_viable = m_levels.size() >= 64 ? ~uint64_t{0} : (uint64_t{1} << m_levels.size()) - 1;
}

void CMimeReader::HoldByte(char byte) {
  m_held.push_back(byte);
  if (m_viable == 0) return;
  if (m_held.size() > kMaxHeldLine) {
    m_viable = 0;
    return;
  }
  const size_t k = m_held.size() - 1;
  for (size_t j = 0; j < m_levels.size(); ++j) {
    const uint64_t bit = uint64_t{1} << j;
    if ((m_viable & bit) == 0) continue;
    const std::string& boundary = m_levels[j].boundary;
    bool fits = false;
    if (k < 2) {
      fits = byte == '-';
    } else if (k < 2 + boundary.size()) {
      fits = byte == boundary[k - 2];
    } else {
      fits = RestFits(m_held, 2 + boundary.size());
    }
    if (!fits) m_viable &= ~bit;
  }
}

int CMimeReader::MatchBoundary(bool* close) const {
  size_t length = m_held.size();
  if (length > 0 && m_held[length - 1] == '\n') --length;
  if (length > 0 && m_held[length - 1] == '\r') --length;
  // The innermost first, as the innermost part is the one being read.
  for (size_t j = m_levels.size(); j-- > 0;) {
    if ((m_viable & (uint64_t{1} << j)) == 0) continue;
    const std::string& boundary = m_levels[j].boundary;
    size_t at = 2 + boundary.size();
    if (length < at) continue;
    const bool closing = length >= at + 2 && m_held[at] == '-' && m_held[at + 1] == '-';
    if (closing) at += 2;
    while (at < length && IsSpace(m_held[at])) ++at;
    if (at != length) continue;
    *close = closing;
    return static_cast<int>(j);
  }
  return -1;
}

void CMimeReader::OnBoundary(int level, bool close) {
  if (m_sink != Sink::kDrop) EndLeaf();
  m_levels.resize(static_cast<size_t>(level) + 1);
  m_lineStart = true;
  m_lineBreakLength = 0;
  m_heldCr = false;
  m_headerCr = false;
  if (close) {
    // What follows, up to a boundary further out, is the epilogue.
    m_levels.pop_back();
    m_phase = Phase::kBody;
    m_sink = Sink::kDrop;
    return;
  }
  Level& parent = m_levels.back();
  ++parent.parts;
  m_parentDigest = parent.digest;
  m_section = parent.prefix + std::to_string(parent.parts);
  m_phase = Phase::kHeaders;
  m_headers.Reset();
  m_headerBytes = 0;
  m_contentType.clear();
  m_disposition.clear();
  m_encoding.clear();
  m_seenType = m_seenDisposition = m_seenEncoding = false;
}

// ---------------------------------------------------------------------------
// Header blocks

size_t CMimeReader::FeedHeaderReader(const char* data, size_t length) {
  size_t used = 0;
  while (used < length && !m_headers.Done()) {
    const size_t step = m_headers.Feed(data + used, length - used);
    m_headerBytes += step;
    used += step;
    // It stops at each complete field until that is taken.
    if (!TakeFields() && step == 0) break;
  }
  return used;
}

bool CMimeReader::TakeFields() {
  bool took = false;
  while (const CHeaderField* field = m_headers.NextField()) {
    took = true;
    if (m_headerBytes > kMaxHeaderBlock) continue;
    if (!m_seenType && SameName(field->name, "content-type")) {
      m_contentType = field->value;
      m_seenType = true;
    } else if (!m_seenDisposition && SameName(field->name, "content-disposition")) {
      m_disposition = field->value;
      m_seenDisposition = true;
    } else if (!m_seenEncoding && SameName(field->name, "content-transfer-encoding")) {
      m_encoding = field->value;
      m_seenEncoding = true;
    }
  }
  return took;
}

size_t CMimeReader::ProcessHeaders(const char* data, size_t length) {
  size_t i = 0;
  while (i < length && m_phase == Phase::kHeaders) {
    if (m_headerCr) {
      // The line fed to the header reader ended with a CR: with an LF after
      // it, CR LF; otherwise the CR alone ended it. Either way the next line
      // begins after it, and is judged before the header reader sees it.
      m_headerCr = false;
      if (data[i] == '\n') {
        i += FeedHeaderReader(data + i, 1);
      } else {
        m_headers.EndLineAtCr();
        TakeFields();
      }
      m_lineStart = true;
      if (m_headers.Done()) {
        EndHeaders();
        break;
      }
      continue;
    }
    if (m_holding) {
      while (i < length && m_headerLine == HeaderLine::kUndecided) {
        if (!m_held.empty() && m_held.back() == '\r') {
          // CR LF, or a CR alone: the line ends either way.
          if (data[i] == '\n') HoldByte(data[i++]);
          JudgeHeaderLine();
          break;
        }
        const char byte = data[i++];
        HoldByte(byte);
        // A line that does not begin like a header field ends the block and
        // begins the content, as Python reads a part that leaves out its
        // empty line.
        const bool complete = byte == '\n';
        if (m_nameState == NameState::kName) {
          if (byte == ':') {
            m_nameState = NameState::kField;
          } else if (byte == ' ' && m_held == "From ") {
            m_nameState = NameState::kField;  // an mbox line; the header reader skips it
          } else if (!IsNameByte(byte) || m_held.size() > kMaxHeldName) {
            m_nameState = NameState::kNotField;
          }
        }
        if (complete) {
          JudgeHeaderLine();
        } else if (m_viable == 0 && m_nameState != NameState::kName) {
          m_headerLine =
              m_nameState == NameState::kField ? HeaderLine::kField : HeaderLine::kNotField;
        }
      }
      if (m_headerLine == HeaderLine::kUndecided) break;
      ResolveHeaderLine();
      continue;
    }
    if (m_lineStart) {
      const char c = data[i];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        StartHeldLine();
        m_nameState = NameState::kName;
        continue;
      }
      m_lineStart = false;
    }
    // The rest of the line, to the header reader, with its line break: LF,
    // CR LF, or a CR whose next byte is not here yet or is no LF.
    const char* from = data + i;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', length - i));
    const char* lineEnd = static_cast<const char*>(
        std::memchr(from, '\r', static_cast<size_t>((lf != nullptr ? lf : data + length) - from)));
    if (lineEnd == nullptr) {
      lineEnd = lf;
    } else if (lineEnd + 1 == lf) {
      lineEnd = lf;
    }
    const size_t end = lineEnd == nullptr ? length : static_cast<size_t>(lineEnd - data) + 1;
    const size_t used = FeedHeaderReader(data + i, end - i);
    i += used;
    if (m_headers.Done()) {
      EndHeaders();
      break;
    }
    if (lineEnd != nullptr) {
      m_lineStart = *lineEnd == '\n';
      m_headerCr = *lineEnd == '\r';
    }
  }
  return i;
}

void CMimeReader::JudgeHeaderLine() {
  bool close = false;
  const int level = m_viable != 0 ? MatchBoundary(&close) : -1;
  if (level >= 0) {
    m_boundaryLevel = level;
    m_boundaryClose = close;
    m_headerLine = HeaderLine::kBoundary;
    return;
  }
  m_headerLine = m_nameState == NameState::kField ? HeaderLine::kField : HeaderLine::kNotField;
}

void CMimeReader::ResolveHeaderLine() {
  std::string line;
  line.swap(m_held);
  m_holding = false;
  switch (m_headerLine) {
    case HeaderLine::kBoundary:
      if (m_headerBytes == 0 && !m_levels.empty() &&
          static_cast<size_t>(m_boundaryLevel) + 1 == m_levels.size()) {
        // Two boundary lines of one multipart in a row enclose no part (an
        // empty part needs a line of its own), as Python reads them too.
        --m_levels.back().parts;
        OnBoundary(m_boundaryLevel, m_boundaryClose);
        return;
      }
      // A boundary cuts the block short: the part has no content.
      m_headers.Finish();
      TakeFields();
      EndHeaders();
      OnBoundary(m_boundaryLevel, m_boundaryClose);
      return;
    case HeaderLine::kField:
      FeedHeaderReader(line.data(), line.size());
      m_lineStart = !line.empty() && line.back() == '\n';
      m_headerCr = !line.empty() && line.back() == '\r';
      return;
    case HeaderLine::kNotField:
    case HeaderLine::kUndecided:
      m_headers.Finish();
      TakeFields();
      EndHeaders();
      // The line begins the content.
      Process(line.data(), line.size(), true);
      return;
  }
}

void CMimeReader::EndHeaders() {
  const bool top = m_section.empty();
  CFieldParameters contentType(m_contentType);
  std::string mediaType;
  if (!m_seenType) {
    mediaType = m_parentDigest ? "message/rfc822" : "text/plain";
  } else {
    mediaType = MediaType(contentType);
    if (mediaType.empty()) mediaType = "text/plain";
  }
  m_phase = Phase::kBody;
  m_lineStart = true;
  m_lineBreakLength = 0;
  m_heldCr = false;
  m_headerCr = false;
  if (mediaType.compare(0, 10, "multipart/") == 0) {
    CParameterValue boundary;
    const bool usable = contentType.Find("boundary", &boundary) && !boundary.bytes.empty() &&
                        boundary.bytes.size() <= kMaxBoundary;
    std::string prefix = top ? std::string() : m_section + ".";
    if (!usable) {
      mediaType = "text/plain";
    } else if (m_levels.size() < kMaxDepth && prefix.size() + kMaxPartDigits <= kMaxSection) {
      m_levels.push_back({boundary.bytes, std::move(prefix), 0, mediaType == "multipart/digest"});
      m_sink = Sink::kDrop;  // the preamble
      return;
    }
    // Nested too deep, or its parts' sections might not fit: the multipart
    // is one opaque part.
  }
  StartLeaf(mediaType, top ? std::string("1") : m_section);
}

void CMimeReader::StartLeaf(const std::string& mediaType, const std::string& section) {
  CFieldParameters contentType(m_contentType);
  CFieldParameters disposition(m_disposition);
  const bool attached = disposition.Value() == "attachment";
  const bool textType = mediaType == "text/plain" || mediaType == "text/html";
  const bool mayBeText = textType && !attached;
  const bool wantText = (m_want & kTextBodies) != 0;
  const bool wantAttachments = (m_want & kAttachments) != 0;
  m_sink = Sink::kDrop;
  if (!wantAttachments && !mayBeText) return;

  CMimeEvent event;
  CMimeLeaf& leaf = event.leaf;
  CParameterValue name;
  if (disposition.Find("filename", &name) || contentType.Find("name", &name)) {
    DecodeParameterText(m_decoder, name, &leaf.fileName);
  }
  leaf.text = mayBeText && leaf.fileName.empty();
  if (leaf.text ? !wantText : !wantAttachments) return;
  leaf.section = section;
  leaf.contentType = mediaType;

  m_transfer.Reset(ParseTransferEncoding(m_encoding));
  m_rowNumber = 0;
  m_bytesLength = 0;
  m_text.clear();
  if (leaf.text) {
    CParameterValue charset;
    std::string charsetName;
    if (contentType.Find("charset", &charset)) charsetName = charset.bytes;
    while (!charsetName.empty() && IsSpace(charsetName.back())) charsetName.pop_back();
    while (!charsetName.empty() && IsSpace(charsetName.front())) charsetName.erase(0, 1);
    m_body.Start(charsetName);
    m_sink = Sink::kText;
    if (m_scratch.empty()) m_scratch.resize(kMaxStep + CTransferDecoder::kSlack);
  } else {
    m_sink = Sink::kBytes;
    if (m_bytes.empty()) m_bytes.resize(m_byteRow + kMaxStep + CTransferDecoder::kSlack);
  }
  event.kind = CMimeEvent::Kind::kLeaf;
  m_events.push_back(std::move(event));
}

// ---------------------------------------------------------------------------
// Bodies

size_t CMimeReader::ProcessBody(const char* data, size_t length, bool held) {
  size_t i = 0;
  while (i < length && m_phase == Phase::kBody && (held || m_events.empty())) {
    if (m_levels.empty()) {
      // No boundary can come: the rest is content.
      i += Emit(data + i, length - i, held);
      continue;
    }
    if (m_heldCr) {
      // A CR at the end of a piece: with an LF after it CR LF, otherwise a
      // CR alone; a line break either way.
      m_heldCr = false;
      const bool crlf = data[i] == '\n';
      HoldLineBreak(crlf ? "\r\n" : "\r", crlf ? 2 : 1);
      if (crlf) ++i;
      continue;
    }
    if (m_holding) {
      const bool ended = HoldLine(data, length, &i);
      if (!ended && m_viable != 0) break;  // the piece ended
      ResolveBodyLine(ended);
      continue;
    }
    if (m_lineStart) {
      if (data[i] == '-') {
        StartHeldLine();
        continue;
      }
      EmitLineBreak();
      m_lineStart = false;
    }
    // Lines up to one that may be a boundary line go out in one step: the
    // search is for a "-" that begins a line, after an LF or a CR (none in
    // base64), or a line break at the piece's end, whose next line is not
    // here yet.
    const char* lineEnd = nullptr;  // the last byte of that line break
    for (const char* dash = data + i;;) {
      dash = static_cast<const char*>(
          std::memchr(dash, '-', static_cast<size_t>(data + length - dash)));
      if (dash == nullptr) break;
      if (dash > data + i && (dash[-1] == '\n' || dash[-1] == '\r')) {
        lineEnd = dash - 1;
        break;
      }
      ++dash;
    }
    if (lineEnd == nullptr && data[length - 1] == '\n') lineEnd = data + length - 1;
    if (lineEnd == nullptr) {
      // The piece ends inside a line; a CR at its end begins a line break,
      // CR LF or a CR alone, as the next byte tells.
      size_t end = length;
      if (data[end - 1] == '\r') --end;
      const size_t used = Emit(data + i, end - i, held);
      i += used;
      if (i == end && end < length) {
        m_heldCr = true;
        i = length;
      }
      continue;
    }
    // CR LF, an LF alone, or a CR alone (before the "-").
    const size_t at = static_cast<size_t>(lineEnd - data);
    const bool crlf = *lineEnd == '\n' && at > i && data[at - 1] == '\r';
    const size_t end = crlf ? at - 1 : at;
    const size_t used = Emit(data + i, end - i, held);
    i += used;
    if (i < end) continue;
    HoldLineBreak(data + end, at + 1 - end);
    i = at + 1;
  }
  return i;
}

bool CMimeReader::HoldLine(const char* data, size_t length, size_t* at) {
  size_t i = *at;
  bool ended = false;
  while (m_viable != 0) {
    const char last = m_held.empty() ? '\0' : m_held.back();
    if (last == '\n') {
      ended = true;
      break;
    }
    if (i == length) break;
    if (last == '\r') {
      // CR LF, or a CR alone: the line ends either way.
      if (data[i] == '\n') HoldByte(data[i++]);
      ended = true;
      break;
    }
    HoldByte(data[i++]);
  }
  *at = i;
  return ended;
}

void CMimeReader::HoldLineBreak(const char* bytes, size_t length) {
  std::memcpy(m_lineBreak, bytes, length);
  m_lineBreakLength = length;
  m_lineStart = true;
}

void CMimeReader::ResolveBodyLine(bool ended) {
  bool close = false;
  const int level = ended && m_viable != 0 ? MatchBoundary(&close) : -1;
  std::string line;
  line.swap(m_held);
  m_holding = false;
  if (level >= 0) {
    OnBoundary(level, close);
    return;
  }
  // Not a boundary line: content, and the line break before it too. Its
  // own line break, which a boundary line after it would take, is held:
  // CR LF, an LF alone, or a CR alone where the line ended; a CR whose
  // next byte is not here yet waits for it.
  EmitLineBreak();
  size_t end = line.size();
  size_t lineBreak = 0;
  if (end > 0 && line[end - 1] == '\n') {
    lineBreak = end > 1 && line[end - 2] == '\r' ? 2 : 1;
  } else if (end > 0 && line[end - 1] == '\r') {
    if (ended) {
      lineBreak = 1;
    } else {
      --end;
      m_heldCr = true;
    }
  }
  end -= lineBreak;
  Emit(line.data(), end, true);
  if (lineBreak > 0) {
    HoldLineBreak(line.data() + end, lineBreak);
  } else {
    m_lineStart = false;
  }
}

void CMimeReader::EmitLineBreak() {
  if (m_lineBreakLength == 0) return;
  const size_t length = m_lineBreakLength;
  m_lineBreakLength = 0;
  Emit(m_lineBreak, length, true);
}

size_t CMimeReader::Emit(const char* data, size_t length, bool held) {
  if (m_sink == Sink::kDrop) return length;
  size_t done = 0;
  while (done < length && (held || m_events.empty())) {
    size_t step = kMaxStep;
    if (!held) {
      // About what the row still lacks, so that a row is cut soon after it
      // fills and little more is held.
      const size_t filled = m_sink == Sink::kBytes ? m_bytesLength : m_text.size();
      const size_t limit = m_sink == Sink::kBytes ? m_byteRow : m_textRow;
      const size_t lacking = filled < limit ? limit - filled + 1 : 1;
      step = m_transfer.Encoding() == TransferEncoding::kBase64 ? lacking / 3 * 4 + 4 : lacking;
      step = std::min(std::max(step, kMinStep), kMaxStep);
    }
    step = std::min(step, length - done);
    EmitDecoded(data + done, step);
    done += step;
    CutRows(false);
  }
  return done;
}

void CMimeReader::EmitDecoded(const char* data, size_t length) {
  if (m_sink == Sink::kBytes) {
    m_bytesLength += m_transfer.Decode(data, length, m_bytes.data() + m_bytesLength);
    return;
  }
  if (m_transfer.Encoding() == TransferEncoding::kIdentity) {
    m_body.Feed(data, length, &m_text);
    return;
  }
  const size_t decoded = m_transfer.Decode(data, length, m_scratch.data());
  m_body.Feed(m_scratch.data(), decoded, &m_text);
}

void CMimeReader::EndLeaf() {
  if (m_sink == Sink::kBytes) {
    m_bytesLength += m_transfer.End(m_bytes.data() + m_bytesLength);
  } else if (m_sink == Sink::kText) {
    const size_t decoded = m_transfer.End(m_scratch.data());
    m_body.Feed(m_scratch.data(), decoded, &m_text);
    m_body.End(&m_text);
  }
  CutRows(true);
  m_sink = Sink::kDrop;
}

void CMimeReader::CutRows(bool ended) {
  for (;;) {
    CMimeEvent event;
    event.kind = CMimeEvent::Kind::kRow;
    CMimeRow& row = event.row;
    if (m_sink == Sink::kBytes) {
      if (m_bytesLength > m_byteRow) {
        row.bytes.assign(m_bytes.data(), m_byteRow);
        std::memmove(m_bytes.data(), m_bytes.data() + m_byteRow, m_bytesLength - m_byteRow);
        m_bytesLength -= m_byteRow;
      } else if (ended) {
        row.bytes.assign(m_bytes.data(), m_bytesLength);
        m_bytesLength = 0;
        row.last = true;
      } else {
        return;
      }
    } else if (m_sink == Sink::kText) {
      if (m_text.size() > m_textRow) {
        // A surrogate pair is never split: the row is one unit shorter.
        const size_t cut = IsHighSurrogate(m_text[m_textRow - 1]) ? m_textRow - 1 : m_textRow;
        row.text.assign(m_text, 0, cut);
        m_text.erase(0, cut);
      } else if (ended) {
        row.text.swap(m_text);
        m_text.clear();
        row.last = true;
      } else {
        return;
      }
    } else {
      return;
    }
    row.number = ++m_rowNumber;
    const bool last = row.last;
    m_events.push_back(std::move(event));
    if (last) return;
  }
}

// ---------------------------------------------------------------------------
// The end

void CMimeReader::Finish() {
  while (m_phase != Phase::kEnded) {
    if (m_phase == Phase::kHeaders) {
      if (m_holding) {
        // The last line has no line break; it is judged as it stands.
        JudgeHeaderLine();
        ResolveHeaderLine();
        continue;
      }
      m_headers.Finish();
      TakeFields();
      EndHeaders();
      continue;
    }
    if (m_holding) {
      ResolveBodyLine(true);
      continue;
    }
    // The line break at the message's end: where no boundary line can come
    // it went out with the content, whose own it is; a line break held in a
    // multipart (a CR at the end too) was the start of a boundary line that
    // never came, and is dropped, as Python reads it.
    m_heldCr = false;
    m_lineBreakLength = 0;
    if (m_sink != Sink::kDrop) EndLeaf();
    m_phase = Phase::kEnded;
  }
}

size_t CMimeReader::HeldBytes() const {
  size_t held = m_contentType.capacity() + m_disposition.capacity() + m_encoding.capacity() +
                m_held.capacity() + m_section.capacity() + m_bytes.capacity() +
                m_scratch.capacity() + m_text.capacity() * sizeof(char16_t);
  for (const Level& level : m_levels) held += level.boundary.capacity() + level.prefix.capacity();
  for (const CMimeEvent& event : m_events) {
    held += event.row.bytes.capacity() + event.row.text.capacity() * sizeof(char16_t) +
            event.leaf.fileName.capacity() * sizeof(char16_t);
  }
  return held;
}
