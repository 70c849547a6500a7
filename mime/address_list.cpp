// Address lists (RFC 5322 3.4 and the obsolete forms of 4.4), read leniently
// into their display form: each mailbox as `name <address>` or `address`,
// a group as `name: member, member;`, members joined by ", ". Comments are
// dropped, except that a mailbox without a display name takes its first
// comment as one (the old `address (Full Name)` form). A display name that
// holds any of ()<>@,:;.\"[] is quoted, with \ before " and \. Routes
// (`<@a,@b:x@y>`) are dropped; an address without angle brackets after
// words (`Full Name x@y`) takes those words as its display name; empty
// members are skipped.
#include <cstring>
#include <vector>

#include "mime/decoded_text.h"
#include "mime/field_decoder.h"
#include "platform/text.h"

namespace {

using Kind = AddressToken::Kind;
using Token = AddressToken;

// What a byte is to the tokenizer, looked up in one step: white space, a
// special, a byte that ends an atom (both of those, and the openers of
// comments, quoted strings and literals), "=", which may begin an encoded
// word inside one; and for PlainAddressList, a byte that no plain list
// holds, one that makes a display name quoted, and one that divides a list
// (angle brackets and the comma).
enum : unsigned char {
  kSpaceByte = 1,
  kSpecialByte = 2,
  kEndsAtomByte = 4,
  kEqualsByte = 8,
  kNotPlainByte = 16,
  kQuotesNameByte = 32,
  kDividesByte = 64
};
struct ByteClasses {
  unsigned char of[256] = {};
  constexpr ByteClasses() {
    for (const char c : {' ', '\t'}) of[static_cast<unsigned char>(c)] = kSpaceByte | kEndsAtomByte;
    for (const char c : {'<', '>', '@', ',', ':', ';', '.', ']'}) {
      of[static_cast<unsigned char>(c)] = kSpecialByte | kEndsAtomByte;
    }
    for (const char c : {'(', '"', '['}) of[static_cast<unsigned char>(c)] = kEndsAtomByte;
    of[static_cast<unsigned char>('=')] = kEqualsByte;
    for (int byte = 0; byte < 256; ++byte) {
      if ((byte < 0x20 && byte != '\t') || byte >= 0x7F) of[byte] |= kNotPlainByte;
    }
    for (const char c : {'"', '(', ')', '[', ']', '\\', ':', ';'}) {
      of[static_cast<unsigned char>(c)] |= kNotPlainByte;
    }
    for (const char c : {'(', ')', '<', '>', '@', ',', ':', ';', '\\', '"', '[', ']', '.'}) {
      of[static_cast<unsigned char>(c)] |= kQuotesNameByte;
    }
    for (const char c : {'<', '>', ','}) of[static_cast<unsigned char>(c)] |= kDividesByte;
  }
};
constexpr ByteClasses kByteClasses;

unsigned char ClassOf(char c) { return kByteClasses.of[static_cast<unsigned char>(c)]; }

bool IsSpace(char c) { return (kByteClasses.of[static_cast<unsigned char>(c)] & kSpaceByte) != 0; }
bool IsSpecial(char c) {
  return (kByteClasses.of[static_cast<unsigned char>(c)] & kSpecialByte) != 0;
}
// The specials of RFC 5322, for which a display name (with the dot) or a
// local part (without it) is quoted.
bool NeedsQuotes(char16_t c, bool dot) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ':':
    case ';':
    case '\\':
    case '"':
    case '[':
    case ']':
      return true;
    case '.':
      return dot;
    default:
      return false;
  }
}

void Tokenize(const std::string& raw, std::vector<Token>* tokens) {
  const char* data = raw.data();
  const size_t length = raw.size();
  size_t i = 0;
  while (i < length) {
    const char c = data[i];
    size_t j = i + 1;
    if (IsSpace(c)) {
      while (j < length && IsSpace(data[j])) ++j;
      tokens->push_back({Kind::kSpace, i, j});
    } else if (c == '(') {
      int depth = 1;
      while (j < length && depth > 0) {
        if (data[j] == '\\') {
          j += 2;
          continue;
        }
        if (data[j] == '(') ++depth;
        if (data[j] == ')') --depth;
        ++j;
      }
      if (j > length) j = length;
      tokens->push_back({Kind::kComment, i + 1, depth == 0 ? j - 1 : j});
    } else if (c == '"') {
      while (j < length && data[j] != '"') j += data[j] == '\\' ? 2 : 1;
      if (j > length) j = length;
      tokens->push_back({Kind::kQuoted, i + 1, j});
      if (j < length) ++j;
    } else if (c == '[') {
      while (j < length && data[j] != ']') ++j;
      if (j < length) ++j;
      tokens->push_back({Kind::kLiteral, i, j});
    } else if (IsSpecial(c)) {
      tokens->push_back({Kind::kSpecial, i, j});
    } else {
      EncodedWordSpan word;
      if (ScanEncodedWord(data + i, length - i, &word)) {
        j = i + word.length;
        tokens->push_back({Kind::kWord, i, j});
      } else {
        // An atom, up to a special or an encoded word inside it.
        while (j < length) {
          const unsigned char byteClass = kByteClasses.of[static_cast<unsigned char>(data[j])];
          if ((byteClass & kEndsAtomByte) != 0) break;
          if ((byteClass & kEqualsByte) != 0 && j + 1 < length && data[j + 1] == '?' &&
              ScanEncodedWord(data + j, length - j, &word)) {
            break;
          }
          ++j;
        }
        tokens->push_back({Kind::kAtom, i, j});
      }
    }
    i = j;
  }
}

