/*
 * Reads a server text into an Endpoint. ParseEndpoint chooses the form by whether the text holds a
 * colon and "://". It takes the protocol, security and default port from a table of schemes, then
 * reads the authority, an IMAP folder and the '?' options through the helpers here, each writing
 * straight into the endpoint. A repeated option is caught by the field its first reading set. Some
 * refusals also set an EndpointProblem. UsableSecurity is checked last on the scheme forms.
 */
#include "wire/endpoint.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cert_names.h"
#include "platform/charset.h"
#include "wire/unique_id.h"

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is lowered, so `word` must be lowercase, as every caller passes it. Lengths must
// match exactly, so "pop3" does not match "pop3s".
bool SameWord(const char* text, size_t length, const char* word) {
  if (std::strlen(word) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (Lower(text[i]) != word[i]) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A host in a form with a colon: letters, digits, '-', '.' and '_' only, so
// that it goes unchanged to the resolver and to the certificate check.
bool IsHostByte(char c) {
  return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'z') || c == '-' || c == '.' || c == '_';
}

// A decimal number from 1 to `most`, digits only.
bool ParseNumber(const char* text, size_t length, long most, long& number) {
  // Leaving at once once the running value passes `most` keeps long digit strings from
  // overflowing. Leading zeros are accepted ("007" is 7), and 0 fails the check below.
  if (length == 0) return false;
  long value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (!IsDigit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
    if (value > most) return false;
  }
  if (value < 1) return false;
  number = value;
  return true;
}

bool ParsePort(const char* text, size_t length, int& port) {
  long value = 0;
  if (!ParseNumber(text, length, 65535, value)) return false;
  port = static_cast<int>(value);
  return true;
}

bool ParseTimeout(const char* text, size_t length, Endpoint& endpoint) {
  constexpr long kMostSeconds = 86400;  // a day
  long value = 0;
  if (!ParseNumber(text, length, kMostSeconds, value)) return false;
  endpoint.timeoutSeconds = static_cast<uint32_t>(value);
  return true;
}

// host[:port], ending where the authority ends.
bool ParseAuthority(const char* text, size_t length, Endpoint& endpoint) {
  size_t hostEnd = 0;
  // The host runs to the first colon, and every byte before it must be a host byte. An empty host
  // fails, and "host:" leaves an empty port, which ParseNumber refuses.
  while (hostEnd < length && text[hostEnd] != ':') {
    if (!IsHostByte(text[hostEnd])) return false;
    ++hostEnd;
  }
  if (hostEnd == 0) return false;
  endpoint.host.Assign(text, hostEnd);
  if (hostEnd == length) return true;
  return ParsePort(text + hostEnd + 1, length - hostEnd - 1, endpoint.port);
}

bool ParseFingerprint(const char* text, size_t length, Endpoint& endpoint) {
  size_t digits = 0;
  for (size_t i = 0; i < length; ++i) {
    // Colons are skipped wherever they stand, so "ab:cd" and "abcd" read alike. An even digit sets
    // the high half of its byte and the next ORs in the low half: "a1" gives 0xA1. Checking the
    // count before each write keeps the writes inside sha256.
    if (text[i] == ':') continue;
    const int value = HexValue(text[i]);
    if (value < 0 || digits == 2 * platform::kSha256Size) return false;
    unsigned char& byte = endpoint.sha256[digits / 2];
    byte = static_cast<unsigned char>(digits % 2 == 0 ? value << 4 : byte | value);
    ++digits;
  }
  if (digits != 2 * platform::kSha256Size) return false;
  endpoint.pinned = true;
  return true;
}

bool ParseAuth(const char* text, size_t length, Endpoint& endpoint) {
  static const struct {
    const char* word;
    Auth auth;
  } kMethods[] = {{"user", Auth::kUser},
                  {"plain", Auth::kPlain},
                  {"xoauth2", Auth::kXoauth2},
                  {"oauthbearer", Auth::kOauthBearer}};
  for (const auto& method : kMethods) {
    if (SameWord(text, length, method.word)) {
      endpoint.auth = method.auth;
      endpoint.authGiven = true;
      return true;
    }
  }
  return false;
}

// The value percent-decoded: %XX, two hex digits in either case, is that
// byte; a '%' without them refuses the value.
bool PercentDecode(const char* text, size_t length, std::string& bytes) {
  bytes.clear();
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '%') {
      bytes += text[i];
      continue;
    }
    // The low digit is read only when the high one was valid, and both need two bytes after the
    // '%'. So "%4" at the end refuses, and "%26" gives '&'.
    const int high = i + 2 < length ? HexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low < 0) return false;
    bytes += static_cast<char>(high << 4 | low);
    i += 2;
  }
  // A zero byte would end a text; neither a unique id nor a folder holds
  // one.
  return bytes.find('\0') == std::string::npos;
}

