// The names a certificate is issued for, as both TLS backends judge them:
// subjectAltName entries against the host of the call, and the forms of an
// IPv4 address.
#include <gtest/gtest.h>

#include <string>

#include "platform/cert_names.h"

namespace {

using platform::CertificateNamesHost;
using platform::CertNames;

// Builds the four raw bytes of an IPv4 address in the order written, the form an address entry of
// CertNames takes; Ip(127, 0, 0, 11) gives the bytes 127, 0, 0, 11.
std::string Ip(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  const unsigned char bytes[] = {a, b, c, d};
  // The string is built with an explicit length so zero bytes stay in it; a constructor reading up
  // to the first zero would cut Ip(127, 0, 0, 11) to one byte.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// In each case the first list of CertNames holds name entries and the second holds address
// entries. The cases show what matches: a name equal to the host in any letter case; a wildcard
// that is the whole leftmost label and stands for exactly one label, with at least two labels
// after it; and an address entry against a plain dotted IPv4 host. No form of an address in a name
// entry ever matches.
TEST(CertNames, EntriesAgainstTheHost) {
  const std::string ipv6(16, '\0');
  const struct {
    const char* what;
    CertNames names;
    const char* host;
    bool matches;
  } cases[] = {
      {"same name", {{"mail.example.test"}, {}}, "mail.example.test", true},
      {"names in any case", {{"Mail.Example.TEST"}, {}}, "mAIL.example.test", true},
      {"second entry", {{"other.test", "mail.test"}, {}}, "mail.test", true},
      {"another name", {{"other.test"}, {}}, "mail.test", false},
      {"a prefix of the host", {{"mail"}, {}}, "mail.test", false},
      {"the host a prefix of the entry", {{"mail.test.evil"}, {}}, "mail.test", false},
      {"zero byte inside", {{std::string("mail.test\0.evil", 15)}, {}}, "mail.test", false},
      {"trailing dot on the entry", {{"mail.test."}, {}}, "mail.test", false},
      {"no entries (common name only)", {}, "mail.test", false},
      {"wildcard over one label", {{"*.example.test"}, {}}, "mail.example.test", true},
      {"wildcard in any case", {{"*.EXAMPLE.test"}, {}}, "MAIL.example.TEST", true},
      {"wildcard over two labels", {{"*.example.test"}, {}}, "a.mail.example.test", false},
      {"wildcard over no label", {{"*.example.test"}, {}}, "example.test", false},
      {"wildcard over an empty label", {{"*.example.test"}, {}}, ".example.test", false},
      {"wildcard over a single-label suffix", {{"*.test"}, {}}, "x.test", false},
      {"wildcard alone", {{"*"}, {}}, "test", false},
      {"partial wildcard", {{"ma*.example.test"}, {}}, "mail.example.test", false},
      {"wildcard after a prefix", {{"m*.example.test"}, {}}, "m.example.test", false},
      {"wildcard not leftmost", {{"mail.*.test"}, {}}, "mail.example.test", false},
      {"two wildcards", {{"*.*.test"}, {}}, "a.b.test", false},
      {"wildcard with a suffix in the label", {{"*ail.example.test"}, {}}, "mail.example.test",
       false},
      {"address entry for the address", {{}, {Ip(127, 0, 0, 11)}}, "127.0.0.11", true},
      {"address entry among others", {{"mail.test"}, {ipv6, Ip(10, 1, 2, 3)}}, "10.1.2.3", true},
      {"another address", {{}, {Ip(127, 0, 0, 12)}}, "127.0.0.11", false},
      {"name entry holding the address", {{"127.0.0.9"}, {}}, "127.0.0.9", false},
      {"wildcard entry against an address", {{"*.0.0.9"}, {}}, "127.0.0.9", false},
      {"address entry against a name", {{}, {Ip(127, 0, 0, 2)}}, "mail.test", false},
      {"IPv6 entry against an IPv4 address", {{}, {ipv6}}, "0.0.0.0", false},
      {"address form with a leading zero", {{"127.0.0.010"}, {Ip(127, 0, 0, 10), Ip(127, 0, 0, 8)}},
       "127.0.0.010", false},
      {"short address form", {{"127.1"}, {Ip(127, 0, 0, 1)}}, "127.1", false},
      {"hexadecimal address form", {{"0x7f.0.0.1"}, {Ip(127, 0, 0, 1)}}, "0x7f.0.0.1", false},
      {"empty host", {{""}, {}}, "", false},
  };
  // All cases share one EXPECT, so the trace is what tells a failing case apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CertificateNamesHost(c.names, c.host), c.matches);
  }
}

// The two readers differ: ReadPlainAddress takes only four decimal parts of 0 to 255 with no
// leading zeros. IsNumericHost also takes the looser numeric forms, such as short, hexadecimal,
// leading-zero, out-of-range and trailing-dot ones. It rejects the empty host, a lone dot and any
// text with a letter outside a 0x part.
TEST(CertNames, AddressForms) {
  const struct {
    const char* host;
    bool plain;     // ReadPlainAddress takes it
    bool numeric;   // IsNumericHost
  } cases[] = {
      {"127.0.0.1", true, true},
      {"0.0.0.0", true, true},
      {"255.255.255.255", true, true},
      {"192.168.1.10", true, true},
      {"127.0.0.010", false, true},
      {"192.168.001.010", false, true},
      {"127.0.0.00", false, true},
      {"127.1", false, true},
      {"2130706433", false, true},
      {"0x7f.0.0.1", false, true},
      {"0X7F000001", false, true},
      {"0x.0.0.1", false, true},
      {"127.0.0.1.", false, true},
      {"127..0.1", false, true},
      {"1.2.3.4.5", false, true},
      {"127.0.0.256", false, true},
      {"127.0.0.1000", false, true},
      {"", false, false},
      {".", false, false},
      {"mail.test", false, false},
      {"4mail", false, false},
      {"1e100.net", false, false},
      {"127.0.0.x", false, false},
      {"0xg.0.0.1", false, false},
      {"x7f.0.0.1", false, false},
      {"127.0.0.1a", false, false},
      {"-1.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // A fresh buffer for each case, so a read never sees bytes left by the case before.
    unsigned char address[4] = {};
    EXPECT_EQ(platform::ReadPlainAddress(c.host, address), c.plain);
    EXPECT_EQ(platform::IsNumericHost(c.host), c.numeric);
  }
  // The loop checks only the accept or reject answer; this checks the bytes written, in dotted
  // order.
  unsigned char address[4] = {};
  ASSERT_TRUE(platform::ReadPlainAddress("192.168.1.10", address));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(address), 4), Ip(192, 168, 1, 10));
}

}  // namespace