bool Is(const Token& token, const std::string& raw, char special) {
  return token.kind == Kind::kSpecial && raw[token.begin] == special;
}

bool IsGap(const Token& token) {
  return token.kind == Kind::kSpace || token.kind == Kind::kComment;
}

// The content of a quoted string or comment with its quoted pairs undone.
void Unescape(const std::string& raw, const Token& token, std::string* out) {
  out->clear();
  for (size_t i = token.begin; i < token.end; ++i) {
    if (raw[i] == '\\' && i + 1 < token.end) ++i;
    out->push_back(raw[i]);
  }
}

void AppendQuoted(const std::u16string& name, std::u16string* out) {
  bool needed = false;
  for (const char16_t c : name) {
    if (NeedsQuotes(c, true)) {
      needed = true;
      break;
    }
  }
  if (!needed) {
    out->append(name);
    return;
  }
  out->push_back(u'"');
  for (const char16_t c : name) {
    if (c == u'"' || c == u'\\') out->push_back(u'\\');
    out->push_back(c);
  }
  out->push_back(u'"');
}

void Trim(std::u16string* text) {
  size_t end = text->size();
  while (end > 0 && ((*text)[end - 1] == u' ' || (*text)[end - 1] == u'\t')) --end;
  size_t begin = 0;
  while (begin < end && ((*text)[begin] == u' ' || (*text)[begin] == u'\t')) ++begin;
  text->erase(end);
  text->erase(0, begin);
}

class CAddressReader {
 public:
  CAddressReader(CFieldDecoder& decoder, const std::string& raw)
      : m_decoder(decoder),
        m_raw(raw),
        m_ascii(platform::IsAscii(raw.data(), raw.size())),
        m_rawUtf8(m_ascii || platform::IsUtf8(raw.data(), raw.size())),
        m_scratch(decoder.Scratch()),
        m_tokens(m_scratch.tokens) {
    m_tokens.clear();
    Tokenize(raw, &m_tokens);
  }

  void Read(std::u16string* display, std::string* firstAddress) {
    m_display = display;
    m_first = firstAddress;
    size_t start = 0;         // the current member's first token
    size_t groupMembers = 0;  // members written in the current group
    bool inGroup = false;
    bool inAngle = false;
    for (size_t i = 0; i < m_tokens.size(); ++i) {
      const Token& token = m_tokens[i];
      if (token.kind != Kind::kSpecial) continue;
      const char c = m_raw[token.begin];
      if (c == '<') inAngle = true;
      if (c == '>') inAngle = false;
      if (inAngle) continue;  // a route's commas and colon stay inside
      // Outside a group a semicolon separates too, as some senders use it.
      if (c == ',' || c == ';') {
        if (Mailbox(start, i, inGroup && groupMembers > 0)) ++groupMembers;
        start = i + 1;
        if (c == ';' && inGroup) {
          m_display->push_back(u';');
          inGroup = false;
        }
      } else if (c == ':' && !inGroup) {
        if (!m_display->empty()) m_display->append(u", ");
        Phrase(start, i, &m_scratch.name);
        AppendQuoted(m_scratch.name, m_display);
        m_display->push_back(u':');
        inGroup = true;
        groupMembers = 0;
        start = i + 1;
      }
    }
    if (Mailbox(start, m_tokens.size(), inGroup && groupMembers > 0)) ++groupMembers;
    if (inGroup) m_display->push_back(u';');  // a group left open
    m_decoder.EndValue();
  }