bool ParseUid(const char* text, size_t length, Endpoint& endpoint, EndpointProblem* why) {
  // The scheme has been read before any option, so the protocol is already known here.
  if (endpoint.protocol == Protocol::kImap) {
    if (why != nullptr) *why = EndpointProblem::kUidOnImap;
    return false;
  }
  std::string decoded;
  // `uid` is assigned only from a successful decode. A failed decode, or a result that is not a
  // unique id, reports kUidValue.
  if (PercentDecode(text, length, decoded)) endpoint.uid.Assign(decoded.data(), decoded.size());
  if (endpoint.uid.Length() != decoded.size() ||
      !IsUid(endpoint.uid.Data(), endpoint.uid.Length())) {
    if (why != nullptr) *why = EndpointProblem::kUidValue;
    return false;
  }
  endpoint.guarded = true;
  return true;
}

// name=value pairs joined by '&'; each known name at most once.
bool ParseOptions(const char* text, size_t length, Endpoint& endpoint, EndpointProblem* why) {
  size_t at = 0;
  for (;;) {
    // Each pair runs to the next '&' or the end. An empty pair, from a trailing '&' or from "&&",
    // has no '=' and refuses the text.
    size_t end = at;
    while (end < length && text[end] != '&') ++end;
    const char* pair = text + at;
    const size_t pairLength = end - at;
    const void* equals = std::memchr(pair, '=', pairLength);
    if (equals == nullptr) return false;
    const size_t nameLength = static_cast<size_t>(static_cast<const char*>(equals) - pair);
    const char* value = pair + nameLength + 1;
    const size_t valueLength = pairLength - nameLength - 1;
    // Each known name checks the field that its first reading sets. For timeout that is a nonzero
    // value, which works because ParseTimeout never stores 0. Any other name refuses the whole
    // text.
    if (SameWord(pair, nameLength, "sha256")) {
      if (endpoint.pinned || !ParseFingerprint(value, valueLength, endpoint)) return false;
    } else if (SameWord(pair, nameLength, "auth")) {
      if (endpoint.authGiven || !ParseAuth(value, valueLength, endpoint)) return false;
    } else if (SameWord(pair, nameLength, "timeout")) {
      if (endpoint.timeoutSeconds != 0 || !ParseTimeout(value, valueLength, endpoint)) {
        return false;
      }
    } else if (SameWord(pair, nameLength, "uid")) {
      if (endpoint.guarded || !ParseUid(value, valueLength, endpoint, why)) return false;
    } else {
      return false;
    }
    if (end == length) return true;
    at = end + 1;
  }
}

bool UsableSecurity(const Endpoint& endpoint) {
  // A fingerprint means nothing on a connection without TLS.
  if (endpoint.security == Security::kNone) return !endpoint.pinned;
  // The certificate is checked against the address as this form reads it,
  // and the connection goes where inet_addr reads it: they agree only on
  // the plain form (inet_addr reads 127.0.0.010 as 127.0.0.8).
  unsigned char address[4];
  return !platform::IsNumericHost(endpoint.host.Data()) ||
         platform::ReadPlainAddress(endpoint.host.Data(), address);
}

