/*
 * A scriptable IMAP server for tests. The listener is given Serve as its callback, with a client
 * and a connection number. Serve sends the greeting, reads whole commands with ReadCommand,
 * tokenizes them, finds any fault set for the command, and lets Answer build the reply before
 * delivering it. Answer checks syntax and the session's sign-in and selection state, then hands
 * the command to a handler such as Authenticate, Select, Fetch, Search, Store or Expunge. Folders,
 * the deletion list and the command log are shared by all sessions under m_mutex, which every
 * caller of FindFolder holds. Each Session keeps its own view of the selected folder's UIDs, so
 * messages removed behind its back are announced as EXPUNGE only later, and message numbers follow
 * that view.
 */
#include "tests/support/fake_imap_server.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// A command longer than this, or a literal larger, ends the connection.
constexpr size_t kMaxCommand = 64 * 1024 * 1024;

// Sent by SELECT as FLAGS and, except after EXAMINE, as PERMANENTFLAGS together with \*.
const char kSystemFlags[] = "\\Answered \\Flagged \\Deleted \\Seen \\Draft";

// ASCII upper case; the cast to unsigned char keeps bytes from 0x80 up valid for std::toupper.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Case-insensitive comparison used for flags, capabilities, header names and keywords.
bool SameText(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

// One token of a command's arguments.
struct Token {
  // kOpen and kClose stand for ( and ); a literal and a quoted string both become kString, so
  // callers cannot tell them apart.
  enum class Kind { kAtom, kString, kOpen, kClose };
  Kind kind;
  std::string text;  // an atom as written; a string's content
};

// Splits the arguments of a command (all after its name), literals
// included; false on a malformed string.
bool Tokenize(const std::string& text, std::vector<Token>& tokens) {
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    // Blanks and line ends only separate tokens, so the command's final CRLF is skipped here.
    if (c == ' ' || c == '\r' || c == '\n') {
      ++at;
    } else if (c == '(' || c == ')') {
      // Parentheses are tokens of their own, so lists come out flat and each caller checks where
      // kOpen and kClose fall.
      tokens.push_back({c == '(' ? Token::Kind::kOpen : Token::Kind::kClose, std::string(1, c)});
      ++at;
    } else if (c == '"') {
      std::string content;
      for (++at;; ++at) {
        // A quoted string must close on its own line; reaching CR, LF or the end fails the whole
        // command.
        if (at >= text.size() || text[at] == '\r' || text[at] == '\n') return false;
        if (text[at] == '"') break;
        // A backslash makes the next byte content, so \" does not end the string.
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        content += text[at];
      }
      ++at;
      tokens.push_back({Token::Kind::kString, content});
    } else if (c == '{') {
      const size_t close = text.find('}', at);
      if (close == std::string::npos) return false;
      std::string digits = text.substr(at + 1, close - at - 1);
      // {n+} is read like {n} here; ReadCommand has already noted whether LITERAL+ was offered.
      if (!digits.empty() && digits.back() == '+') digits.pop_back();
      // At most 9 digits, so std::stoul cannot overflow; "{12}" gives 12.
      if (digits.empty() || digits.size() > 9 ||
          digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      const size_t length = std::stoul(digits);
      size_t start = close + 1;
      // The literal's bytes start right after the brace's line end, which is where ReadCommand
      // appended them.
      if (text.compare(start, 2, "\r\n") == 0) {
        start += 2;
      } else if (text.compare(start, 1, "\n") == 0) {
        start += 1;
      } else {
        return false;
      }
      // A literal that would run past the end of the text is malformed.
      if (start + length > text.size()) return false;
      tokens.push_back({Token::Kind::kString, text.substr(start, length)});
      at = start + length;
    } else {
      // An atom; inside [...] blanks and parentheses belong to it
      // (BODY.PEEK[HEADER.FIELDS (FROM)]).
      const size_t start = at;
      // depth counts open brackets; a stray ']' drives it below zero, and blanks still end the
      // atom then.
      int depth = 0;
      while (at < text.size()) {
        const char d = text[at];
        if (d == '[') ++depth;
        if (d == ']') --depth;
        if (depth <= 0 && (d == ' ' || d == '(' || d == ')' || d == '\r' || d == '\n')) break;
        ++at;
      }
      tokens.push_back({Token::Kind::kAtom, text.substr(start, at - start)});
    }
  }
  return true;
}

// A string as IMAP sends it: an atom-like word as a quoted string, or a
// literal when `quotedWhenPossible` is off or the bytes need one.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// False for more than 1000 bytes, for any CR, LF or NUL, and for 8-bit bytes unless the session
// enabled UTF8=ACCEPT; such text has to go as a literal.
bool Quotable(const std::string& text, bool utf8) {
  if (text.size() > 1000) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\r' || byte == '\n' || byte == 0) return false;
    if (byte >= 0x80 && !utf8) return false;
  }
  return true;
}

// Quoted only when a --quoted-at fault asks for it and the text allows it; otherwise a literal
// whose count is the byte length, e.g. "{5}\r\nhello".
std::string LiteralOrQuoted(const std::string& text, bool quoted, bool utf8) {
  if (quoted && Quotable(text, utf8)) return Quoted(text);
  return "{" + std::to_string(text.size()) + "}\r\n" + text;
}

// A mailbox name: as an atom when it is one, quoted otherwise.
std::string MailboxName(const std::string& name) {
  // An empty name is sent as "", since an atom cannot be empty.
  if (name.empty()) return "\"\"";
  for (const char c : name) {
    // The two comparisons together catch bytes from 0x80 up whether char is signed or not; spaces,
    // controls and the listed specials also force quoting.
    if (c <= ' ' || c >= 0x7f || std::strchr("(){%*\"\\]", c) != nullptr) return Quoted(name);
  }
  return name;
}

// Each group of three bytes gives four digits; a last group of one byte gives two digits and two
// '=', a last group of two bytes gives three digits and one '='.
std::string Base64Encode(const std::string& bytes) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// False on anything but whole groups of base64 digits.
bool Base64Decode(const std::string& text, std::string& bytes) {
  // Whole groups only: "=" on its own fails here, which is why Authenticate checks for it first.
  if (text.size() % 4 != 0) return false;
  uint32_t group = 0;
  int count = 0;
  // padding counts '=' seen so far and trims the group's output: one '=' drops the last byte, two
  // drop two; decoded bytes are appended to what bytes already holds.
  int padding = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+' || c == '/') {
      value = c == '+' ? 62 : 63;
    } else if (c == '=') {
      value = 0;
      ++padding;
    } else {
      return false;
    }
    // A digit after any '=' is rejected, so padding can only close the text.
    if (c != '=' && padding > 0) return false;
    group = group << 6 | static_cast<uint32_t>(value);
    if (++count == 4) {
      bytes += static_cast<char>(group >> 16);
      if (padding < 2) bytes += static_cast<char>(group >> 8 & 0xff);
      if (padding < 1) bytes += static_cast<char>(group & 0xff);
      group = 0;
      count = 0;
    }
  }
  return true;
}

// A set of numbers as IMAP writes it (4711, 4711:4800, 1:*, comma lists),
// "*" standing for `star`; false when it is not one.
bool InSet(const std::string& set, uint32_t number, uint32_t star, bool& valid) {
  // valid turns false, and the result false, on any empty, zero, non-numeric or over-32-bit part;
  // every range is parsed even after a hit, so a bad part later in the set is still caught.
  valid = true;
  bool found = false;
  size_t at = 0;
  // <= so the part after the last comma is read; a trailing comma yields an empty part, which is
  // invalid.
  while (at <= set.size()) {
    size_t end = set.find(',', at);
    if (end == std::string::npos) end = set.size();
    const std::string range = set.substr(at, end - at);
    const size_t colon = range.find(':');
    auto value = [&](const std::string& text, uint32_t& out) {
      // "*" takes star, the largest number in use; "5:*" with star 7 covers 5 to 7.
      if (text == "*") {
        out = star;
        return true;
      }
      if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      const unsigned long parsed = std::stoul(text);
      if (parsed == 0 || parsed > 0xffffffffUL) return false;
      out = static_cast<uint32_t>(parsed);
      return true;
    };
    uint32_t low = 0;
    uint32_t high = 0;
    if (!value(range.substr(0, colon), low) ||
        !value(colon == std::string::npos ? range.substr(0, colon) : range.substr(colon + 1), high)) {
      valid = false;
      return false;
    }
    // "9:2" means the same as "2:9"; with star 0, as for an empty view, "1:*" becomes 0:1.
    if (low > high) std::swap(low, high);
    if (number >= low && number <= high) found = true;
    at = end + 1;
  }
  return found;
}

// Checks only the characters; InSet does the real parsing.
bool IsSet(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789:*,") == std::string::npos;
}

// "01-Jan-2024 00:00:00 +0000"
std::string InternalDate(std::time_t when) {
  // gmtime_r gives UTC, which is why the zone is written as a fixed +0000.
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%d-%b-%Y %H:%M:%S +0000", &parts);
  return text;
}