 private:
  // The display name of tokens [from, to): words with one space where the
  // source had white space or comments.
  void Phrase(size_t from, size_t to, std::u16string* out) {
    out->clear();
    if (PlainPhrase(from, to, out)) return;
    CDecodedText text(m_decoder, m_rawUtf8, out);
    bool gap = false;
    bool any = false;
    for (size_t i = from; i < to; ++i) {
      const Token& token = m_tokens[i];
      if (IsGap(token)) {
        gap = true;
        continue;
      }
      if (gap && any) text.Space(" ", 1);
      gap = false;
      any = true;
      if (token.kind == Kind::kWord) {
        EncodedWordSpan word;
        ScanEncodedWord(m_raw.data() + token.begin, token.end - token.begin, &word);
        text.Word(word);
      } else if (token.kind == Kind::kQuoted) {
        Unescape(m_raw, token, &m_scratch.text);
        text.Flush();
        text.Text(m_scratch.text.data(), m_scratch.text.size());
        text.Flush();
      } else {
        text.Literal(m_raw.data() + token.begin, token.end - token.begin);
      }
    }
    text.Flush();
    Trim(out);
  }

  // Phrase for the common case, ASCII without encoded words or quoted
  // strings: its words as they stand. False, with nothing written, for any
  // other.
  bool PlainPhrase(size_t from, size_t to, std::u16string* out) {
    if (!m_ascii) return false;
    for (size_t i = from; i < to; ++i) {
      if (m_tokens[i].kind == Kind::kWord || m_tokens[i].kind == Kind::kQuoted) return false;
    }
    bool gap = false;
    for (size_t i = from; i < to; ++i) {
      const Token& token = m_tokens[i];
      if (IsGap(token)) {
        gap = true;
        continue;
      }
      if (gap && !out->empty()) out->push_back(u' ');
      gap = false;
      platform::AppendAscii(m_raw.data() + token.begin, token.end - token.begin, out);
    }
    Trim(out);
    return true;
  }

  // The first comment among tokens [from, to), decoded.
  bool Comment(size_t from, size_t to, std::u16string* out) {
    for (size_t i = from; i < to; ++i) {
      if (m_tokens[i].kind != Kind::kComment) continue;
      out->clear();
      Unescape(m_raw, m_tokens[i], &m_scratch.text);
      CDecodedText text(m_decoder, m_rawUtf8, out);
      text.Text(m_scratch.text.data(), m_scratch.text.size());
      text.Flush();
      Trim(out);
      if (!out->empty()) return true;
    }
    return false;
  }

  // The address of tokens [from, to): the local part, "@" and the domain,
  // without white space and comments; a quoted local part keeps its quotes
  // only where it needs them.
  void AddrSpec(size_t from, size_t to, std::u16string* out) {
    if (PlainAddrSpec(from, to, out)) return;
    std::string& local = m_scratch.local;
    std::string& domain = m_scratch.domain;
    local.clear();
    domain.clear();
    bool at = false;
    for (size_t i = from; i < to; ++i) {
      const Token& token = m_tokens[i];
      if (IsGap(token)) continue;
      if (!at && Is(token, m_raw, '@')) {
        at = true;
        continue;
      }
      std::string& part = at ? domain : local;
      if (token.kind == Kind::kQuoted) {
        Unescape(m_raw, token, &m_scratch.text);
        part += m_scratch.text;
      } else {
        part.append(m_raw, token.begin, token.end - token.begin);
      }
    }
    bool quote = false;
    for (const char c : local) {
      if (IsSpace(c) || NeedsQuotes(static_cast<unsigned char>(c), false)) quote = true;
    }
    std::string& address = m_scratch.address;
    address.clear();
    if (quote) {
      address.push_back('"');
      for (const char c : local) {
        if (c == '"' || c == '\\') address.push_back('\\');
        address.push_back(c);
      }
      address.push_back('"');
    } else {
      address = local;
    }
    if (at) {
      address.push_back('@');
      address += domain;
    }
    out->clear();
    CDecodedText text(m_decoder, m_rawUtf8, out);
    text.Literal(address.data(), address.size());
    text.Flush();
  }

  // AddrSpec for the common case: ASCII, one run of the raw text (no white
  // space, comment or quoted string inside), with a local part that needs
  // no quotes, which then stands as it is. False, with nothing written,
  // for any other.
  bool PlainAddrSpec(size_t from, size_t to, std::u16string* out) {
    if (!m_ascii) return false;
    size_t at = to;  // the first "@"
    for (size_t i = from; i < to; ++i) {
      const Token& token = m_tokens[i];
      if (IsGap(token) || token.kind == Kind::kQuoted) return false;
      if (at == to && Is(token, m_raw, '@')) at = i;
    }
    out->clear();
    if (from == to) return true;
    const size_t begin = m_tokens[from].begin;
    const size_t localEnd = at < to ? m_tokens[at].begin : m_tokens[to - 1].end;
    for (size_t i = begin; i < localEnd; ++i) {
      if (IsSpace(m_raw[i]) || NeedsQuotes(static_cast<unsigned char>(m_raw[i]), false)) {
        return false;
      }
    }
    platform::AppendAscii(m_raw.data() + begin, m_tokens[to - 1].end - begin, out);
    return true;
  }