// An IMAP form's folder: the text after the authority up to '?'. Raw bytes
// above 0x7F are text in the process's code page, made UTF-8 first; then
// %XX is that byte, which must leave UTF-8.
bool ParseFolder(const char* text, size_t length, Endpoint& endpoint, EndpointProblem* why) {
  std::string utf8;
  const std::string raw(text, length);
  // Pure ASCII is taken as it is. Converting before percent-decoding means the bytes that %XX
  // produces are never reread through the code page.
  if (platform::IsAscii(raw.data(), raw.size())) {
    utf8 = raw;
  } else {
    const std::u16string wide = platform::TextToWide(raw);
    platform::AppendUtf8From16(wide.data(), wide.size(), &utf8);
  }
  std::string folder;
  if (!PercentDecode(utf8.data(), utf8.size(), folder)) return false;
  if (!platform::IsUtf8(folder.data(), folder.size())) {
    if (why != nullptr) *why = EndpointProblem::kFolderEncoding;
    return false;
  }
  // INBOX is INBOX in any case; so is no folder.
  if (folder.empty() || SameWord(folder.data(), folder.size(), "inbox")) folder = "INBOX";
  endpoint.folder = folder;
  return true;
}

}  // namespace

CText HostAndPort(const Endpoint& server) {
  char port[16];
  // The port is at most 65535, so ":%d" fits in 16 bytes: port 995 gives "host:995".
  const int portLength = std::snprintf(port, sizeof port, ":%d", server.port);
  CText where = server.host;
  where.Append(port, static_cast<size_t>(portLength));
  return where;
}

bool ParseEndpoint(const char* text, Endpoint& endpoint, EndpointProblem* why) {
  // Resetting first lets the repeat checks in ParseOptions start from unset fields. It also keeps
  // nothing from an earlier parse.
  endpoint = Endpoint();
  if (why != nullptr) *why = EndpointProblem::kNone;
  const char* colon = std::strchr(text, ':');
  // Without a colon the whole text is the host, unchecked, with the POP3 clear-text defaults.
  if (colon == nullptr) {
    endpoint.host = CText(text);
    return true;
  }
  const char* separator = std::strstr(text, "://");
  // A colon without "://" is host:port: clear-text POP3 with the port given.
  if (separator == nullptr) {
    return ParseAuthority(text, std::strlen(text), endpoint);
  }

  const size_t schemeLength = static_cast<size_t>(separator - text);
  struct Scheme {
    const char* name;
    Protocol protocol;
    Security security;
    int port;
  };
  static const Scheme kSchemes[] = {
      {"pop3", Protocol::kPop3, Security::kNone, Endpoint::kPlainPort},
      {"pop3s", Protocol::kPop3, Security::kImplicitTls, Endpoint::kTlsPort},
      {"pop3+starttls", Protocol::kPop3, Security::kStartTls, Endpoint::kPlainPort},
      {"imap", Protocol::kImap, Security::kNone, Endpoint::kImapPort},
      {"imaps", Protocol::kImap, Security::kImplicitTls, Endpoint::kImapTlsPort},
      {"imap+starttls", Protocol::kImap, Security::kStartTls, Endpoint::kImapPort},
  };
  const Scheme* scheme = nullptr;
  for (const Scheme& known : kSchemes) {
    // The match is exact in length and the names differ, so at most one entry matches. A scheme
    // that matches none refuses the text.
    if (SameWord(text, schemeLength, known.name)) scheme = &known;
  }
  if (scheme == nullptr) return false;
  endpoint.protocol = scheme->protocol;
  endpoint.security = scheme->security;
  endpoint.port = scheme->port;

  const char* authority = separator + 3;
  size_t authorityLength = 0;
  // The authority ends at '/', '?' or the end of the text.
  while (authority[authorityLength] != '\0' && authority[authorityLength] != '/' &&
         authority[authorityLength] != '?') {
    ++authorityLength;
  }
  if (!ParseAuthority(authority, authorityLength, endpoint)) return false;
  const char* rest = authority + authorityLength;
  if (*rest == '/') ++rest;
  if (endpoint.protocol == Protocol::kImap) {
    // The folder runs to the first '?', so a literal '?' in a folder has to be written as %3F.
    const char* folderEnd = std::strchr(rest, '?');
    if (folderEnd == nullptr) folderEnd = rest + std::strlen(rest);
    if (!ParseFolder(rest, static_cast<size_t>(folderEnd - rest), endpoint, why)) return false;
    rest = folderEnd;
  }
  // UsableSecurity comes last on both endings because it needs the host, the security and the
  // fingerprint all read.
  if (*rest == '\0') return UsableSecurity(endpoint);
  if (*rest != '?') return false;
  ++rest;
  return ParseOptions(rest, std::strlen(rest), endpoint, why) && UsableSecurity(endpoint);
}