// The day (days since 1970) of a search date "1-Feb-2024"; -1 when it is
// not one.
long SearchDay(const std::string& text) {
  static const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  // %2d-%3c-%4d takes up to two day digits, exactly three month letters and up to four year
  // digits; the month is compared in upper case.
  int day = 0;
  char month[4] = {};
  int year = 0;
  if (std::sscanf(text.c_str(), "%2d-%3c-%4d", &day, month, &year) != 3) return -1;
  for (int m = 0; m < 12; ++m) {
    if (Upper(month) != kMonths[m]) continue;
    std::tm parts{};
    parts.tm_mday = day;
    parts.tm_mon = m;
    parts.tm_year = year - 1900;
    // timegm reads the parts as UTC, so dividing by 86400 gives whole days since 1970; 2-Jan-1970
    // gives 1.
    return static_cast<long>(timegm(&parts) / 86400);
  }
  return -1;
}

// The offset where the body starts: just past the first blank line, 2 for a message that begins
// with one, or the whole length when there is none; "A: b\r\n\r\nbody" gives 8.
size_t HeaderEnd(const std::string& text) {
  if (text.compare(0, 2, "\r\n") == 0) return 2;
  const size_t blank = text.find("\r\n\r\n");
  return blank == std::string::npos ? text.size() : blank + 4;
}

// The unfolded values of the header fields named `name`, joined.
std::string HeaderValue(const std::string& text, const std::string& name) {
  // Only the header is searched; each value keeps its leading blank and any folded CRLF, and each
  // gets a trailing blank before the next is added.
  const std::string header = text.substr(0, HeaderEnd(text));
  std::string values;
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find("\r\n", at);
    if (end == std::string::npos) end = header.size();
    // A field runs on over lines that begin with a blank.
    while (end + 2 < header.size() && (header[end + 2] == ' ' || header[end + 2] == '\t')) {
      const size_t next = header.find("\r\n", end + 2);
      end = next == std::string::npos ? header.size() : next;
    }
    const std::string field = header.substr(at, end - at);
    const size_t colon = field.find(':');
    if (colon != std::string::npos && SameText(field.substr(0, colon), name)) {
      values += field.substr(colon + 1) + " ";
    }
    // Skips the CRLF; the last field, which has none after it, moves at past the end and ends the
    // loop.
    at = end + 2;
  }
  return values;
}

// Case-insensitive substring search; an empty needle matches any text.
bool Contains(const std::string& haystack, const std::string& needle) {
  return Upper(haystack).find(Upper(needle)) != std::string::npos;
}

bool HasFlag(const FakeImapMessage& message, const std::string& flag) {
  for (const std::string& have : message.flags) {
    if (SameText(have, flag)) return true;
  }
  return false;
}

// "(\Seen \Flagged)" in stored order, or "()" when the message has no flags.
std::string FlagList(const FakeImapMessage& message) {
  std::string list;
  for (const std::string& flag : message.flags) list += (list.empty() ? "" : " ") + flag;
  return "(" + list + ")";
}

// Numbers as a sequence set: runs as a:b.
std::string SetOf(const std::vector<uint32_t>& numbers) {
  std::string set;
  // A run grows while each next number is one more than the last: 1,2,3,5 gives "1:3,5", while 3,2
  // stays "3,2".
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    set += (set.empty() ? "" : ",") + std::to_string(numbers[i]);
    if (j > i) set += ":" + std::to_string(numbers[j]);
    i = j + 1;
  }
  return set;
}

// The folder of that name in `folders` ("INBOX" in any case), or nullptr.
template <class Folders>
auto FindIn(Folders& folders, const std::string& name) -> decltype(&folders.front()) {
  // Returns the first folder, in order, whose name equals the one asked, or that is INBOX in any
  // case when INBOX in any case is asked; the template lets both FindFolder overloads share it.
  for (auto& folder : folders) {
    if (folder.name == name || (SameText(name, "INBOX") && SameText(folder.name, "INBOX"))) {
      return &folder;
    }
  }
  return nullptr;
}

// Whether LIST's `pattern` matches `name` from the given places on: "*"
// matches anything, "%" anything but the hierarchy delimiter.
bool Matches(const std::string& pattern, size_t p, const std::string& name, size_t n,
             char delimiter) {
  if (p == pattern.size()) return n == name.size();
  // A wildcard tries every length from zero upward; '%' gives up once the next byte it would take
  // is the delimiter. With '/', "%" matches "Work" but not "Work/2024", while "*" matches both.
  if (pattern[p] == '*' || pattern[p] == '%') {
    for (size_t k = n; k <= name.size(); ++k) {
      if (Matches(pattern, p + 1, name, k, delimiter)) return true;
      if (k < name.size() && pattern[p] == '%' && name[k] == delimiter) return false;
    }
    return false;
  }
  // Any other pattern byte must equal the name's byte exactly, case included.
  return n < name.size() && pattern[p] == name[n] && Matches(pattern, p + 1, name, n + 1, delimiter);
}

void Replace(std::string& text, const std::string& what, const std::string& with) {
  // The search resumes after the inserted text, so a replacement that itself contains what does
  // not loop.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

// Per-connection state, created in Serve and passed by reference to that connection's handlers
// only.
struct FakeImapServer::Session {
  int connection = 0;
  bool authenticated = false;
  // Set at the start when IMAP4rev2 is offered without IMAP4rev1, or later by ENABLE; it drops "*
  // 0 RECENT" from SELECT and makes searches answer with ESEARCH.
  bool rev2 = false;
  // Set by ENABLE UTF8=ACCEPT; lets 8-bit text go as quoted strings.
  bool utf8 = false;
  // Enabled words in upper case, so a repeated ENABLE reports nothing new.
  std::vector<std::string> enabled;
  bool selected = false;
  // True after EXAMINE: STORE and EXPUNGE refuse, CLOSE removes nothing, and FETCH adds no \Seen.
  bool readOnly = false;
  // The selected folder's stored name, looked up again under m_mutex for each command.
  std::string folder;
  // The selected folder's UIDs as this client numbers them: a message
  // another client expunged stays until it is announced.
  std::vector<uint32_t> view;
  // The command read last used {n+} where LITERAL+ is not offered.
  bool literalPlusUnoffered = false;
  // The first message the command answered last named, for "$UID".
  uint32_t firstUid = 0;
};

// One parsed command: Serve fills it from the received bytes and Answer reads it.
struct FakeImapServer::Command {
  std::string tag;
  std::string name;  // upper case; "UID FETCH" and the like for UID commands
  std::vector<Token> args;
  // False when tokenizing fails, there are no tokens, the first is not an atom or the tag is
  // empty; Answer then returns only BAD.
  bool wellFormed = true;
};

// The bytes open an untagged FETCH whose literal announces 1000000 bytes; Serve replaces $UID with
// the first UID the command named.
FakeImapFault FakeImapFault::Trickle(std::string at, unsigned everyMs, unsigned forMs) {
  return FakeFault::Trickle(std::move(at), "* 1 FETCH (UID $UID BODY[] {1000000}\r\n", everyMs,
                            forMs);
}

FakeImapFault FakeImapFault::ByeInLiteral(std::string at, size_t afterBytes) {
  // afterBytes is a count into the answer; Serve adds the offset of the answer's first literal
  // data, so the count starts inside that literal.
  FakeImapFault fault = FakeFault::CloseAt(std::move(at), afterBytes);
  fault.cutInLiteral = true;
  // Sent at the cut; $TAG and $UID in it are replaced by Serve just as in the bytes.
  fault.tail = "\r\n* BYE Server shutting down.\r\n";
  return fault;
}

// Fetch acts on this once afterResponses FETCH lines of a matching command have been written.
FakeImapFault FakeImapFault::ExpungeDuringFetch(std::string at, uint32_t uid,
                                                size_t afterResponses) {
  FakeImapFault fault;
  fault.at = std::move(at);
  fault.other = Other::kExpungeDuringFetch;
  fault.uid = uid;
  fault.afterResponses = afterResponses;
  return fault;
}

FakeImapFault FakeImapFault::FlagsDuringFetch(std::string at, uint32_t uid, std::string flags,
                                              size_t afterResponses) {
  // Built on ExpungeDuringFetch for its place, UID and count; Fetch tokenizes the flag text when
  // it applies it.
  FakeImapFault fault = ExpungeDuringFetch(std::move(at), uid, afterResponses);
  fault.other = Other::kFlagsDuringFetch;
  fault.flags = std::move(flags);
  return fault;
}

FakeImapFault FakeImapFault::ExpungeAfter(std::string at, uint32_t uid) {
  // afterResponses is 0 and Fetch ignores this kind; Serve removes the message once the answer is
  // delivered.
  FakeImapFault fault = ExpungeDuringFetch(std::move(at), uid, 0);
  fault.other = Other::kExpungeAfter;
  return fault;
}

// Only the completion is set, so the command is still carried out and Answer rewrites its tagged
// line.
FakeImapFault FakeImapFault::Completion(std::string at, std::string completion) {
  FakeImapFault fault;
  fault.at = std::move(at);
  fault.completion = std::move(completion);
  return fault;
}

// Makes Fetch send message data as quoted strings where Quotable allows.
FakeImapFault FakeImapFault::Quoted(std::string at) {
  FakeImapFault fault;
  fault.at = std::move(at);
  fault.quoted = true;
  return fault;
}

FakeImapFolder FakeImapFolder::Of(std::string name, const std::vector<std::string>& texts,
                                  uint32_t firstUid, uint32_t uidValidity) {
  // UIDs run on from firstUid; message i gets i * 86400 seconds added to its default internalDate,
  // so date searches see each on its own day.
  FakeImapFolder folder;
  folder.name = std::move(name);
  folder.uidValidity = uidValidity;
  for (size_t i = 0; i < texts.size(); ++i) {
    FakeImapMessage message;
    message.uid = firstUid + static_cast<uint32_t>(i);
    message.text = texts[i];
    message.internalDate += static_cast<std::time_t>(i) * 86400;
    folder.messages.push_back(std::move(message));
  }
  return folder;
}

// m_folders starts as a copy of the configured folders; the server changes the copy, never the
// options.
FakeImapServer::FakeImapServer(FakeImapOptions options)
    : m_options(std::move(options)),
      m_folders(m_options.folders),
      m_listener(m_options.address, m_options.port) {
  // Serve runs with each accepted client and its connection number.
  m_listener.Start([this](int client, int connection) { Serve(client, connection); });
}

// The listener stops in the destructor body, before the members Serve uses are destroyed.
FakeImapServer::~FakeImapServer() { m_listener.Stop(); }

std::vector<FakeImapServer::LoggedLine> FakeImapServer::Log() const {
  // A copy taken under the lock, so it can be read while connections are still running; Folders
  // and Deleted work the same way.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_log;
}

std::vector<std::string> FakeImapServer::Commands(int connection) const {
  return LoggedTexts(Log(), connection);
}

std::vector<FakeImapFolder> FakeImapServer::Folders() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_folders;
}

