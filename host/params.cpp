/*
 * Turns the text of a parameter list into a vector of Param values with a single-pass,
 * position-tracking Parser. Run walks comma-separated literals. Literal sends CAST to Cast and
 * anything else to Value, which reads quoted text, N-quoted text, a binary constant, a signed
 * integer or NULL into a Source. Cast then reads the target type and optional length, and Convert
 * builds the typed Param. Every failure goes through Fail, which reports a 1-based position; many
 * paths first reset the position to where the bad token began.
 */
#include "host/params.h"

#include <cctype>
#include <cstdint>

#include "platform/text.h"

namespace host {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string Upper(std::string word) {
  for (char& letter : word) letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  return word;
}

// A value before it has its type: quoted text (N'...' is wide), an integer,
// a binary constant or NULL.
struct Source {
  enum Kind { kText, kWideText, kInteger, kBinary, kNull } kind = kNull;
  std::string bytes;
  int64_t number = 0;
};

// The type of a CAST and what it allows.
struct TypeName {
  const char* name;
  Param::Kind kind;
  int size;     // an integer's bytes
  int longest;  // most declared length; 0 when it takes none
};
// NVARCHAR and NCHAR allow half the declared length of VARCHAR and CHAR; NTEXT and the integer
// types accept no length, since longest is 0.
const TypeName kTypes[] = {
    {"VARCHAR", Param::Kind::kVarchar, 0, 8000},  {"CHAR", Param::Kind::kChar, 0, 8000},
    {"NVARCHAR", Param::Kind::kNVarchar, 0, 4000}, {"NCHAR", Param::Kind::kNChar, 0, 4000},
    {"NTEXT", Param::Kind::kNText, 0, 0},          {"TINYINT", Param::Kind::kInt, 1, 0},
    {"SMALLINT", Param::Kind::kInt, 2, 0},         {"INT", Param::Kind::kInt, 4, 0},
    {"BIGINT", Param::Kind::kInt, 8, 0},
};
// The length T-SQL's CAST gives a character type written without one.
constexpr int kCastLength = 30;

// Holds only the text and a cursor into it, so each instance parses one list once.
class Parser {
 public:
  explicit Parser(const std::string& text) : m_text(text) {}

  // Every parsed literal is appended before the next is read, so on failure `params` keeps the
  // literals that came before the error.
  bool Run(std::vector<Param>* params, std::string* error) {
    SkipSpace();
    // Empty or all-space text is a valid list with no parameters.
    if (AtEnd()) return true;
    for (;;) {
      Param param;
      if (!Literal(&param, error)) return false;
      params->push_back(param);
      SkipSpace();
      if (AtEnd()) return true;
      if (m_text[m_at] != ',') return Fail(error, "expected a comma");
      ++m_at;
      SkipSpace();
      // A trailing comma, as in "1, ", is refused rather than read as an empty last parameter.
      if (AtEnd()) return Fail(error, "expected a parameter after the last comma");
    }
  }

 private:
  bool AtEnd() const { return m_at >= m_text.size(); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(m_text[m_at])) ++m_at;
  }

  // Positions are 1-based: a fault at index 0 reads "at position 1".
  bool Fail(std::string* error, const std::string& what) const {
    *error = what + " at position " + std::to_string(m_at + 1) + " of: " + m_text;
    return false;
  }

  // The word (letters, digits, _) at the current position, upper-cased;
  // the position does not move.
  std::string PeekWord() const {
    // Reads a whole word, so "CASTX" or "NULLS" never matches "CAST" or "NULL".
    size_t end = m_at;
    while (end < m_text.size() && IsWordChar(m_text[end])) ++end;
    return Upper(m_text.substr(m_at, end - m_at));
  }

  bool Expect(char c, std::string* error) {
    SkipSpace();
    if (AtEnd() || m_text[m_at] != c) return Fail(error, std::string("expected ") + c);
    ++m_at;
    return true;
  }

  // Callers reach this only when the position is not at the end, which Value relies on when it
  // reads the current character.
  bool Literal(Param* param, std::string* error) {
    if (PeekWord() == "CAST") return Cast(param, error);
    Source source;
    const size_t start = m_at;
    if (!Value(&source, error)) return false;
    switch (source.kind) {
      case Source::kText: *param = Param::Varchar(source.bytes); return true;
      case Source::kWideText:
        *param = Param::NVarchar(platform::TextToWide(source.bytes));
        return true;
      case Source::kInteger:
        // A bare integer becomes an int, so 3000000000 is refused here even though Number accepted
        // it; CAST(3000000000 AS bigint) carries it.
        if (source.number < INT32_MIN || source.number > INT32_MAX) {
          m_at = start;
          return Fail(error, "integer out of the 32-bit range");
        }
        *param = Param::Int(static_cast<int32_t>(source.number));
        return true;
      case Source::kNull: *param = Param::Null(); return true;
      case Source::kBinary: break;
    }
    // Only a binary constant reaches this point; the position goes back so the error points at its
    // "0x".
    m_at = start;
    return Fail(error, "a binary constant only in CAST(0x... AS type)");
  }

