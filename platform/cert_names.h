// Whether a server's certificate is issued for the host a call names, judged
// the same way on every platform: each TLS backend reads the certificate's
// subjectAltName entries with its own library, and this judges them. It
// also says which host texts are IPv4 addresses and in which form.
#ifndef MAILQUARRY_PLATFORM_CERT_NAMES_H
#define MAILQUARRY_PLATFORM_CERT_NAMES_H

#include <string>
#include <vector>

namespace platform {

// The subjectAltName entries that can name a server, as the certificate
// holds them.
struct CertNames {
  std::vector<std::string> dnsNames;   // dNSName: the bytes of the string
  std::vector<std::string> addresses;  // iPAddress: 4 bytes (IPv4) or 16
};

// True when the certificate with `names` is issued for `host`. A host in
// the plain dotted form (ReadPlainAddress) matches an iPAddress entry with
// the same four bytes and nothing else; any other address form matches
// nothing. A name matches a dNSName entry equal to it in any case, or one
// whose leftmost label is the wildcard `*` alone, standing for exactly one
// non-empty label, over at least two labels (`*.example.test`, never
// `*.test`). Partial wildcards (`ma*.example.test`) match nothing, and the
// subject's common name is never looked at.
bool CertificateNamesHost(const CertNames& names, const char* host);

// Four decimal numbers 0 to 255 without leading zeros, joined by dots
// ("192.168.1.10"): the one form of an IPv4 address that every address
// parser reads the same way. True, with the address in network byte order,
// for exactly that form.
bool ReadPlainAddress(const char* host, unsigned char address[4]);

// True when every dot-separated part of `host` is empty or a number as the
// classic address parsers take it (decimal, octal with a leading 0,
// hexadecimal after 0x), with at least one number: a text the system's
// inet_addr may read as an address ("127.1", "0x7f.0.0.1",
// "192.168.001.010"), and that no DNS name is (no top-level domain is a
// number). The plain form is one of them.
bool IsNumericHost(const char* host);

}  // namespace platform

#endif