  // Writes the mailbox of tokens [from, to) to the display form; false
  // when there is none (an empty member).
  bool Mailbox(size_t from, size_t to, bool afterMember) {
    size_t open = to;
    size_t close = to;
    bool words = false;
    for (size_t i = from; i < to; ++i) {
      if (!IsGap(m_tokens[i])) words = true;
      if (open == to && Is(m_tokens[i], m_raw, '<')) open = i;
      if (open != to && close == to && Is(m_tokens[i], m_raw, '>')) close = i;
    }
    if (!words) return false;
    std::u16string& name = m_scratch.name;
    std::u16string& address = m_scratch.bareAddress;
    bool angle = open != to;
    if (angle) {
      size_t addrFrom = open + 1;
      // A route: everything up to its colon goes.
      for (size_t i = open + 1; i < close; ++i) {
        if (Is(m_tokens[i], m_raw, ':')) addrFrom = i + 1;
      }
      AddrSpec(addrFrom, close, &address);
      Phrase(from, open, &name);
    } else {
      size_t local = LocalPartStart(from, to);
      AddrSpec(local, to, &address);
      Phrase(from, local, &name);
    }
    if (name.empty()) Comment(from, to, &name);

    if (afterMember || (!m_display->empty() && m_display->back() != u':')) {
      m_display->append(u", ");
    } else if (!m_display->empty()) {
      m_display->push_back(u' ');
    }
    if (!name.empty()) {
      AppendQuoted(name, m_display);
      m_display->append(u" <");
      m_display->append(address);
      m_display->push_back(u'>');
    } else if (address.empty()) {
      m_display->append(u"<>");
    } else {
      m_display->append(address);
    }
    if (!m_firstTaken) {
      m_firstTaken = true;
      if (m_first != nullptr) {
        m_first->clear();
        platform::AppendUtf8From16(address.data(), address.size(), m_first);
      }
    }
    return true;
  }

  // Without angle brackets: where the address begins. Words before it,
  // apart from it by white space, are a display name; a dot joins the words
  // of the local part across white space (the obsolete form).
  size_t LocalPartStart(size_t from, size_t to) {
    size_t at = to;
    for (size_t i = from; i < to; ++i) {
      if (Is(m_tokens[i], m_raw, '@')) {
        at = i;
        break;
      }
    }
    if (at == to) return from;  // a bare local part: all of it
    size_t i = at;
    while (i > from && IsGap(m_tokens[i - 1])) --i;
    size_t start = i;
    while (i > from) {
      const Token& before = m_tokens[i - 1];
      if (IsGap(before)) {
        size_t j = i - 1;
        while (j > from && IsGap(m_tokens[j - 1])) --j;
        // White space ends the local part unless a dot stands on either side.
        if (j == from) break;
        if (!Is(m_tokens[j - 1], m_raw, '.') && !Is(m_tokens[i], m_raw, '.')) break;
        i = j;
        continue;
      }
      if (before.kind == Kind::kSpecial && !Is(before, m_raw, '.')) break;
      --i;
      start = i;
    }
    return start;
  }

  CFieldDecoder& m_decoder;
  const std::string& m_raw;
  bool m_ascii;
  bool m_rawUtf8;
  CFieldDecoder::CScratch& m_scratch;
  std::vector<Token>& m_tokens;
  std::u16string* m_display = nullptr;
  std::string* m_first = nullptr;
  bool m_firstTaken = false;
};

}  // namespace

namespace {

// ASCII bytes as UTF-16 units at `to`; the end of what was written.
char16_t* Widened(const char* from, size_t count, char16_t* to) {
  for (const char* const end = from + count; from != end; ++from) {
    *to++ = static_cast<unsigned char>(*from);
  }
  return to;
}

}  // namespace