// Empty for an unknown folder; otherwise the UIDs in stored order, with INBOX found in any case.
std::vector<uint32_t> FakeImapServer::Uids(const std::string& folder) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<uint32_t> uids;
  const FakeImapFolder* found = FindFolder(folder);
  if (found == nullptr) return uids;
  for (const FakeImapMessage& message : found->messages) uids.push_back(message.uid);
  return uids;
}

std::vector<FakeImapServer::Removal> FakeImapServer::Deleted() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_deleted;
}

// Takes no lock itself; every caller shown holds m_mutex, and the pointer is good only while that
// lock is held.
FakeImapFolder* FakeImapServer::FindFolder(const std::string& name) {
  return FindIn(m_folders, name);
}

const FakeImapFolder* FakeImapServer::FindFolder(const std::string& name) const {
  return FindIn(m_folders, name);
}

// The fixed list, plus STARTTLS, ENABLE and UID EXPUNGE only when STARTTLS, ENABLE or UIDPLUS is
// offered; otherwise those get "Unknown command".
bool FakeImapServer::Known(const std::string& name) const {
  static const char* const kCommands[] = {
      "CAPABILITY", "NOOP",  "LOGOUT",    "LOGIN",  "AUTHENTICATE", "SELECT",    "EXAMINE",
      "LIST",       "STATUS", "CHECK",    "FETCH",  "UID FETCH",    "SEARCH",    "UID SEARCH",
      "STORE",      "UID STORE", "EXPUNGE", "CLOSE"};
  if (name == "STARTTLS") return Offers("STARTTLS");
  if (name == "ENABLE") return Offers("ENABLE");
  if (name == "UID EXPUNGE") return Offers("UIDPLUS");
  return std::any_of(std::begin(kCommands), std::end(kCommands),
                     [&](const char* known) { return name == known; });
}

// Case-insensitive, so "auth=plain" given on the command line still counts as AUTH=PLAIN.
bool FakeImapServer::Offers(const std::string& capability) const {
  for (const std::string& offered : m_options.capabilities) {
    if (SameText(offered, capability)) return true;
  }
  return false;
}

std::string FakeImapServer::CapabilityLine(const Session& session) const {
  std::string line;
  for (const std::string& word : m_options.capabilities) {
    const std::string upper = Upper(word);
    // After sign-in, STARTTLS, LOGINDISABLED and AUTH= words are dropped and the rest keep their
    // case and order; after LOGIN the default list loses its three AUTH= words.
    const bool signInOnly =
        upper == "STARTTLS" || upper == "LOGINDISABLED" || upper.compare(0, 5, "AUTH=") == 0;
    if (session.authenticated && signInOnly) continue;
    line += (line.empty() ? "" : " ") + word;
  }
  return line;
}

void FakeImapServer::LogEntry(const LoggedLine& line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_log.push_back(line);
}

bool FakeImapServer::Send(int client, const std::string& bytes) {
  // Writes in chunks and pauses as --chunk and --pause set them; callers end the exchange on
  // false.
  return m_listener.SendChunked(client, bytes, FakeChunking{m_options.chunkSize, m_options.chunkPauseMs});
}

// Reads one line without literal handling, for an AUTHENTICATE response; the line is logged as
// soon as it is read.
bool FakeImapServer::ReadLine(int client, Session& session, std::string& pending,
                              std::string& line) {
  size_t end;
  // Bytes after the newline stay in pending for the next read; false when the buffer passes
  // kMaxCommand, the listener is stopping or the client has ended.
  while ((end = pending.find('\n')) == std::string::npos) {
    if (pending.size() > kMaxCommand || m_listener.Stopping()) return false;
    if (m_listener.ReceiveInto(client, pending) == FakeListener::Received::kEnd) return false;
  }
  line = pending.substr(0, end + 1);
  pending.erase(0, end + 1);
  LoggedLine entry;
  entry.connection = session.connection;
  entry.bytes = line;
  entry.receive = m_listener.Receives();
  LogEntry(entry);
  return true;
}

// Reads a whole command: after each line that ends in a literal announcement it takes that many
// bytes and then another line, until a line ends without one. For "a LOGIN {4}" it sends "+
// Ready", then "user" and " pass\r\n" join the same command.
bool FakeImapServer::ReadCommand(int client, Session& session, std::string& pending,
                                 LoggedLine& command) {
  // Reset, so the entry carries no bytes from the previous command.
  command = LoggedLine();
  command.connection = session.connection;
  session.literalPlusUnoffered = false;
  for (;;) {
    size_t end;
    while ((end = pending.find('\n')) == std::string::npos) {
      if (pending.size() > kMaxCommand || m_listener.Stopping()) return false;
      if (m_listener.ReceiveInto(client, pending) == FakeListener::Received::kEnd) return false;
    }
    const std::string line = pending.substr(0, end + 1);
    pending.erase(0, end + 1);
    command.bytes += line;
    command.receive = m_listener.Receives();

    // A line that ends in {n} or {n+} announces a literal of n bytes.
    std::string text = line.substr(0, line.size() - 1);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const size_t open = text.rfind('{');
    // A line that doesn't end in '}' ends the command.
    if (text.empty() || text.back() != '}' || open == std::string::npos) return true;
    std::string digits = text.substr(open + 1, text.size() - open - 2);
    const bool nonSynchronizing = !digits.empty() && digits.back() == '+';
    if (nonSynchronizing) digits.pop_back();
    // Not a count: the command ends here and Tokenize later rejects the brace.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return true;
    }
    const size_t length = std::stoul(digits);
    // A literal larger than kMaxCommand ends the connection.
    if (length > kMaxCommand) return false;
    if (nonSynchronizing) {
      // {n+} is still read whole so the stream stays in step; Answer then replies BAD.
      if (!Offers("LITERAL+")) session.literalPlusUnoffered = true;
    } else {
      // Bytes already waiting before the continuation is sent mean the client did not wait for it;
      // the log entry records that.
      if (!pending.empty()) command.literalUnawaited = true;
      // A synchronizing literal is only read after this continuation.
      if (!Send(client, "+ Ready for literal data\r\n")) return false;
    }
    while (pending.size() < length) {
      if (m_listener.Stopping()) return false;
      if (m_listener.ReceiveInto(client, pending) == FakeListener::Received::kEnd) return false;
    }
    command.bytes += pending.substr(0, length);
    pending.erase(0, length);
  }
}