  bool Value(Source* source, std::string* error) {
    const char c = m_text[m_at];
    if (c == '\'') return Quoted(source, error);
    // The N counts as a prefix only when a quote follows it at once; otherwise a word such as NULL
    // is checked further down.
    if ((c == 'N' || c == 'n') && m_at + 1 < m_text.size() && m_text[m_at + 1] == '\'') {
      ++m_at;
      if (!Quoted(source, error)) return false;
      source->kind = Source::kWideText;
      return true;
    }
    // Only "0x" or "0X" starts a binary constant; a leading 0 with any other next character is
    // read as a number.
    if (c == '0' && m_at + 1 < m_text.size() && (m_text[m_at + 1] == 'x' || m_text[m_at + 1] == 'X')) {
      return Binary(source, error);
    }
    if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) {
      return Number(source, error);
    }
    if (PeekWord() == "NULL") {
      m_at += 4;
      source->kind = Source::kNull;
      return true;
    }
    return Fail(error, "expected 'text', N'text', an integer, NULL or CAST(...)");
  }

  // On entry the position is on the opening quote. The text ends at the first single quote that is
  // not followed by another one.
  bool Quoted(Source* source, std::string* error) {
    const size_t start = m_at++;
    std::string value;
    for (;;) {
      if (AtEnd()) {
        // The position returns to the opening quote so the error points at where the text began.
        m_at = start;
        return Fail(error, "unterminated quoted text");
      }
      const char c = m_text[m_at++];
      if (c != '\'') {
        value += c;
        continue;
      }
      // Two quotes in a row stand for one: 'it''s' yields it's.
      if (!AtEnd() && m_text[m_at] == '\'') {
        value += '\'';
        ++m_at;
        continue;
      }
      source->kind = Source::kText;
      source->bytes = value;
      return true;
    }
  }

  // "0x" with no digits yields a constant with no bytes, since zero digits is an even count.
  bool Binary(Source* source, std::string* error) {
    const size_t start = m_at;
    m_at += 2;
    std::string digits;
    while (!AtEnd() && std::isxdigit(static_cast<unsigned char>(m_text[m_at]))) digits += m_text[m_at++];
    // Each byte needs two digits, so 0xABC is refused, and so is 0x12G, because the constant may
    // not run into a word character.
    if (digits.size() % 2 != 0 || (!AtEnd() && IsWordChar(m_text[m_at]))) {
      m_at = start;
      return Fail(error, "malformed binary constant");
    }
    source->kind = Source::kBinary;
    source->bytes.clear();
    // Digits are taken in pairs, first digit high: 0x4142 gives the bytes 0x41 and 0x42.
    for (size_t i = 0; i < digits.size(); i += 2) {
      source->bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
  }

  bool Number(Source* source, std::string* error) {
    const size_t start = m_at;
    bool negative = false;
    // A sign alone is allowed here but then fails the digit count below.
    if (m_text[m_at] == '-' || m_text[m_at] == '+') negative = m_text[m_at++] == '-';
    uint64_t value = 0;
    size_t digits = 0;
    while (!AtEnd() && std::isdigit(static_cast<unsigned char>(m_text[m_at]))) {
      value = value * 10 + static_cast<uint64_t>(m_text[m_at++] - '0');
      // The bound is 2^63, the magnitude of INT64_MIN, so "-9223372036854775808" passes; positive
      // values above INT64_MAX are refused after the loop.
      if (value > 9223372036854775808ULL) {
        m_at = start;
        return Fail(error, "integer out of the 64-bit range");
      }
      ++digits;
    }
    // A number must end at the end of the text, a comma, a closing parenthesis or a space, so
    // "12abc" is malformed rather than read as 12.
    if (digits == 0 || (!AtEnd() && m_text[m_at] != ',' && m_text[m_at] != ')' &&
                        !IsSpace(m_text[m_at]))) {
      m_at = start;
      return Fail(error, "malformed integer");
    }
    if (!negative && value > static_cast<uint64_t>(INT64_MAX)) {
      m_at = start;
      return Fail(error, "integer out of the 64-bit range");
    }
    source->kind = Source::kInteger;
    // Negating in unsigned arithmetic lets a magnitude of 2^63 become INT64_MIN without signed
    // overflow.
    source->number = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
  }

  // On entry PeekWord has already matched CAST, so the four characters are skipped without being
  // checked again.
  bool Cast(Param* param, std::string* error) {
    const size_t start = m_at;
    m_at += 4;
    if (!Expect('(', error)) return false;
    SkipSpace();
    if (AtEnd()) return Fail(error, "expected a value");
    Source source;
    if (!Value(&source, error)) return false;
    SkipSpace();
    // Value stops before any space, so the space before AS is skipped first; PeekWord also refuses
    // a run-on word such as "ASX".
    if (PeekWord() != "AS") return Fail(error, "expected AS");
    m_at += 2;
    SkipSpace();
    const std::string name = PeekWord();
    const TypeName* type = nullptr;
    for (const TypeName& known : kTypes) {
      if (name == known.name) type = &known;
    }
    if (type == nullptr) return Fail(error, "expected varchar, char, nvarchar, nchar, ntext, tinyint, smallint, int or bigint");
    m_at += name.size();
    // A character type written without a length takes kCastLength; integer types and NTEXT ignore
    // this value for anything but a NULL.
    int length = kCastLength;
    SkipSpace();
    // Only types with a longest length may have one, so "ntext(5)" or "int(4)" falls through to
    // the closing-parenthesis check and fails there.
    if (type->longest > 0 && !AtEnd() && m_text[m_at] == '(') {
      ++m_at;
      SkipSpace();
      int64_t declared = 0;
      size_t digits = 0;
      // Reading stops after six digits, so a very long length cannot overflow and is refused by
      // the range test instead.
      while (!AtEnd() && std::isdigit(static_cast<unsigned char>(m_text[m_at])) && digits < 6) {
        declared = declared * 10 + (m_text[m_at++] - '0');
        ++digits;
      }
      // With VARCHAR, 8000 is accepted and 8001 or 0 is refused.
      if (digits == 0 || declared < 1 || declared > type->longest) {
        return Fail(error, "a length of 1 to " + std::to_string(type->longest));
      }
      length = static_cast<int>(declared);
      if (!Expect(')', error)) return false;
    }
    if (!Expect(')', error)) return false;
    // The position goes back to CAST so the refusal points at the whole expression.
    if (!Convert(source, *type, length, param)) {
      m_at = start;
      return Fail(error, "cannot CAST this value AS " + Upper(type->name));
    }
    return true;
  }

  // The value in the type, as T-SQL's CAST makes it; false where it refuses.
  static bool Convert(const Source& source, const TypeName& type, int length, Param* param) {
    using Kind = Param::Kind;
    // A NULL carries a byte size: 4 for INT, -1 for NTEXT, twice the length for NVARCHAR and NCHAR
    // (NCHAR(10) gives 20), and the length itself for VARCHAR and CHAR.
    if (source.kind == Source::kNull) {
      const int declared = type.kind == Kind::kInt     ? type.size
                           : type.kind == Kind::kNText ? -1
                           : type.kind == Kind::kNVarchar || type.kind == Kind::kNChar ? 2 * length
                                                                                        : length;
      *param = Param::NullOf(type.kind, declared);
      return true;
    }
    // Only an integer source converts to an integer type: CAST('5' AS int) and CAST(0x05 AS int)
    // are both refused.
    if (type.kind == Kind::kInt) {
      if (source.kind != Source::kInteger) return false;
      const int bits = 8 * type.size;
      // Shifting avoids literal limits: SMALLINT has bits 16 and range -(1<<15) to (1<<15)-1, so
      // -32768 to 32767. TINYINT is unsigned, 0 to 255, and BIGINT uses the int64 limits directly.
      const int64_t lowest = type.size == 1 ? 0 : type.size == 8 ? INT64_MIN : -(int64_t{1} << (bits - 1));
      const int64_t highest = type.size == 1 ? 255 : type.size == 8 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
      if (source.number < lowest || source.number > highest) return false;
      *param = Param::Integer(source.number, type.size);
      return true;
    }
    const bool wide = type.kind == Kind::kNVarchar || type.kind == Kind::kNChar || type.kind == Kind::kNText;
    std::string bytes;
    std::u16string units;
    // Both a byte form and a UTF-16 form are built for every source, and the target type picks
    // which one the Param receives.
    switch (source.kind) {
      case Source::kText:
        bytes = source.bytes;
        units = platform::TextToWide(source.bytes);
        break;
      case Source::kWideText:
        units = platform::TextToWide(source.bytes);
        platform::WideToText(units.data(), units.size(), false, &bytes);
        break;
      case Source::kInteger:
        bytes = std::to_string(source.number);
        units = platform::TextToWide(bytes);
        break;
      case Source::kBinary:
        // A wide type takes the binary bytes as UTF-16 code units, two bytes each, so an odd count
        // such as 0x414 cannot be split and is refused.
        if (wide && source.bytes.size() % 2 != 0) return false;
        bytes = source.bytes;
        units = platform::Utf16LeUnits(source.bytes.data(), source.bytes.size());
        break;
      case Source::kNull: break;
    }
    switch (type.kind) {
      case Kind::kVarchar: *param = Param::Varchar(bytes, length); break;
      case Kind::kChar: *param = Param::Char(bytes, length); break;
      case Kind::kNVarchar: *param = Param::NVarchar(units, length); break;
      case Kind::kNChar: *param = Param::NChar(units, length); break;
      case Kind::kNText: *param = Param::NText(units); break;
      default: return false;
    }
    return true;
  }

  // A reference to the caller's string: the Parser must not outlive the text it was built on.
  const std::string& m_text;
  size_t m_at = 0;
};

}  // namespace

bool ParseParams(const std::string& text, std::vector<Param>* params, std::string* error) {
  // Any earlier contents of `params` are dropped, even when parsing then fails.
  params->clear();
  Parser parser(text);
  return parser.Run(params, error);
}

}  // namespace host