// One pass over the bytes, each member written as it is read: words up to
// "<" (a display name, white space between them as one space, quoted when
// it holds a special or a dot) and the address to ">"; or a lone address,
// up to "," or the end. Any other form is the token reader's: white space
// inside a lone address or an address, "<" or "," inside an address, ">"
// before "<", anything but white space after ">".
bool PlainAddressList(const std::string& raw, std::u16string* display, std::string* first) {
  // What ends a run of bytes written as they stand.
  constexpr unsigned char kEndsRun = kSpaceByte | kNotPlainByte | kEqualsByte | kDividesByte;
  const char* p = raw.data();
  const char* const end = p + raw.size();
  // What `display` held is written over: its length is room already made.
  std::u16string& out = *display;
  size_t used = 0;
  bool firstTaken = false;
  bool anyMember = false;
  while (true) {
    while (p != end && IsSpace(*p)) ++p;
    if (p == end) break;
    if (*p == ',') {
      ++p;  // an empty member
      continue;
    }
    // A member writes at most its bytes and six more: ", ", two quotes, the
    // space before "<" and a ">" the list left out.
    const size_t room = used + static_cast<size_t>(end - p) + 6;
    if (out.size() < room) out.resize(room);
    char16_t* to = &out[used];
    if (anyMember) {
      *to++ = u',';
      *to++ = u' ';
    }
    anyMember = true;
    char16_t* const name = to;
    const char* const member = p;
    unsigned char seen = 0;   // the classes of the bytes written
    bool space = false;       // white space after the last byte written
    bool innerSpace = false;  // white space between bytes written
    // Runs of bytes, up to "<", ">", "," or the end.
    while (true) {
      const char* const run = p;
      while (p != end && (ClassOf(*p) & kEndsRun) == 0) seen |= ClassOf(*p++);
      if (p != end && (ClassOf(*p) & kEqualsByte) != 0) {
        if (p + 1 != end && p[1] == '?') return false;  // an encoded word
        ++p;  // "=" alone is a byte like the others
      }
      if (p != run) {
        if (space) {
          *to++ = u' ';
          innerSpace = true;
          space = false;
        }
        to = Widened(run, static_cast<size_t>(p - run), to);
        continue;
      }
      if (p == end) break;
      const unsigned char byteClass = ClassOf(*p);
      if ((byteClass & kSpaceByte) != 0) {
        space = true;
        ++p;
        continue;
      }
      if ((byteClass & kNotPlainByte) != 0) return false;
      break;  // "<", ">" or ","
    }
    const size_t nameLength = static_cast<size_t>(to - name);
    if (p != end && *p == '>') return false;
    if (p == end || *p == ',') {
      // A lone address, written as it stands; the comma, if any, starts
      // the next member as an empty one.
      if (innerSpace) return false;
      if (!firstTaken) {
        firstTaken = true;
        if (first != nullptr) platform::SetBytes(*first, member, nameLength);
      }
      used = static_cast<size_t>(to - out.data());
      continue;
    }
    // The address, from "<" to ">" or the end.
    const char* const address = ++p;
    while (true) {
      while (p != end && (ClassOf(*p) & kEndsRun) == 0) ++p;
      if (p == end || *p == '>') break;
      if ((ClassOf(*p) & kEqualsByte) == 0 || (p + 1 != end && p[1] == '?')) return false;
      ++p;
    }
    const size_t addressLength = static_cast<size_t>(p - address);
    if (p != end) ++p;  // the ">"
    while (p != end && IsSpace(*p)) ++p;
    if (p != end && *p != ',') return false;
    if (!firstTaken) {
      firstTaken = true;
      if (first != nullptr) platform::SetBytes(*first, address, addressLength);
    }
    if (nameLength == 0) {
      if (addressLength == 0) {
        *to++ = u'<';
        *to++ = u'>';
      } else {
        to = Widened(address, addressLength, to);
      }
    } else {
      if ((seen & kQuotesNameByte) != 0) {
        std::memmove(name + 1, name, nameLength * sizeof *name);
        *name = u'"';
        to = name + 1 + nameLength;
        *to++ = u'"';
      }
      *to++ = u' ';
      *to++ = u'<';
      to = Widened(address, addressLength, to);
      *to++ = u'>';
    }
    used = static_cast<size_t>(to - out.data());
  }
  out.resize(used);
  return true;
}

void ReadAddressList(CFieldDecoder& decoder, const std::string& raw, std::u16string* display,
                     std::string* firstAddress) {
  CAddressReader(decoder, raw).Read(display, firstAddress);
}

void CFieldDecoder::Addresses(const std::string& raw, std::u16string* display,
                              std::string* firstAddress) {
  std::u16string ignored;
  if (display == nullptr) display = &ignored;
  if (firstAddress != nullptr) firstAddress->clear();
  if (PlainAddressList(raw, display, firstAddress)) {
    EndValue();
    return;
  }
  display->clear();
  if (firstAddress != nullptr) firstAddress->clear();
  ReadAddressList(*this, raw, display, firstAddress);
}