void FakeImapServer::Serve(int client, int connection) {
  const FakeChunking chunking{m_options.chunkSize, m_options.chunkPauseMs};
  const auto logLine = [&](const std::string& line) {
    LoggedLine entry;
    entry.connection = connection;
    entry.bytes = line;
    entry.receive = m_listener.Receives();
    LogEntry(entry);
  };
  Session session;
  session.connection = connection;
  // IMAP4rev2 rules apply from the start only when IMAP4rev1 is not offered as well.
  session.rev2 = Offers("IMAP4rev2") && !Offers("IMAP4rev1");

  std::string greeting;
  switch (m_options.greeting) {
    case FakeImapOptions::Greeting::kOk: greeting = "* OK "; break;
    case FakeImapOptions::Greeting::kPreauth:
      greeting = "* PREAUTH ";
      // PREAUTH signs in at once, so the greeting's capability list already leaves out the sign-in
      // words.
      session.authenticated = true;
      break;
    case FakeImapOptions::Greeting::kBye: greeting = "* BYE "; break;
  }
  // A BYE greeting carries no capability list.
  if (m_options.capabilityInGreeting && m_options.greeting != FakeImapOptions::Greeting::kBye) {
    greeting += "[CAPABILITY " + CapabilityLine(session) + "] ";
  }
  greeting += m_options.greetingText + "\r\n";

  std::string pending;
  // FindFault with true asks for a fault on the greeting; with none, the greeting goes out as
  // built.
  FakeListener::Outcome outcome = m_listener.Deliver(
      client, FindFault(m_options.faults, true, std::string(), connection), greeting, chunking);
  // A silent outcome keeps the connection open and passes logLine, so what the client sends is
  // still logged.
  if (outcome == FakeListener::Outcome::kSilent) m_listener.DrainSilently(client, pending, logLine);
  if (outcome != FakeListener::Outcome::kGoOn) return;
  // After a BYE greeting no command is read.
  if (m_options.greeting == FakeImapOptions::Greeting::kBye) return;

  LoggedLine received;
  // The whole command, literals included, is logged before it is answered.
  while (ReadCommand(client, session, pending, received)) {
    LogEntry(received);
    Command command;
    std::string rest = received.bytes;
    // The tag is everything before the first space; a line without a space leaves rest empty,
    // which makes the command malformed.
    const size_t blank = rest.find(' ');
    command.tag = rest.substr(0, blank);
    if (!command.tag.empty() && command.tag.back() == '\n') command.tag.pop_back();
    if (!command.tag.empty() && command.tag.back() == '\r') command.tag.pop_back();
    rest = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
    // The command without its tag or line end, e.g. "UID FETCH 4711 (UID)"; FindFault matches a
    // fault's WHERE against it.
    std::string key = rest;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    std::vector<Token> tokens;
    command.wellFormed = Tokenize(rest, tokens) && !tokens.empty() &&
                         tokens[0].kind == Token::Kind::kAtom && !command.tag.empty();
    if (command.wellFormed) {
      command.name = Upper(tokens[0].text);
      size_t first = 1;
      // UID and the word after it make one name such as "UID FETCH", and the arguments start after
      // both.
      if (command.name == "UID" && tokens.size() > 1 && tokens[1].kind == Token::Kind::kAtom) {
        command.name += " " + Upper(tokens[1].text);
        first = 2;
      }
      command.args.assign(tokens.begin() + static_cast<long>(first), tokens.end());
    }

    const FakeImapFault* found = FindFault(m_options.faults, false, key, connection);
    bool close = false;
    // Reset for each command, so $UID becomes 0 when the command named no message.
    session.firstUid = 0;
    std::string answer;
    // Answer runs, and may change folders and session, unless the fault replaces the answer
    // without carryOut; then answer stays empty.
    if (found == nullptr || !found->replace || found->carryOut) {
      answer = Answer(client, session, pending, command, found, close);
    }
    FakeImapFault fault;
    if (found != nullptr) {
      // A copy, so filling in $TAG and $UID leaves the configured fault as it was for later
      // commands.
      fault = *found;
      const std::string uid = std::to_string(session.firstUid);
      for (std::string* text : {&fault.bytes, &fault.tail}) {
        Replace(*text, "$TAG", command.tag);
        Replace(*text, "$UID", uid);
      }
      // Moves the cut from the answer's start into its first literal: with the "}\r\n" at offset
      // 30 and K of 10, the cut falls 43 bytes in. With no literal in the answer, K counts from
      // its start.
      if (fault.cutInLiteral && fault.cutAfter != FakeFault::kWhole) {
        const size_t literal = answer.find("}\r\n");
        if (literal != std::string::npos) fault.cutAfter += literal + 3;
      }
    }
    outcome = m_listener.Deliver(client, found != nullptr ? &fault : nullptr, answer, chunking);
    // Applied after delivery and only to the folder, not to the view or m_deleted: the client
    // hears of it at its next NOOP, CHECK or EXPUNGE, and main's report does not list it.
    if (found != nullptr && found->other == FakeImapFault::Other::kExpungeAfter) {
      std::lock_guard<std::mutex> lock(m_mutex);
      FakeImapFolder* folder = FindFolder(session.folder);
      if (session.selected && folder != nullptr) {
        auto& messages = folder->messages;
        messages.erase(std::remove_if(messages.begin(), messages.end(),
                                      [&](const FakeImapMessage& m) { return m.uid == found->uid; }),
                       messages.end());
      }
    }
    if (outcome == FakeListener::Outcome::kSilent) m_listener.DrainSilently(client, pending, logLine);
    // LOGOUT and an accepted STARTTLS set close; any outcome other than kGoOn also ends the
    // connection.
    if (outcome != FakeListener::Outcome::kGoOn || close) return;
  }
}

std::string FakeImapServer::Answer(int client, Session& session, std::string& pending,
                                   const Command& command, const FakeImapFault* fault,
                                   bool& close) {
  // Checks run in order: malformed, LITERAL+ misuse, unknown command, commands allowed in any
  // state, sign-in commands only before sign-in, the rest only after, and FETCH, SEARCH, STORE,
  // EXPUNGE and CLOSE only with a folder selected.
  const std::string& tag = command.tag;
  if (!command.wellFormed) {
    // With no tag the BAD goes out untagged.
    return (tag.empty() ? std::string("*") : tag) + " BAD Error in IMAP command: malformed\r\n";
  }
  if (session.literalPlusUnoffered) return tag + " BAD LITERAL+ is not offered\r\n";
  const std::string& name = command.name;
  if (!Known(name)) return tag + " BAD Error in IMAP command " + name + ": Unknown command.\r\n";
  const bool signIn = name == "STARTTLS" || name == "LOGIN" || name == "AUTHENTICATE";
  const std::vector<Token>& args = command.args;
  std::string answer;

  if (name == "CAPABILITY") {
    answer = "* CAPABILITY " + CapabilityLine(session) + "\r\n" + tag + " OK Capability completed.\r\n";
  } else if (name == "NOOP" || name == "CHECK") {
    std::lock_guard<std::mutex> lock(m_mutex);
    answer = Announce(session) + tag + " OK " + name + " completed.\r\n";
  } else if (name == "LOGOUT") {
    // close makes Serve end the connection after delivering this answer.
    close = true;
    answer = "* BYE Logging out\r\n" + tag + " OK Logout completed.\r\n";
  } else if (signIn && session.authenticated) {
    answer = tag + " BAD Error in IMAP command " + name + ": already signed in\r\n";
  } else if (name == "STARTTLS") {
    if (m_options.acceptStartTls) {
      // The client's next bytes begin a TLS handshake, which this server
      // cannot make: the connection ends after the answer.
      close = true;
      answer = tag + " OK Begin TLS negotiation now.\r\n";
    } else {
      answer = tag + " NO [UNAVAILABLE] TLS is not available.\r\n";
    }
  } else if (name == "LOGIN") {
    // Atoms and strings are both accepted as user and password; a list is not.
    if (args.size() != 2 || args[0].kind == Token::Kind::kOpen || args[1].kind == Token::Kind::kOpen) {
      answer = tag + " BAD Error in IMAP command LOGIN: two arguments expected\r\n";
    } else if (Offers("LOGINDISABLED")) {
      answer = tag + " NO [PRIVACYREQUIRED] Plaintext authentication disallowed.\r\n";
    } else if (m_options.refuseLogin || (!m_options.user.empty() && args[0].text != m_options.user) ||
               (!m_options.password.empty() && args[1].text != m_options.password)) {
      // Refused when --refuse-login is set or a configured user or password differs; an empty
      // --user or --password accepts any value for that part.
      answer = tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n";
    } else {
      session.authenticated = true;
      answer = tag + " OK Logged in\r\n";
    }
  } else if (name == "AUTHENTICATE") {
    answer = Authenticate(client, session, pending, command);
  } else if (!session.authenticated) {
    answer = tag + " BAD Error in IMAP command " + name + ": not valid before sign-in\r\n";
  } else if (name == "ENABLE") {
    std::string enabled;
    for (const Token& arg : args) {
      const std::string word = Upper(arg.text);
      // Only UTF8=ACCEPT and IMAP4REV2, and only when offered; a word already enabled is left out
      // of the reply. "ENABLE utf8=accept" with it offered gives "* ENABLED utf8=accept".
      if ((word != "UTF8=ACCEPT" && word != "IMAP4REV2") || !Offers(word)) continue;
      if (std::find(session.enabled.begin(), session.enabled.end(), word) != session.enabled.end()) {
        continue;
      }
      session.enabled.push_back(word);
      session.utf8 = session.utf8 || word == "UTF8=ACCEPT";
      session.rev2 = session.rev2 || word == "IMAP4REV2";
      enabled += " " + arg.text;
    }
    answer = "* ENABLED" + enabled + "\r\n" + tag + " OK Enabled.\r\n";
  } else if (name == "SELECT" || name == "EXAMINE") {
    std::lock_guard<std::mutex> lock(m_mutex);
    answer = Select(session, command);
  } else if (name == "LIST") {
    std::lock_guard<std::mutex> lock(m_mutex);
    answer = List(command);
  } else if (name == "STATUS") {
    std::lock_guard<std::mutex> lock(m_mutex);
    answer = Status(command);
  } else if (!session.selected) {
    answer = tag + " BAD Error in IMAP command " + name + ": no mailbox selected\r\n";
  } else if (name == "FETCH" || name == "UID FETCH") {
    std::lock_guard<std::mutex> lock(m_mutex);
    answer = Fetch(session, command, fault);
  } else if (name == "SEARCH" || name == "UID SEARCH") {
    std::lock_guard<std::mutex> lock(m_mutex);
    answer = Search(session, command);
  } else if (name == "STORE" || name == "UID STORE") {
    std::lock_guard<std::mutex> lock(m_mutex);
    answer = Store(session, command);
  } else if (name == "EXPUNGE" || name == "UID EXPUNGE") {
    std::lock_guard<std::mutex> lock(m_mutex);
    answer = Expunge(session, command, name == "UID EXPUNGE");
  } else {  // CLOSE, the last of the commands Known takes
    std::lock_guard<std::mutex> lock(m_mutex);
    FakeImapFolder* folder = FindFolder(session.folder);
    // CLOSE removes \Deleted messages without EXPUNGE responses and records each in m_deleted;
    // after EXAMINE it removes nothing.
    if (!session.readOnly && folder != nullptr) {
      auto& messages = folder->messages;
      for (const FakeImapMessage& message : messages) {
        if (HasFlag(message, "\\Deleted")) m_deleted.push_back({folder->name, message.uid});
      }
      messages.erase(std::remove_if(messages.begin(), messages.end(),
                                    [](const FakeImapMessage& m) { return HasFlag(m, "\\Deleted"); }),
                     messages.end());
    }
    // The session is unselected even when its folder no longer exists.
    session.selected = false;
    session.view.clear();
    answer = tag + " OK Close completed.\r\n";
  }

  // A --completion fault keeps the untagged lines and swaps the tagged one: "* 1 FETCH ...\r\nA1
  // OK ...\r\n" with "NO busy" becomes "* 1 FETCH ...\r\nA1 NO busy\r\n". An answer that is only
  // the tagged line is replaced whole.
  if (fault != nullptr && !fault->completion.empty()) {
    // The tagged answer is the last line.
    const size_t last = answer.rfind("\r\n" + tag + " ");
    answer = (last == std::string::npos ? std::string() : answer.substr(0, last + 2)) + tag + " " +
             fault->completion + "\r\n";
  }
  return answer;
}

