// Address lists (RFC 5322 3.4 and the obsolete forms of 4.4), read leniently
// into their display form: each mailbox as `name <address>` or `address`,
// a group as `name: member, member;`, members joined by ", ". Comments are
// dropped, except that a mailbox without a display name takes its first
// comment as one (the old `address (Full Name)` form). A display name that
// holds any of ()<>@,:;.\"[] is quoted, with \ before " and \. Routes
// (`<@a,@b:x@y>`) are dropped; an address without angle brackets after
// words (`Full Name x@y`) takes those words as its display name; empty
// members are skipped.
#include <vector>

#include "mime/decoded_text.h"
#include "mime/field_decoder.h"

namespace {

using Kind = AddressToken::Kind;
using Token = AddressToken;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }
bool IsSpecial(char c) {
  return c == '<' || c == '>' || c == '@' || c == ',' || c == ':' || c == ';' || c == '.' ||
         c == ']';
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

bool EndsAtom(char c) { return IsSpace(c) || IsSpecial(c) || c == '(' || c == '"' || c == '['; }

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
        while (j < length && !EndsAtom(data[j]) &&
               !(data[j] == '=' && j + 1 < length && data[j + 1] == '?' &&
                 ScanEncodedWord(data + j, length - j, &word))) {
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
        m_rawUtf8(platform::IsUtf8(raw.data(), raw.size())),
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
    std::u16string& address = m_scratch.spec;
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
        AppendUtf8From16(address, m_first);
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
  bool m_rawUtf8;
  CFieldDecoder::CScratch& m_scratch;
  std::vector<Token>& m_tokens;
  std::u16string* m_display = nullptr;
  std::string* m_first = nullptr;
  bool m_firstTaken = false;
};

}  // namespace

void CFieldDecoder::Addresses(const std::string& raw, std::u16string* display,
                              std::string* firstAddress) {
  std::u16string ignored;
  if (display == nullptr) display = &ignored;
  display->clear();
  if (firstAddress != nullptr) firstAddress->clear();
  CAddressReader(*this, raw).Read(display, firstAddress);
}
