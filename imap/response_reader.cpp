#include "imap/response_reader.h"

#include <algorithm>
#include <utility>

#include "imap/words.h"

namespace {

using Kind = CImapEvent::Kind;

// The bytes an atom holds, looked up in one step: anything but a space, a
// control byte, a parenthesis, a quote and "{". Bytes above 0x7F are kept
// too: a server that sends them unquoted is lax, not unreadable. "%" and
// "*" are kept so that "\*" is one atom. In a response code "]" ends the
// code; elsewhere it belongs to the atom, as in an astring.
struct AtomBytes {
  bool data[256] = {};
  bool code[256] = {};
  constexpr AtomBytes() {
    for (int byte = 0x21; byte <= 0xFF; ++byte) {
      const bool atom = byte != 0x7F && byte != '(' && byte != ')' && byte != '"' && byte != '{';
      data[byte] = atom;
      code[byte] = atom && byte != ']';
    }
  }
};
constexpr AtomBytes kAtomBytes;

// The bytes of a quoted string that stand for themselves.
struct QuotedBytes {
  bool plain[256] = {};
  constexpr QuotedBytes() {
    for (int byte = 1; byte <= 0xFF; ++byte) {
      plain[byte] = byte != '\r' && byte != '\n' && byte != '"' && byte != '\\';
    }
  }
};
constexpr QuotedBytes kQuotedBytes;

bool IsAtomByte(char byte, bool inCode) {
  const unsigned char index = static_cast<unsigned char>(byte);
  return inCode ? kAtomBytes.code[index] : kAtomBytes.data[index];
}

using imap_words::SameWord;
using imap_words::StartsWithWord;

bool IsStatusWord(const std::string& atom) {
  return SameWord(atom, "OK") || SameWord(atom, "NO") || SameWord(atom, "BAD") ||
         SameWord(atom, "PREAUTH") || SameWord(atom, "BYE");
}

// The fetch items whose "[" opens a section: BODY[...], BINARY[...], and
// their dotted forms (BODY.PEEK, BINARY.PEEK, BINARY.SIZE).
bool TakesSection(const std::string& atom) {
  return SameWord(atom, "BODY") || SameWord(atom, "BINARY") || StartsWithWord(atom, "BODY.") ||
         StartsWithWord(atom, "BINARY.");
}

// The value of an atom of 1 to 20 digits that fits in 64 bits.
bool NumberOf(const std::string& atom, uint64_t& value) {
  if (atom.empty() || atom.size() > 20) return false;
  value = 0;
  for (const char c : atom) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

}  // namespace

size_t CImapResponseReader::Feed(const char* data, size_t length) {
  size_t used = 0;
  while (used < length && !m_ready && m_state != State::kFailed) {
    // A code's bytes are kept as they are read, for the text that shows
    // it if it turns out not to parse; a literal's bytes are not.
    const bool codeBytes = m_inCode && m_state != State::kLiteralBytes;
    const size_t taken = Step(data + used, length - used);
    if (codeBytes && m_inCode) KeepCodeBytes(data + used, taken);
    used += taken;
  }
  return used;
}

bool CImapResponseReader::Next(CImapEvent& event) {
  // The end of a literal takes no byte: it is due as soon as its last
  // piece is out, or at once for an empty literal.
  if (!m_ready && m_state == State::kLiteralBytes && m_remaining == 0) {
    Ready(Kind::kLiteralEnd);
    m_state = State::kTokens;
  }
  if (!m_ready) return false;
  event.kind = m_kind;
  switch (m_kind) {
    case Kind::kUntagged:
    case Kind::kContinuation:
    case Kind::kCodeEnd:
    case Kind::kListStart:
    case Kind::kListEnd:
    case Kind::kLiteral:
    case Kind::kLiteralEnd:
    case Kind::kLineEnd:
      // Events without text: no bytes change hands.
      event.text.clear();
      break;
    case Kind::kLiteralData:
    case Kind::kText:
      // A literal's piece or a line's text may be long: its buffer
      // changes hands.
      event.text.swap(m_token);
      break;
    default:
      // A token short enough costs less to copy than two strings to swap.
      event.text.assign(m_token);
      break;
  }
  event.number = m_number;
  event.cut = m_cut;
  event.binary = m_binary;
  event.broken = m_broken;
  m_ready = false;
  m_token.clear();
  m_number = 0;
  m_cut = false;
  m_binary = false;
  m_broken = false;
  return true;
}

void CImapResponseReader::Ready(Kind kind) {
  m_kind = kind;
  m_ready = true;
}

void CImapResponseReader::Fail(const char* why) {
  m_token = why;
  m_cut = false;
  m_state = State::kFailed;
  Ready(Kind::kProtocolError);
}

void CImapResponseReader::Malformed(const char* why) {
  if (!m_inCode) {
    Fail(why);
    return;
  }
  // The code ends here; the rest of the line, from the byte that did not
  // fit, is text, after the code's own bytes.
  m_inCode = false;
  m_codeAtom = false;
  m_depth = 0;
  m_token.clear();
  m_cut = false;
  m_textFromCode = true;
  m_state = State::kText;
  if (m_codeStarted) {
    m_broken = true;
    Ready(Kind::kCodeEnd);
  }
}

void CImapResponseReader::StartToken() {
  m_token.clear();
  m_cut = false;
}

void CImapResponseReader::KeepTokenBytes(const char* data, size_t length) {
  const size_t room = kMaxToken - std::min(m_token.size(), kMaxToken);
  if (length > room) m_cut = true;
  m_token.append(data, std::min(length, room));
}

void CImapResponseReader::KeepCodeBytes(const char* data, size_t length) {
  // One byte more than a token holds, so that the text made of "[" and
  // these bytes is cut when the code was longer than a token.
  const size_t room = kMaxToken - std::min(m_codeBytes.size(), kMaxToken);
  m_codeBytes.append(data, std::min(length, room));
}

// Every step takes at least one byte, makes an event ready, fails, or
// moves to a state that will take the byte it stopped at.
size_t CImapResponseReader::Step(const char* data, size_t length) {
  const char byte = data[0];
  if (byte == '\0' && m_state != State::kLiteralBytes) {
    Fail("a NUL byte outside a literal");
    return 0;
  }
  switch (m_state) {
    case State::kLineStart:
      m_tagged = false;
      m_first = false;
      m_inCode = false;
      m_depth = 0;
      if (byte == '*') {
        m_state = State::kStar;
        return 1;
      }
      if (byte == '+') {
        m_state = State::kPlus;
        Ready(Kind::kContinuation);
        return 1;
      }
      if (IsAtomByte(byte, false)) {
        StartToken();
        m_state = State::kTag;
        return 0;
      }
      Fail("a line that begins with neither a tag, \"*\" nor \"+\"");
      return 0;
    case State::kStar:
      if (byte != ' ') {
        Fail("\"*\" not followed by a space");
        return 0;
      }
      m_first = true;
      m_state = State::kTokens;
      Ready(Kind::kUntagged);
      return 1;
    case State::kPlus:
      if (byte == ' ') {
        m_state = State::kRespText;
        return 1;
      }
      if (byte == '\r' || byte == '\n') {
        StartToken();
        m_state = State::kText;
        return 0;
      }
      Fail("\"+\" followed by neither a space nor the line end");
      return 0;
    case State::kTag: {
      size_t end = 0;
      while (end < length && data[end] != '+' && IsAtomByte(data[end], false)) ++end;
      KeepTokenBytes(data, end);
      if (end > 0) return end;
      if (byte != ' ') {
        Fail("a tag not followed by a space");
        return 0;
      }
      m_tagged = true;
      m_first = true;
      m_state = State::kTokens;
      Ready(Kind::kTagged);
      return 1;
    }
    case State::kTokens:
      return StepTokens(data, length);
    case State::kAtom:
      return StepAtom(data, length);
    case State::kSection:
      return StepSection(data, length);
    case State::kQuoted:
      return StepQuoted(data, length);
    case State::kLiteralSize:
      return StepLiteralSize(byte);
    case State::kLiteralCr:
    case State::kLiteralLf:
      if (byte == '\r' && m_state == State::kLiteralCr) {
        m_state = State::kLiteralLf;
        return 1;
      }
      if (byte != '\n') {
        Malformed("a literal's size not followed by the line end");
        return 0;
      }
      m_remaining = m_number;
      m_state = State::kLiteralBytes;
      Ready(Kind::kLiteral);
      return 1;
    case State::kLiteralBytes: {
      if (m_remaining == 0) {
        Ready(Kind::kLiteralEnd);
        m_state = State::kTokens;
        return 0;
      }
      const size_t piece =
          static_cast<size_t>(std::min<uint64_t>(m_remaining, std::min(length, kMaxPiece)));
      m_token.assign(data, piece);
      m_remaining -= piece;
      Ready(Kind::kLiteralData);
      return piece;
    }
    case State::kAfterStatus:
      if (byte == ' ') {
        m_state = State::kRespText;
        return 1;
      }
      StartToken();
      m_state = State::kText;
      return 0;
    case State::kRespText:
      if (byte == '[') {
        m_inCode = true;
        m_codeAtom = true;
        m_codeStarted = false;
        m_codeBytes.clear();
        m_depth = 0;
        StartToken();
        m_state = State::kAtom;
        return 1;
      }
      StartToken();
      m_state = State::kText;
      return 0;
    case State::kAfterCode:
      StartToken();
      m_state = State::kText;
      return byte == ' ' ? 1 : 0;
    case State::kText:
      return StepText(data, length);
    case State::kCr:
      if (byte != '\n') {
        Fail("a CR not followed by LF");
        return 0;
      }
      m_state = State::kLineStart;
      Ready(Kind::kLineEnd);
      return 1;
    case State::kFailed:
      break;
  }
  return 0;
}

size_t CImapResponseReader::StepTokens(const char* data, size_t length) {
  const char byte = data[0];
  if (byte == ' ') {
    size_t end = 1;
    while (end < length && data[end] == ' ') ++end;
    // Outside a code, the token after the blanks is read in the same step
    // (inside one, each step's bytes are kept as the code's own).
    // (A NUL byte fails a step of its own.)
    if (m_inCode || end == length || data[end] == '\0') return end;
    return end + StepTokens(data + end, length - end);
  }
  if (byte == '\r' || byte == '\n') {
    if (m_first && m_tagged) {
      Fail("a tagged response without a status");
    } else if (m_inCode) {
      Malformed("the line ends inside a response code");
    } else if (m_depth > 0) {
      Fail("the line ends inside a list");
    } else if (byte == '\r') {
      m_state = State::kCr;
      return 1;
    } else {
      m_state = State::kLineStart;
      Ready(Kind::kLineEnd);
      return 1;
    }
    return 0;
  }
  const bool atom = IsAtomByte(byte, m_inCode);
  if (m_first && !atom) {
    if (m_tagged) {
      Fail("a tagged response without a status");
      return 0;
    }
    m_first = false;
  }
  if (atom) {
    StartToken();
    m_state = State::kAtom;
    return m_inCode ? 0 : StepAtom(data, length);
  }
  switch (byte) {
    case '(':
      ++m_depth;
      Ready(Kind::kListStart);
      return 1;
    case ')':
      if (m_depth == 0) {
        Malformed("a \")\" without its \"(\"");
        return 0;
      }
      --m_depth;
      Ready(Kind::kListEnd);
      return 1;
    case '"':
      StartToken();
      m_escape = false;
      m_state = State::kQuoted;
      return 1;
    case '{':
      StartToken();
      m_number = 0;
      m_binary = false;
      m_sizeDigits = false;
      m_sizePlus = false;
      m_state = State::kLiteralSize;
      return 1;
    case ']':
      // Only a code's "]" comes here: elsewhere it is an atom byte.
      if (m_depth > 0) {
        Malformed("a response code that ends inside a list");
        return 0;
      }
      m_inCode = false;
      m_codeBytes.clear();
      m_state = State::kAfterCode;
      Ready(Kind::kCodeEnd);
      return 1;
    default:
      Malformed("a control byte where a token should begin");
      return 0;
  }
}

size_t CImapResponseReader::StepAtom(const char* data, size_t length) {
  size_t i = 0;
  for (;;) {
    const size_t start = i;
    while (i < length && data[i] != '[' && IsAtomByte(data[i], m_inCode)) ++i;
    KeepTokenBytes(data + start, i - start);
    if (i == length || data[i] != '[') break;
    const bool section = !m_inCode && !m_cut && TakesSection(m_token);
    KeepTokenBytes(data + i, 1);
    ++i;
    if (section) {
      m_sectionQuoted = false;
      m_escape = false;
      m_state = State::kSection;
      return i;
    }
  }
  // Outside a code, the byte that ends the atom completes it in the same
  // step, which does not take that byte. Inside one, it is dealt with on
  // its own step, so that a step that finds a fault has taken nothing.
  if (i > 0) {
    // (A NUL byte after it fails the next step, before the atom is done.)
    if (i == length || m_inCode || data[i] == '\0') return i;
    CompleteAtom(data[i]);
    if (m_state == State::kLiteralSize) return i + 1;  // the "{" of "~{"
    return i;
  }
  CompleteAtom(data[0]);
  if (m_state == State::kLiteralSize) return 1;  // the "{" of "~{"
  return 0;
}

size_t CImapResponseReader::StepSection(const char* data, size_t length) {
  size_t i = 0;
  while (i < length) {
    const char c = data[i];
    if (c == '\r' || c == '\n' || c == '\0') break;
    ++i;
    if (m_escape) {
      m_escape = false;
    } else if (m_sectionQuoted) {
      if (c == '\\') m_escape = true;
      if (c == '"') m_sectionQuoted = false;
    } else if (c == '"') {
      m_sectionQuoted = true;
    } else if (c == ']') {
      KeepTokenBytes(data, i);
      m_state = State::kAtom;  // "<origin>" may follow
      return i;
    }
  }
  KeepTokenBytes(data, i);
  if (i > 0) return i;
  // The line ends inside the section: so does the atom, and the list it
  // stands in is then left open.
  CompleteAtom(data[0]);
  return 0;
}

void CImapResponseReader::CompleteAtom(char next) {
  if (m_codeAtom) {
    m_codeAtom = false;
    if (m_token.empty()) {
      Malformed("a \"[\" without a code");
      return;
    }
    m_codeStarted = true;
    m_state = State::kTokens;
    Ready(Kind::kCodeStart);
    return;
  }
  if (m_first) {
    m_first = false;
    if ((next == ' ' || next == '\r' || next == '\n') && !m_cut && IsStatusWord(m_token)) {
      m_state = State::kAfterStatus;
      Ready(Kind::kStatus);
      return;
    }
    if (m_tagged) {
      Fail("a tagged response without a status");
      return;
    }
  }
  if (next == '{' && m_token == "~") {
    m_token.clear();
    m_number = 0;
    m_binary = true;
    m_sizeDigits = false;
    m_sizePlus = false;
    m_state = State::kLiteralSize;
    return;
  }
  m_state = State::kTokens;
  if (m_cut) {
    Ready(Kind::kAtom);
  } else if (NumberOf(m_token, m_number)) {
    Ready(Kind::kNumber);
  } else {
    m_number = 0;
    Ready(SameWord(m_token, "NIL") ? Kind::kNil : Kind::kAtom);
  }
}

size_t CImapResponseReader::StepQuoted(const char* data, size_t length) {
  size_t i = 0;
  while (i < length) {
    if (m_escape) {
      // "\" escapes '"' and "\"; any other byte after it is taken as it is.
      const char c = data[i];
      if (c == '\r' || c == '\n' || c == '\0') break;
      KeepTokenBytes(&c, 1);
      m_escape = false;
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < length && kQuotedBytes.plain[static_cast<unsigned char>(data[i])]) ++i;
    KeepTokenBytes(data + start, i - start);
    if (i == length) break;
    const char c = data[i];
    if (c == '\\') {
      m_escape = true;
      ++i;
      continue;
    }
    if (c == '"') {
      m_state = State::kTokens;
      Ready(Kind::kQuoted);
      return i + 1;
    }
    break;  // CR, LF or NUL
  }
  if (i > 0) return i;
  Malformed("a quoted string that meets the line end");
  return 0;
}

size_t CImapResponseReader::StepLiteralSize(char byte) {
  if (byte >= '0' && byte <= '9' && !m_sizePlus) {
    const unsigned digit = static_cast<unsigned>(byte - '0');
    if (m_number > (UINT64_MAX - digit) / 10) {
      Malformed("a literal larger than 64 bits count");
      return 0;
    }
    m_number = m_number * 10 + digit;
    m_sizeDigits = true;
    return 1;
  }
  if (byte == '+' && m_sizeDigits && !m_sizePlus) {
    m_sizePlus = true;
    return 1;
  }
  if (byte == '}' && m_sizeDigits) {
    m_state = State::kLiteralCr;
    return 1;
  }
  Malformed("a \"{\" that does not begin a literal");
  return 0;
}

size_t CImapResponseReader::StepText(const char* data, size_t length) {
  if (m_textFromCode) {
    m_textFromCode = false;
    KeepTokenBytes("[", 1);
    KeepTokenBytes(m_codeBytes.data(), m_codeBytes.size());
    m_codeBytes.clear();
  }
  size_t end = 0;
  while (end < length && data[end] != '\r' && data[end] != '\n' && data[end] != '\0') ++end;
  KeepTokenBytes(data, end);
  if (end < length && data[end] != '\0') {
    // The line end comes next, read as between tokens.
    m_first = false;
    m_depth = 0;
    m_state = State::kTokens;
    Ready(Kind::kText);
  }
  return end;
}