std::string FakeImapServer::Authenticate(int client, Session& session, std::string& pending,
                                         const Command& command) {
  const std::string& tag = command.tag;
  const std::vector<Token>& args = command.args;
  // One or two arguments: the mechanism and, with SASL-IR, an initial response.
  if (args.empty() || args.size() > 2) return tag + " BAD Error in IMAP command AUTHENTICATE\r\n";
  const std::string mechanism = Upper(args[0].text);
  // The mechanism must be offered as AUTH=NAME, in any case.
  if (!Offers("AUTH=" + mechanism)) return tag + " NO Unsupported authentication mechanism.\r\n";
  std::string response;
  if (args.size() == 2) {
    if (!Offers("SASL-IR")) return tag + " BAD Error in IMAP command AUTHENTICATE: SASL-IR\r\n";
    response = args[1].text;
  } else {
    // Without an initial response, an empty continuation is sent and one line read; if either
    // fails the answer is empty.
    if (!Send(client, "+ \r\n") || !ReadLine(client, session, pending, response)) return std::string();
    while (!response.empty() && (response.back() == '\n' || response.back() == '\r')) response.pop_back();
  }
  // "*" cancels the exchange.
  if (response == "*") return tag + " BAD Authentication aborted by client.\r\n";
  std::string decoded;
  // "=" is an empty response and skips decoding, leaving decoded empty.
  if (response != "=" && !Base64Decode(response, decoded)) {
    return tag + " BAD Invalid base64 data in continued response\r\n";
  }

  std::string user;
  std::string secret;
  if (mechanism == "PLAIN") {
    // authzid NUL authcid NUL password
    const size_t first = decoded.find('\0');
    // Both NULs are needed; the part before the first is ignored and the user is the part between
    // them.
    const size_t second = first == std::string::npos ? first : decoded.find('\0', first + 1);
    if (second == std::string::npos) return tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n";
    user = decoded.substr(first + 1, second - first - 1);
    secret = decoded.substr(second + 1);
  } else {
    // XOAUTH2: user=NAME ^A auth=Bearer TOKEN ^A ^A; OAUTHBEARER (RFC
    // 7628): n,a=NAME, ^A auth=Bearer TOKEN ^A ^A.
    size_t at = 0;
    while (at < decoded.size()) {
      size_t end = decoded.find('\x01', at);
      if (end == std::string::npos) end = decoded.size();
      const std::string pair = decoded.substr(at, end - at);
      if (pair.compare(0, 5, "user=") == 0) user = pair.substr(5);
      if (pair.compare(0, 12, "auth=Bearer ") == 0) secret = pair.substr(12);
      // The OAUTHBEARER header: the user runs from "a=" to the next comma, or to the end of the
      // pair.
      if (pair.compare(0, 2, "n,") == 0) {
        const size_t a = pair.find("a=");
        if (a != std::string::npos) user = pair.substr(a + 2, pair.find(',', a) - a - 2);
      }
      at = end + 1;
    }
  }
  // PLAIN is checked against --password, the bearer mechanisms against --token.
  const std::string& expected = mechanism == "PLAIN" ? m_options.password : m_options.token;
  // An empty secret is always refused, even when no credentials are configured.
  const bool refused = m_options.refuseLogin || (!m_options.user.empty() && user != m_options.user) ||
                       (!expected.empty() && secret != expected) || secret.empty();
  if (!refused) {
    session.authenticated = true;
    return tag + " OK Logged in\r\n";
  }
  // PLAIN fails at once; a bearer mechanism first sends the error as a base64 challenge and reads
  // one line, whatever it holds.
  if (mechanism != "PLAIN") {
    // A bearer token refused: the error as a challenge, which the client
    // answers (an empty line, or ^A), then NO.
    const std::string error = mechanism == "XOAUTH2"
                                  ? "{\"status\":\"401\",\"schemes\":\"bearer\"}"
                                  : "{\"status\":\"invalid_token\"}";
    std::string ignored;
    if (!Send(client, "+ " + Base64Encode(error) + "\r\n") ||
        !ReadLine(client, session, pending, ignored)) {
      return std::string();
    }
  }
  return tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n";
}

std::string FakeImapServer::Select(Session& session, const Command& command) {
  const std::string& tag = command.tag;
  const bool examine = command.name == "EXAMINE";
  // The old selection ends first, so a SELECT that fails leaves nothing selected.
  session.selected = false;
  session.view.clear();
  if (command.args.size() != 1 || command.args[0].kind == Token::Kind::kOpen) {
    return tag + " BAD Error in IMAP command " + command.name + "\r\n";
  }
  // INBOX matches in any case; the session then keeps the folder's stored name.
  const FakeImapFolder* folder = FindFolder(command.args[0].text);
  if (folder == nullptr) return tag + " NO [NONEXISTENT] Mailbox doesn't exist: " + command.args[0].text + "\r\n";
  session.selected = true;
  session.readOnly = examine;
  session.folder = folder->name;
  // UIDNEXT is at least one past the highest UID: with UIDs 5 and 9 and a uidNext of 1 it is 10.
  uint32_t uidNext = folder->uidNext;
  for (const FakeImapMessage& message : folder->messages) {
    // The view starts as the folder's UIDs in order; message numbers count in it from here on.
    session.view.push_back(message.uid);
    uidNext = std::max(uidNext, message.uid + 1);
  }
  std::string answer = "* FLAGS (" + std::string(kSystemFlags) + ")\r\n";
  // EXAMINE offers no permanent flags, giving "()".
  answer += "* OK [PERMANENTFLAGS (" + std::string(examine ? "" : kSystemFlags) +
            (examine ? "" : " \\*") + ")] Flags permitted.\r\n";
  answer += "* " + std::to_string(folder->messages.size()) + " EXISTS\r\n";
  // RECENT is left out under IMAP4rev2 rules.
  if (!session.rev2) answer += "* 0 RECENT\r\n";
  answer += "* OK [UIDVALIDITY " + std::to_string(folder->uidValidity) + "] UIDs valid\r\n";
  answer += "* OK [UIDNEXT " + std::to_string(uidNext) + "] Predicted next UID\r\n";
  return answer + tag + (examine ? " OK [READ-ONLY] Examine completed.\r\n"
                                 : " OK [READ-WRITE] Select completed.\r\n");
}

