/*
 * Parses a value-and-parameters field in one pass into a lower-case value and a list of
 * parameters, splitting each RFC 2231 star form into a section number and an extended flag. Find
 * gathers one parameter's pieces into bytes and an optional charset. DecodeParameterText turns
 * those into trimmed UTF-16 through the field decoder, which also counts unknown charsets.
 */
#include "mime/field_parameters.h"

#include <algorithm>

#include "platform/charset.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Skips a comment that begins at `i` ("("), nested and with quoted pairs.
size_t SkipComment(const std::string& raw, size_t i) {
  // A backslash skips itself and the next byte, so "\)" closes nothing. "(a(b)c)x" returns the
  // index of "x"; an unclosed comment returns the size.
  int depth = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    ++i;
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) break;
  }
  return i < raw.size() ? i : raw.size();
}

size_t SkipSpaceAndComments(const std::string& raw, size_t i) {
  while (i < raw.size()) {
    if (IsSpace(raw[i])) {
      ++i;
    } else if (raw[i] == '(') {
      i = SkipComment(raw, i);
    } else {
      break;
    }
  }
  return i;
}

// "%41%" gives the bytes "A%".
void AppendPercentDecoded(const std::string& text, size_t from, std::string* out) {
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out->push_back(static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2])));
      i += 2;
    } else {
      out->push_back(text[i]);  // a "%" that starts no escape stands for itself
    }
  }
}

