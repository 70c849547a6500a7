/*
 * Judges a certificate's subjectAltName entries against a host. CertificateNamesHost sends a host
 * in the plain dotted IPv4 form (ReadPlainAddress) to the four-byte iPAddress entries only. It
 * refuses any other all-numeric host (IsNumericHost). Every remaining host is compared with each
 * dNSName entry through NameMatches, which folds ASCII case only and allows one leading "*" label.
 */
#include "platform/cert_names.h"

#include <cstring>

namespace platform {

namespace {

constexpr size_t kIpv4Size = 4;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

bool SameInAnyCase(const char* a, const char* b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// A dNSName entry as a pattern: printable ASCII only, so that an entry with
// a zero byte or anything else a host cannot hold never matches by a
// prefix.
bool IsPrintable(const std::string& entry) {
  // Whether char is signed or not, a byte of 0x80 or above fails one of these two tests, so any
  // non-ASCII byte, like a space or control byte, rejects the entry.
  for (char c : entry) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return !entry.empty();
}

bool NameMatches(const std::string& entry, const char* host, size_t hostLength) {
  if (!IsPrintable(entry)) return false;
  if (entry.find('*') == std::string::npos) {
    return entry.size() == hostLength && SameInAnyCase(entry.data(), host, hostLength);
  }
  // "*." and then at least two labels, with no other '*'.
  if (entry.size() < 2 || entry[0] != '*' || entry[1] != '.') return false;
  const std::string suffix = entry.substr(1);  // ".example.test"
  if (suffix.find('*') != std::string::npos) return false;
  // For "*.example.test" the suffix is ".example.test"; a dot after its first byte proves two
  // labels, so "*.test" fails here.
  if (suffix.find('.', 1) == std::string::npos) return false;
  const char* firstDot = std::strchr(host, '.');
  if (firstDot == nullptr || firstDot == host) return false;
  // A host that starts with a dot has an empty first label and fails above. Matching the rest
  // after the host's first dot by length makes the wildcard stand for exactly one label:
  // "a.b.example.test" leaves ".b.example.test", which is longer than the suffix.
  const size_t rest = hostLength - static_cast<size_t>(firstDot - host);
  return rest == suffix.size() && SameInAnyCase(suffix.data(), firstDot, rest);
}

}  // namespace

bool ReadPlainAddress(const char* host, unsigned char address[4]) {
  const char* c = host;
  for (size_t part = 0; part < kIpv4Size; ++part) {
    if (part > 0 && *c++ != '.') return false;
    if (!IsDigit(*c)) return false;
    // A leading zero is octal to inet_addr and decimal to others.
    if (*c == '0' && IsDigit(c[1])) return false;
    int value = 0;
    for (int digits = 0; IsDigit(*c); ++digits, ++c) {
      // A fourth digit fails at once; three digits can still reach 999, which the range test below
      // refuses.
      if (digits == 3) return false;
      value = value * 10 + (*c - '0');
    }
    if (value > 255) return false;
    address[part] = static_cast<unsigned char>(value);
  }
  // Anything after the fourth number fails: with "1.2.3.4.5", c stops on the fourth dot.
  return *c == '\0';
}

bool IsNumericHost(const char* host) {
  bool number = false;
  const char* c = host;
  while (*c != '\0') {
    const char* end = c;
    while (*end != '\0' && *end != '.') ++end;
    if (end != c) {
      const char* digits = c;
      const bool hex = end - c >= 2 && c[0] == '0' && Lower(c[1]) == 'x';
      if (hex) digits += 2;
      for (const char* d = digits; d < end; ++d) {
        if (hex ? !IsHexDigit(*d) : !IsDigit(*d)) return false;
      }
      number = true;
    }
    c = *end == '.' ? end + 1 : end;
  }
  return number;
}

bool CertificateNamesHost(const CertNames& names, const char* host) {
  unsigned char address[kIpv4Size];
  if (ReadPlainAddress(host, address)) {
    for (const std::string& entry : names.addresses) {
      if (entry.size() == kIpv4Size && std::memcmp(entry.data(), address, kIpv4Size) == 0) {
        return true;
      }
    }
    return false;
  }
  // Other numeric forms such as "127.1" or "0x7f.0.0.1" match neither address entries nor name
  // entries.
  if (IsNumericHost(host)) return false;
  const size_t hostLength = std::strlen(host);
  if (hostLength == 0) return false;
  for (const std::string& entry : names.dnsNames) {
    if (NameMatches(entry, host, hostLength)) return true;
  }
  return false;
}

}  // namespace platform