std::string FakeImapServer::List(const Command& command) const {
  const std::string& tag = command.tag;
  // Two arguments: a reference, which is not used, and the pattern.
  if (command.args.size() != 2) return tag + " BAD Error in IMAP command LIST\r\n";
  const std::string& pattern = command.args[1].text;
  const std::string delimiter(1, m_options.delimiter);
  // An empty pattern asks only for the delimiter, answered with an unselectable root.
  if (pattern.empty()) {
    return "* LIST (\\Noselect) " + Quoted(delimiter) + " \"\"\r\n" + tag + " OK List completed.\r\n";
  }
  std::string answer;
  for (const FakeImapFolder& folder : m_folders) {
    // INBOX is matched in any case.
    const bool inbox = SameText(folder.name, "INBOX");
    // For INBOX the pattern is upper-cased and matched against "INBOX", so "inbox" and "In*" both
    // list it.
    if (!Matches(inbox ? Upper(pattern) : pattern, 0, inbox ? "INBOX" : folder.name, 0,
                 m_options.delimiter)) {
      continue;
    }
    bool children = false;
    for (const FakeImapFolder& other : m_folders) {
      // A folder has children when another name starts with its name and the delimiter:
      // "Work/2024" gives "Work" \HasChildren.
      children = children || other.name.compare(0, folder.name.size() + 1, folder.name + delimiter) == 0;
    }
    // Names go out as stored, quoted only when MailboxName has to.
    answer += "* LIST (" + std::string(children ? "\\HasChildren" : "\\HasNoChildren") + ") " +
              Quoted(delimiter) + " " + MailboxName(folder.name) + "\r\n";
  }
  return answer + tag + " OK List completed.\r\n";
}

std::string FakeImapServer::Status(const Command& command) const {
  const std::string& tag = command.tag;
  const std::vector<Token>& args = command.args;
  // The shape must be NAME ( ITEM ... ); the items are the tokens between the parentheses.
  if (args.size() < 3 || args[1].kind != Token::Kind::kOpen || args.back().kind != Token::Kind::kClose) {
    return tag + " BAD Error in IMAP command STATUS\r\n";
  }
  const FakeImapFolder* folder = FindFolder(args[0].text);
  if (folder == nullptr) return tag + " NO [NONEXISTENT] Mailbox doesn't exist: " + args[0].text + "\r\n";
  uint32_t uidNext = folder->uidNext;
  size_t unseen = 0;
  for (const FakeImapMessage& message : folder->messages) {
    uidNext = std::max(uidNext, message.uid + 1);
    // UNSEEN counts messages without \Seen; RECENT below is always 0.
    if (!HasFlag(message, "\\Seen")) ++unseen;
  }
  std::string items;
  for (size_t i = 2; i + 1 < args.size(); ++i) {
    const std::string item = Upper(args[i].text);
    std::string value;
    if (item == "MESSAGES") {
      value = std::to_string(folder->messages.size());
    } else if (item == "RECENT") {
      value = "0";
    } else if (item == "UIDNEXT") {
      value = std::to_string(uidNext);
    } else if (item == "UIDVALIDITY") {
      value = std::to_string(folder->uidValidity);
    } else if (item == "UNSEEN") {
      value = std::to_string(unseen);
    } else {
      // One unknown item makes the whole command BAD.
      return tag + " BAD Error in IMAP command STATUS: unknown item " + args[i].text + "\r\n";
    }
    // Items are echoed in upper case, in the order asked.
    items += (items.empty() ? "" : " ") + item + " " + value;
  }
  return "* STATUS " + MailboxName(folder->name) + " (" + items + ")\r\n" + tag +
         " OK Status completed.\r\n";
}

std::string FakeImapServer::Announce(Session& session) {
  // Each UID of the view no longer in the folder yields "* n EXPUNGE" with its current position
  // and leaves the view; i stays put after a removal because the next entry moves into its place.
  // View 3,5,7 with 3 and 5 gone gives "* 1 EXPUNGE" twice.
  std::string answer;
  const FakeImapFolder* folder = FindFolder(session.folder);
  if (!session.selected || folder == nullptr) return answer;
  for (size_t i = 0; i < session.view.size();) {
    const uint32_t uid = session.view[i];
    const bool present = std::any_of(folder->messages.begin(), folder->messages.end(),
                                     [&](const FakeImapMessage& m) { return m.uid == uid; });
    if (present) {
      ++i;
      continue;
    }
    answer += "* " + std::to_string(i + 1) + " EXPUNGE\r\n";
    session.view.erase(session.view.begin() + static_cast<long>(i));
  }
  return answer;
}