void Trim(std::u16string* text) {
  auto space = [](char16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t end = text->size();
  while (end > 0 && space((*text)[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && space((*text)[begin])) ++begin;
  *text = text->substr(begin, end - begin);
}

}  // namespace

void CFieldParameters::Parse(const std::string& raw) {
  m_value.clear();
  m_parameters.clear();
  size_t i = 0;
  // White space, comments and double quotes are dropped while the bytes between them stay, so "
  // Text/Plain (x)" becomes "text/plain". Quotes are not tracked, so any ";" ends the value.
  while (i < raw.size() && raw[i] != ';') {
    if (raw[i] == '(') {
      i = SkipComment(raw, i);
      continue;
    }
    if (!IsSpace(raw[i]) && raw[i] != '"') m_value.push_back(Lower(raw[i]));
    ++i;
  }
  while (i < raw.size()) {
    ++i;  // the ";"
    i = SkipSpaceAndComments(raw, i);
    Parameter parameter;
    while (i < raw.size() && raw[i] != '=' && raw[i] != ';' && raw[i] != '(' && !IsSpace(raw[i])) {
      parameter.name.push_back(Lower(raw[i++]));
    }
    i = SkipSpaceAndComments(raw, i);
    // A parameter without "=" or without a name is skipped up to the next ";".
    if (i >= raw.size() || raw[i] != '=' || parameter.name.empty()) {
      while (i < raw.size() && raw[i] != ';') ++i;
      continue;
    }
    i = SkipSpaceAndComments(raw, i + 1);
    if (i < raw.size() && raw[i] == '"') {
      // Each escaped byte is kept without its backslash; an unclosed quote runs to the end of the
      // field.
      for (++i; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        parameter.value.push_back(raw[i]);
      }
      if (i < raw.size()) ++i;
    } else {
      // A token, read leniently: anything up to white space or ";", as
      // mail programs put "=", "?" and "/" in unquoted values.
      while (i < raw.size() && raw[i] != ';' && raw[i] != '(' && !IsSpace(raw[i])) {
        parameter.value.push_back(raw[i++]);
      }
    }
    while (i < raw.size() && raw[i] != ';') ++i;  // anything after the value
    // name*, name*N, name*N*: RFC 2231's forms.
    const size_t star = parameter.name.find('*');
    // "title*" gives extended with section -1, "title*0" section 0 plain, and "title*1*" section 1
    // extended, each cut to "title". Any other rest, such as "x", leaves the name whole and not
    // extended. Four digits at most keep stoi within int.
    if (star != std::string::npos) {
      std::string rest = parameter.name.substr(star + 1);
      if (!rest.empty() && rest.back() == '*') {
        parameter.extended = true;
        rest.pop_back();
      } else if (rest.empty()) {
        parameter.extended = true;
      }
      const bool number =
          !rest.empty() && rest.size() <= 4 &&
          std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (rest.empty() || number) {
        parameter.section = rest.empty() ? -1 : std::stoi(rest);
        parameter.name.resize(star);
      } else {
        parameter.extended = false;  // not a form of RFC 2231: a name as it stands
      }
    }
    m_parameters.push_back(std::move(parameter));
  }
}

bool CFieldParameters::Find(const char* name, CParameterValue* value) const {
  value->bytes.clear();
  value->charset.clear();
  value->extended = false;
  const Parameter* plain = nullptr;
  const Parameter* single = nullptr;  // name*=
  std::vector<const Parameter*> sections;
  // Only the first plain occurrence and the first "name*=" are kept, while every section is
  // gathered.
  for (const Parameter& parameter : m_parameters) {
    if (parameter.name != name) continue;
    if (parameter.section >= 0) {
      sections.push_back(&parameter);
    } else if (parameter.extended) {
      if (single == nullptr) single = &parameter;
    } else if (plain == nullptr) {
      plain = &parameter;
    }
  }
  if (single == nullptr && sections.empty()) {
    if (plain == nullptr) return false;
    value->bytes = plain->value;
    return true;
  }
  // A "name*=" form wins over sections. Otherwise the stable sort keeps field order among equal
  // numbers, so unique keeps the first of each; gaps between numbers are not checked.
  if (single != nullptr) {
    sections.assign(1, single);
  } else {
    // In the order of their numbers; of a number given twice, the first.
    std::stable_sort(sections.begin(), sections.end(), [](const Parameter* a, const Parameter* b) {
      return a->section < b->section;
    });
    sections.erase(std::unique(sections.begin(), sections.end(),
                               [](const Parameter* a, const Parameter* b) {
                                 return a->section == b->section;
                               }),
                   sections.end());
  }
  // Set for any star form, even when no section ends in "*"; plain sections are joined as sent.
  value->extended = true;
  for (size_t k = 0; k < sections.size(); ++k) {
    const Parameter& section = *sections[k];
    if (!section.extended) {
      value->bytes += section.value;
      continue;
    }
    size_t from = 0;
    // Only the lowest-numbered section, when extended and holding two "'", gives the charset, and
    // the language is dropped. "name*0*=utf-8''a%20b" with "name*1=c" gives charset "utf-8" and
    // the bytes "a bc".
    if (k == 0) {
      // charset'language' before the text
      const size_t first = section.value.find('\'');
      const size_t second =
          first == std::string::npos ? first : section.value.find('\'', first + 1);
      if (second != std::string::npos) {
        value->charset = section.value.substr(0, first);
        from = second + 1;
      }
    }
    AppendPercentDecoded(section.value, from, &value->bytes);
  }
  return true;
}

// Exactly one "/" with text on both sides: "text/plain" passes, while "text", "/plain" and "a/b/c"
// give empty.
std::string MediaType(const CFieldParameters& contentType) {
  const std::string& value = contentType.Value();
  const size_t slash = value.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == value.size() ||
      value.find('/', slash + 1) != std::string::npos) {
    return std::string();
  }
  return value;
}

void DecodeParameterText(CFieldDecoder& decoder, const CParameterValue& value,
                         std::u16string* out) {
  out->clear();
  // A plain value may hold encoded words; Unstructured also ends the value.
  if (!value.extended) {
    decoder.Unstructured(value.bytes, out);
    Trim(out);
    return;
  }
  const std::string& bytes = value.bytes;
  const platform::CharsetEntry* entry = nullptr;
  // With no charset named, bytes are UTF-8 when valid UTF-8, else windows-1252. A named charset
  // goes through Charset, and EndValue then counts any unknown name once for this parameter.
  if (value.charset.empty()) {
    entry = platform::IsUtf8(bytes.data(), bytes.size()) ? platform::FindCharset("utf-8", 5)
                                                         : &platform::Windows1252();
  } else {
    entry = &decoder.Charset(value.charset.data(), value.charset.size());
  }
  decoder.Decoder(*entry).Append(bytes.data(), bytes.size(), out);
  decoder.EndValue();
  Trim(out);
}