std::string FakeImapServer::Fetch(Session& session, const Command& command,
                                  const FakeImapFault* fault) {
  const std::string& tag = command.tag;
  const bool byUid = command.name == "UID FETCH";
  const std::vector<Token>& args = command.args;
  const std::string bad = tag + " BAD Error in IMAP command " + command.name + ": ";
  // The set must be one atom made of digits, ':', '*' and ','.
  if (args.size() < 2 || args[0].kind != Token::Kind::kAtom || !IsSet(args[0].text)) {
    return bad + "sequence set expected\r\n";
  }
  // The items, one atom or a parenthesized list of them.
  std::vector<std::string> items;
  if (args[1].kind == Token::Kind::kOpen) {
    // For a list, the items are the tokens between the outer parentheses.
    if (args.back().kind != Token::Kind::kClose) return bad + "unclosed list\r\n";
    for (size_t i = 2; i + 1 < args.size(); ++i) items.push_back(args[i].text);
  } else {
    if (args.size() != 2) return bad + "one item or a list expected\r\n";
    items.push_back(args[1].text);
  }
  // FAST expands to its three items; no other macro is known.
  if (items.size() == 1 && SameText(items[0], "FAST")) items = {"FLAGS", "INTERNALDATE", "RFC822.SIZE"};
  // UID FETCH always reports UID, put first when it was not asked for.
  if (byUid && std::none_of(items.begin(), items.end(), [](const std::string& item) {
        return SameText(item, "UID");
      })) {
    items.insert(items.begin(), "UID");
  }

  FakeImapFolder* folder = FindFolder(session.folder);
  // The session's folder is looked up by name and may be gone.
  if (folder == nullptr) return tag + " NO Mailbox is gone\r\n";
  auto stored = [&](uint32_t uid) -> FakeImapMessage* {
    for (FakeImapMessage& message : folder->messages) {
      if (message.uid == uid) return &message;
    }
    return nullptr;
  };
  // What the set names, in the client's numbering.
  uint32_t star = 0;
  // star is the highest number in use: view 4,8,15 gives 15 for UID FETCH and 3 for FETCH.
  for (size_t i = 0; i < session.view.size(); ++i) {
    star = std::max(star, byUid ? session.view[i] : static_cast<uint32_t>(i + 1));
  }
  std::vector<uint32_t> named;
  for (size_t i = 0; i < session.view.size(); ++i) {
    bool valid = true;
    // Each view entry is tested against the set, so results follow view order whatever the set's
    // order or repeats: "15,4" gives 4, then 15.
    if (InSet(args[0].text, byUid ? session.view[i] : static_cast<uint32_t>(i + 1), star, valid)) {
      named.push_back(session.view[i]);
    }
    // An invalid set is only noticed while testing a message, so with an empty view it passes and
    // the answer is just OK.
    if (!valid) return bad + "invalid sequence set\r\n";
  }
  if (!named.empty()) session.firstUid = named.front();

  // quoted comes from a --quoted-at fault on this command.
  const bool quoted = fault != nullptr && fault->quoted;
  const bool other = fault != nullptr && (fault->other == FakeImapFault::Other::kExpungeDuringFetch ||
                                          fault->other == FakeImapFault::Other::kFlagsDuringFetch);
  // otherDone starts true when there is nothing to inject.
  bool otherDone = !other;
  std::string answer;
  size_t responses = 0;
  // The other client's change, made once; a UID missing from view or folder changes nothing.
  // FlagsDuringFetch replaces the flags and reports them; otherwise the message leaves both folder
  // and view, but not m_deleted, and "* n EXPUNGE" gives its place before removal. View 4,8,15
  // losing 8 gives "* 2 EXPUNGE", and 15 is then number 2.
  auto otherClient = [&]() {
    otherDone = true;
    const auto at = std::find(session.view.begin(), session.view.end(), fault->uid);
    FakeImapMessage* message = stored(fault->uid);
    if (at == session.view.end() || message == nullptr) return;
    const std::string number = std::to_string(at - session.view.begin() + 1);
    if (fault->other == FakeImapFault::Other::kFlagsDuringFetch) {
      message->flags.clear();
      std::vector<Token> flags;
      Tokenize(fault->flags, flags);
      for (const Token& flag : flags) message->flags.push_back(flag.text);
      answer += "* " + number + " FETCH (FLAGS " + FlagList(*message) + ")\r\n";
      return;
    }
    session.view.erase(at);
    folder->messages.erase(folder->messages.begin() + (message - folder->messages.data()));
    answer += "* " + number + " EXPUNGE\r\n";
  };

  for (const uint32_t uid : named) {
    // Injected before the next FETCH line once afterResponses lines have gone out; with @1 it
    // follows the first.
    if (!otherDone && responses == fault->afterResponses) otherClient();
    FakeImapMessage* message = stored(uid);
    const auto at = std::find(session.view.begin(), session.view.end(), uid);
    // A message taken by the injection is skipped.
    if (message == nullptr || at == session.view.end()) continue;
    std::string parts;
    bool flagsSent = false;
    bool seen = false;
    for (const std::string& item : items) {
      const std::string upper = Upper(item);
      std::string part;
      if (upper == "UID") {
        part = "UID " + std::to_string(message->uid);
      } else if (upper == "FLAGS") {
        part = "FLAGS " + FlagList(*message);
        flagsSent = true;
      } else if (upper == "RFC822.SIZE") {
        part = "RFC822.SIZE " + std::to_string(message->text.size());
      } else if (upper == "INTERNALDATE") {
        part = "INTERNALDATE \"" + InternalDate(message->internalDate) + "\"";
      } else if (upper == "RFC822" || upper == "RFC822.HEADER" || upper == "RFC822.TEXT") {
        const size_t headerEnd = HeaderEnd(message->text);
        const std::string bytes = upper == "RFC822"          ? message->text
                                  : upper == "RFC822.HEADER" ? message->text.substr(0, headerEnd)
                                                             : message->text.substr(headerEnd);
        part = upper + " " + LiteralOrQuoted(bytes, quoted, session.utf8);
        // RFC822 and RFC822.TEXT count as reading the message; RFC822.HEADER does not.
        seen = seen || upper != "RFC822.HEADER";
      } else if (upper.compare(0, 5, "BODY[") == 0 || upper.compare(0, 10, "BODY.PEEK[") == 0) {
        const bool peek = upper.compare(0, 10, "BODY.PEEK[") == 0;
        const size_t open = upper.find('[');
        const size_t close = upper.find(']');
        if (close == std::string::npos) return bad + "invalid fetch item " + item + "\r\n";
        // Only the whole message, HEADER and TEXT are served.
        const std::string section = upper.substr(open + 1, close - open - 1);
        const size_t headerEnd = HeaderEnd(message->text);
        std::string bytes;
        if (section.empty()) {
          bytes = message->text;
        } else if (section == "HEADER") {
          bytes = message->text.substr(0, headerEnd);
        } else if (section == "TEXT") {
          bytes = message->text.substr(headerEnd);
        } else {
          return bad + "section " + section + " is not served here\r\n";
        }
        // <origin.count>
        std::string origin;
        const std::string partial = upper.substr(close + 1);
        if (!partial.empty()) {
          size_t from = 0;
          size_t count = 0;
          // <from.count> with count 0 is rejected; a start past the end gives empty data, and the
          // reply names only the start: BODY[]<10.5> of a 12-byte message sends bytes 10 and 11 as
          // BODY[]<10>.
          if (std::sscanf(partial.c_str(), "<%zu.%zu>", &from, &count) != 2 || count == 0) {
            return bad + "invalid partial " + partial + "\r\n";
          }
          bytes = from < bytes.size() ? bytes.substr(from, count) : std::string();
          origin = "<" + std::to_string(from) + ">";
        }
        // The section goes back in upper case, as it was matched.
        part = "BODY[" + section + "]" + origin + " " + LiteralOrQuoted(bytes, quoted, session.utf8);
        seen = seen || !peek;
      } else {
        return bad + "invalid fetch item " + item + "\r\n";
      }
      parts += (parts.empty() ? "" : " ") + part;
    }
    // Reading a body outside EXAMINE adds \Seen, and FLAGS are appended when they were not asked
    // for, so the client learns of the change.
    if (seen && !session.readOnly && !HasFlag(*message, "\\Seen")) {
      message->flags.push_back("\\Seen");
      if (!flagsSent) parts += " FLAGS " + FlagList(*message);
    }
    // The number is the message's place in the view when written, after any injected expunge.
    answer += "* " + std::to_string(at - session.view.begin() + 1) + " FETCH (" + parts + ")\r\n";
    ++responses;
  }
  // When fewer than afterResponses lines went out, the change still happens, before the tagged
  // line.
  if (!otherDone) otherClient();
  return answer + tag + " OK " + (byUid ? "UID FETCH" : "FETCH") + " completed.\r\n";
}

std::string FakeImapServer::Search(Session& session, const Command& command) {
  const std::string& tag = command.tag;
  const bool byUid = command.name == "UID SEARCH";
  const std::vector<Token>& args = command.args;
  const std::string bad = tag + " BAD Error in IMAP command " + command.name + ": ";
  // RETURN (...) and CHARSET are read first, then the keys are evaluated for each message in the
  // view; extended starts true under IMAP4rev2 rules.
  size_t at = 0;
  std::vector<std::string> returns;
  bool extended = session.rev2;
  // RETURN is honored only as the first argument, and only when ESEARCH is offered or rev2 is on.
  if (at < args.size() && SameText(args[at].text, "RETURN") && args[at].kind == Token::Kind::kAtom) {
    if (!Offers("ESEARCH") && !session.rev2) return bad + "RETURN is not offered\r\n";
    if (at + 1 >= args.size() || args[at + 1].kind != Token::Kind::kOpen) return bad + "RETURN (...)\r\n";
    for (at += 2; at < args.size() && args[at].kind != Token::Kind::kClose; ++at) {
      returns.push_back(Upper(args[at].text));
    }
    ++at;
    extended = true;
    // An empty RETURN () means ALL.
    if (returns.empty()) returns.push_back("ALL");
  }
  if (at < args.size() && SameText(args[at].text, "CHARSET") && args[at].kind == Token::Kind::kAtom) {
    if (at + 1 >= args.size()) return bad + "CHARSET needs a name\r\n";
    const std::string charset = Upper(args[at + 1].text);
    if (charset != "UTF-8" && charset != "US-ASCII") {
      // Only these two charsets are accepted; neither changes how matching is done.
      return tag + " NO [BADCHARSET (UTF-8 US-ASCII)] Unsupported charset\r\n";
    }
    at += 2;
  }
  // At least one key is needed.
  if (at >= args.size()) return bad + "search keys expected\r\n";

  const FakeImapFolder* folder = FindFolder(session.folder);
  uint32_t star = 0;
  for (size_t i = 0; i < session.view.size(); ++i) {
    star = std::max(star, byUid ? session.view[i] : static_cast<uint32_t>(i + 1));
  }
  std::string error;
  // Whether the key at `k` (and what it takes) matches; `k` moves past it.
  std::function<bool(size_t&, const FakeImapMessage&, uint32_t)> key =
      [&](size_t& k, const FakeImapMessage& message, uint32_t number) -> bool {
    if (k >= args.size()) {
      error = "search key expected";
      return false;
    }
    const Token& token = args[k++];
    if (token.kind == Token::Kind::kOpen) {
      bool all = true;
      while (k < args.size() && args[k].kind != Token::Kind::kClose && error.empty()) {
        // key runs before && so every key in the list is parsed and k stays in step even after a
        // miss.
        all = key(k, message, number) && all;
      }
      // Steps over the closing parenthesis.
      ++k;
      return all;
    }
    const std::string word = Upper(token.text);
    auto operand = [&]() -> std::string {
      if (k >= args.size()) {
        error = word + " needs an argument";
        return std::string();
      }
      return args[k++].text;
    };
    bool valid = true;
    // A sequence set used as a key tests the message number, not its UID.
    if (IsSet(word)) {
      const bool in = InSet(word, number, star, valid);
      if (!valid) error = "invalid sequence set";
      return in;
    }
    if (word == "ALL") return true;
    // UID takes a set of UIDs, with '*' the highest UID in the view.
    if (word == "UID") {
      const std::string set = operand();
      uint32_t highest = 0;
      for (const uint32_t uid : session.view) highest = std::max(highest, uid);
      const bool in = InSet(set, message.uid, highest, valid);
      if (!valid) error = "invalid UID set";
      return in;
    }
    static const std::pair<const char*, const char*> kFlagKeys[] = {
        {"SEEN", "\\Seen"}, {"DELETED", "\\Deleted"}, {"FLAGGED", "\\Flagged"},
        {"ANSWERED", "\\Answered"}, {"DRAFT", "\\Draft"}};
    for (const auto& [name, flag] : kFlagKeys) {
      if (word == name) return HasFlag(message, flag);
      if (word == std::string("UN") + name) return !HasFlag(message, flag);
    }
    if (word == "NOT") return !key(k, message, number);
    if (word == "OR") {
      // OR evaluates both sides so both operands are consumed.
      const bool left = key(k, message, number);
      return key(k, message, number) || left;
    }
    // Dates compare by UTC day: SINCE is that day or later, BEFORE earlier, ON the same day.
    if (word == "SINCE" || word == "BEFORE" || word == "ON") {
      const long day = SearchDay(operand());
      if (day < 0) {
        error = "invalid date";
        return false;
      }
      const long have = static_cast<long>(message.internalDate / 86400);
      return word == "SINCE" ? have >= day : word == "BEFORE" ? have < day : have == day;
    }
    if (word == "LARGER" || word == "SMALLER") {
      // A non-number gives 0; both tests are strict.
      const unsigned long size = std::strtoul(operand().c_str(), nullptr, 10);
      return word == "LARGER" ? message.text.size() > size : message.text.size() < size;
    }
    // A case-insensitive substring of every field of that name: SUBJECT hello matches "Subject:
    // Hello world".
    if (word == "FROM" || word == "TO" || word == "CC" || word == "SUBJECT") {
      return Contains(HeaderValue(message.text, word), operand());
    }
    if (word == "HEADER") {
      const std::string field = operand();
      return Contains(HeaderValue(message.text, field), operand());
    }
    // BODY searches after the header; TEXT searches the whole message, header included.
    if (word == "BODY") return Contains(message.text.substr(HeaderEnd(message.text)), operand());
    if (word == "TEXT") return Contains(message.text, operand());
    // Any unknown key makes the whole command BAD.
    error = "unknown search key " + token.text;
    return false;
  };

  std::vector<uint32_t> found;
  // View entries gone from the folder are skipped, but the others keep their numbers.
  for (size_t i = 0; i < session.view.size() && folder != nullptr; ++i) {
    const auto message = std::find_if(folder->messages.begin(), folder->messages.end(),
                                      [&](const FakeImapMessage& m) { return m.uid == session.view[i]; });
    if (message == folder->messages.end()) continue;
    const uint32_t number = static_cast<uint32_t>(i + 1);
    bool all = true;
    // Top-level keys are ANDed; the first error stops the search.
    for (size_t k = at; k < args.size() && error.empty();) all = key(k, *message, number) && all;
    if (!error.empty()) return bad + error + "\r\n";
    if (all) found.push_back(byUid ? message->uid : number);
  }

  // --search-limit keeps the first N matches in view order; 0 means no limit.
  if (m_options.searchLimit != 0 && found.size() > m_options.searchLimit) {
    found.resize(m_options.searchLimit);
  }
  const std::string done = tag + " OK " + (byUid ? "UID SEARCH" : "SEARCH") + " completed.\r\n";
  if (!extended) {
    std::string line = "* SEARCH";
    for (const uint32_t number : found) line += " " + std::to_string(number);
    return line + "\r\n" + done;
  }
  if (returns.empty()) returns.push_back("ALL");
  // ESEARCH carries the command's tag and, for UID SEARCH, UID; COUNT is given whenever asked,
  // MIN, MAX and ALL only when something matched, ALL as ranges such as 1:3,5.
  std::string line = "* ESEARCH (TAG " + Quoted(tag) + ")" + (byUid ? " UID" : "");
  for (const std::string& item : returns) {
    if (item == "COUNT") {
      line += " COUNT " + std::to_string(found.size());
    } else if (found.empty()) {
      continue;
    } else if (item == "MIN") {
      line += " MIN " + std::to_string(*std::min_element(found.begin(), found.end()));
    } else if (item == "MAX") {
      line += " MAX " + std::to_string(*std::max_element(found.begin(), found.end()));
    } else if (item == "ALL") {
      line += " ALL " + SetOf(found);
    } else {
      // An unknown item is only reported when something matched, since with no matches it is
      // skipped above.
      return bad + "unknown RETURN option " + item + "\r\n";
    }
  }
  return line + "\r\n" + done;
}

std::string FakeImapServer::Store(Session& session, const Command& command) {
  const std::string& tag = command.tag;
  const bool byUid = command.name == "UID STORE";
  const std::vector<Token>& args = command.args;
  const std::string bad = tag + " BAD Error in IMAP command " + command.name + ": ";
  // Needs a set, an action and at least one more token.
  if (args.size() < 3 || !IsSet(args[0].text)) return bad + "sequence set expected\r\n";
  std::string action = Upper(args[1].text);
  // A .SILENT suffix drops the FETCH replies, so "FLAGS.SILENT" acts as FLAGS without them.
  const bool silent = action.size() > 7 && action.compare(action.size() - 7, 7, ".SILENT") == 0;
  if (silent) action.resize(action.size() - 7);
  if (action != "FLAGS" && action != "+FLAGS" && action != "-FLAGS") return bad + "invalid action\r\n";
  std::vector<std::string> flags;
  for (size_t i = 2; i < args.size(); ++i) {
    // Flags are the atoms after the action; parentheses and strings are dropped.
    if (args[i].kind == Token::Kind::kAtom) flags.push_back(args[i].text);
  }
  // Read-only is checked after the syntax, so a malformed STORE still gets BAD under EXAMINE.
  if (session.readOnly) return tag + " NO [READ-ONLY] Mailbox is read-only.\r\n";

  FakeImapFolder* folder = FindFolder(session.folder);
  uint32_t star = 0;
  for (size_t i = 0; i < session.view.size(); ++i) {
    star = std::max(star, byUid ? session.view[i] : static_cast<uint32_t>(i + 1));
  }
  std::string answer;
  for (size_t i = 0; i < session.view.size() && folder != nullptr; ++i) {
    bool valid = true;
    if (!InSet(args[0].text, byUid ? session.view[i] : static_cast<uint32_t>(i + 1), star, valid)) {
      if (!valid) return bad + "invalid sequence set\r\n";
      continue;
    }
    for (FakeImapMessage& message : folder->messages) {
      if (message.uid != session.view[i]) continue;
      // FLAGS replaces the set, +FLAGS adds those not present in any case, and -FLAGS removes
      // every case-insensitive match.
      if (action == "FLAGS") message.flags.clear();
      for (const std::string& flag : flags) {
        const bool has = HasFlag(message, flag);
        if (action != "-FLAGS" && !has) message.flags.push_back(flag);
        if (action == "-FLAGS" && has) {
          message.flags.erase(std::remove_if(message.flags.begin(), message.flags.end(),
                                             [&](const std::string& f) { return SameText(f, flag); }),
                              message.flags.end());
        }
      }
      // Each changed message is reported with its view number and, for UID STORE, its UID.
      if (!silent) {
        answer += "* " + std::to_string(i + 1) + " FETCH (" +
                  (byUid ? "UID " + std::to_string(message.uid) + " " : std::string()) + "FLAGS " +
                  FlagList(message) + ")\r\n";
      }
    }
  }
  return answer + tag + " OK " + (byUid ? "UID STORE" : "STORE") + " completed.\r\n";
}

std::string FakeImapServer::Expunge(Session& session, const Command& command, bool byUid) {
  const std::string& tag = command.tag;
  // UID EXPUNGE takes exactly one UID set.
  if (byUid && (command.args.size() != 1 || !IsSet(command.args[0].text))) {
    return tag + " BAD Error in IMAP command UID EXPUNGE: UID set expected\r\n";
  }
  if (session.readOnly) return tag + " NO [READ-ONLY] Mailbox is read-only.\r\n";
  // Expunges by other clients are announced first, so the numbers below count in the updated view.
  std::string answer = Announce(session);
  FakeImapFolder* folder = FindFolder(session.folder);
  uint32_t highest = 0;
  // '*' in the UID set stands for the highest UID in the view.
  for (const uint32_t uid : session.view) highest = std::max(highest, uid);
  for (size_t i = 0; i < session.view.size() && folder != nullptr;) {
    const auto message = std::find_if(folder->messages.begin(), folder->messages.end(),
                                      [&](const FakeImapMessage& m) { return m.uid == session.view[i]; });
    bool valid = true;
    // Only \Deleted messages are removed, and for UID EXPUNGE only those in the set.
    const bool chosen = message != folder->messages.end() && HasFlag(*message, "\\Deleted") &&
                        (!byUid || InSet(command.args[0].text, message->uid, highest, valid));
    if (!chosen) {
      ++i;
      continue;
    }
    // Recorded for Deleted() and so for main's report.
    m_deleted.push_back({folder->name, message->uid});
    folder->messages.erase(message);
    session.view.erase(session.view.begin() + static_cast<long>(i));
    // The number is the position at removal and i is not advanced: view 2,4,6 all \Deleted gives
    // "* 1 EXPUNGE" three times.
    answer += "* " + std::to_string(i + 1) + " EXPUNGE\r\n";
  }
  return answer + tag + " OK Expunge completed.\r\n";
}
