// The server forms: every text the parser accepts, with what it makes of
// it, and the texts it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "wire/endpoint.h"

namespace {

// kPrint and kDigits spell the same 32 bytes: kPrint as colon-separated pairs in mixed case,
// kDigits as 64 hex digits without separators. The cases below use both spellings interchangeably
// after sha256=.
const std::string kPrint =
    "AB:12:CD:34:EF:56:78:90:ab:cd:ef:01:23:45:67:89:9A:BC:DE:F0:11:22:33:44:55:66:77:88:99:00:"
    "Aa:0F";
// RefusedTexts cuts or pads this string to make wrong fingerprints. substr(1) leaves 63 digits and
// adding "0" makes 65. substr(2) plus "zz" keeps 64 characters, but two of them are not hex.
const std::string kDigits = "ab12cd34ef567890abcdef01234567899abcdef0112233445566778899" "00aa0f";

TEST(Endpoint, AcceptedForms) {
  // One expected result per text; pinned is true only in the cases whose text carries sha256=.
  struct Case {
    std::string text;
    std::string host;
    int port;
    Security security;
    bool pinned;
  };
  const Case cases[] = {
      // Without a colon the text is the host, whatever it holds.
      {"127.0.0.1", "127.0.0.1", 110, Security::kNone, false},
      {"mail.example", "mail.example", 110, Security::kNone, false},
      {"m\xE4il host/?x", "m\xE4il host/?x", 110, Security::kNone, false},
      {"pop3s//mail", "pop3s//mail", 110, Security::kNone, false},
      {"mail.example:995", "mail.example", 995, Security::kNone, false},
      {"127.0.0.1:1", "127.0.0.1", 1, Security::kNone, false},
      {"h:65535", "h", 65535, Security::kNone, false},
      {"h:00110", "h", 110, Security::kNone, false},
      {"pop3://mail.example", "mail.example", 110, Security::kNone, false},
      {"pop3://mail.example:2110/", "mail.example", 2110, Security::kNone, false},
      {"pop3s://pop.gmail.com", "pop.gmail.com", 995, Security::kImplicitTls, false},
      {"POP3S://pop.gmail.com:995/", "pop.gmail.com", 995, Security::kImplicitTls, false},
      {"pop3+starttls://mail.example", "mail.example", 110, Security::kStartTls, false},
      {"Pop3+StartTLS://mail.example:10110", "mail.example", 10110, Security::kStartTls, false},
      {"pop3s://mail.internal?sha256=" + kPrint, "mail.internal", 995, Security::kImplicitTls,
       true},
      {"pop3s://mail.internal:1995/?SHA256=" + kDigits, "mail.internal", 1995,
       Security::kImplicitTls, true},
      {"pop3+starttls://mail_1.internal?sha256=" + kDigits, "mail_1.internal", 110,
       Security::kStartTls, true},
      // Addresses over TLS in the plain form; in clear text, any form
      // inet_addr reads, as always.
      {"pop3s://192.168.1.10", "192.168.1.10", 995, Security::kImplicitTls, false},
      {"pop3+starttls://10.0.0.1:110/", "10.0.0.1", 110, Security::kStartTls, false},
      {"pop3s://4mail.example", "4mail.example", 995, Security::kImplicitTls, false},
      {"127.0.0.010", "127.0.0.010", 110, Security::kNone, false},
      {"127.1:110", "127.1", 110, Security::kNone, false},
      {"pop3://0x7f.0.0.1", "0x7f.0.0.1", 110, Security::kNone, false},
  };
  // A failed ASSERT_TRUE returns from the whole test, so later cases are skipped instead of
  // checking fields the parser never filled. SCOPED_TRACE tags every failure with the text being
  // parsed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Endpoint endpoint;
    ASSERT_TRUE(ParseEndpoint(c.text.c_str(), endpoint));
    EXPECT_EQ(endpoint.host.Data(), c.host);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_EQ(endpoint.security, c.security);
    EXPECT_EQ(endpoint.pinned, c.pinned);
  }
}

TEST(Endpoint, FingerprintBytes) {
  Endpoint endpoint;
  // A pinned pop3s text, so sha256 is filled from kPrint's pairs.
  ASSERT_TRUE(ParseEndpoint(("pop3s://h?sha256=" + kPrint).c_str(), endpoint));
  const unsigned char first[] = {0xAB, 0x12, 0xCD};
  // The leading pairs AB:12:CD must land in bytes 0 to 2 in text order. The last pair "Aa" shows
  // that mixed case within one pair still decodes, to 0xAA in byte 30.
  EXPECT_EQ(0, std::memcmp(endpoint.sha256, first, sizeof first));
  EXPECT_EQ(endpoint.sha256[30], 0xAA);
  EXPECT_EQ(endpoint.sha256[31], 0x0F);
}

// auth= is kUser when absent. Its key and value match in any case, and the option may come before
// or after sha256=.
TEST(Endpoint, SignInMethod) {
  const struct {
    std::string text;
    Auth auth;
  } cases[] = {
      {"mail.example", Auth::kUser},
      {"pop3s://mail.example", Auth::kUser},
      {"pop3s://mail.example?auth=user", Auth::kUser},
      {"pop3s://mail.example?auth=plain", Auth::kPlain},
      {"pop3s://outlook.office365.com?auth=xoauth2", Auth::kXoauth2},
      {"pop3s://outlook.office365.com:995/?Auth=XOAuth2", Auth::kXoauth2},
      {"pop3://127.0.0.1?AUTH=OAUTHBEARER", Auth::kOauthBearer},
      {"pop3+starttls://mail.example?auth=oauthbearer&sha256=" + kDigits, Auth::kOauthBearer},
      {"pop3s://mail.example?sha256=" + kDigits + "&auth=Plain", Auth::kPlain},
  };
  // Same loop shape as AcceptedForms; only the sign-in method is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Endpoint endpoint;
    ASSERT_TRUE(ParseEndpoint(c.text.c_str(), endpoint));
    EXPECT_EQ(endpoint.auth, c.auth);
  }
}

// timeoutSeconds stays 0 when timeout= is absent. Given values run from 1 to 86400, since
// RefusedTexts refuses 0 and 86401. Leading zeros are decimal, so "060" gives 60.
TEST(Endpoint, TimeBudget) {
  const struct {
    std::string text;
    uint32_t seconds;
  } cases[] = {
      {"mail.example", 0},
      {"pop3s://mail.example", 0},
      {"pop3s://mail.example?timeout=60", 60},
      {"pop3://127.0.0.1?TimeOut=1", 1},
      {"pop3s://mail.example?timeout=86400", 86400},
      {"pop3s://mail.example?timeout=060", 60},
      {"pop3+starttls://mail.example:110/?auth=plain&timeout=600&sha256=" + kDigits, 600},
  };
  // Each text must parse; only timeoutSeconds is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Endpoint endpoint;
    ASSERT_TRUE(ParseEndpoint(c.text.c_str(), endpoint));
    EXPECT_EQ(endpoint.timeoutSeconds, c.seconds);
  }
}

// The IMAP forms: their ports and security, the folder after the
// authority, percent-decoded to UTF-8, and INBOX for none.
TEST(Endpoint, ImapForms) {
  const struct {
    std::string text;
    Security security;
    int port;
    std::string folder;
  } cases[] = {
      {"imap://mail.example", Security::kNone, 143, "INBOX"},
      {"IMAPS://mail.example", Security::kImplicitTls, 993, "INBOX"},
      {"imap+starttls://mail.example", Security::kStartTls, 143, "INBOX"},
      {"imaps://mail.example:1993/", Security::kImplicitTls, 1993, "INBOX"},
      {"imaps://mail.example/inbox", Security::kImplicitTls, 993, "INBOX"},
      {"imaps://mail.example/Inbox?timeout=5", Security::kImplicitTls, 993, "INBOX"},
      {"imaps://mail.example/Archive/2024", Security::kImplicitTls, 993, "Archive/2024"},
      {"imaps://mail.example/Sent%20Items", Security::kImplicitTls, 993, "Sent Items"},
      {"imaps://mail.example/a%3Fb%25c%26d?auth=plain", Security::kImplicitTls, 993, "a?b%c&d"},
      {"imaps://mail.example/Entw%C3%BCrfe", Security::kImplicitTls, 993, "Entw\xC3\xBCrfe"},
      {"imaps://mail.example/INBOX.Invoices", Security::kImplicitTls, 993, "INBOX.Invoices"},
      // In the native build the process's code page is UTF-8.
      {"imaps://mail.example/Entw\xC3\xBCrfe", Security::kImplicitTls, 993, "Entw\xC3\xBCrfe"},
  };
  // The IMAP ports are 143 and 993 unless one is given. Any casing of "inbox" becomes INBOX, but
  // "INBOX.Invoices" stays as written. A decoded %3F becomes part of the folder and does not start
  // the query.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Endpoint endpoint;
    ASSERT_TRUE(ParseEndpoint(c.text.c_str(), endpoint));
    EXPECT_EQ(endpoint.protocol, Protocol::kImap);
    EXPECT_EQ(endpoint.security, c.security);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_EQ(endpoint.folder, c.folder);
  }
  // A POP3 form has no folder; an IMAP one refuses uid= and a folder that is
  // not UTF-8, each with its reason.
  Endpoint endpoint;
  // why is reset by each call; the checks below show the reason each failing parse wrote.
  EndpointProblem why = EndpointProblem::kNone;
  EXPECT_FALSE(ParseEndpoint("imaps://h/x?uid=1", endpoint, &why));
  EXPECT_EQ(why, EndpointProblem::kUidOnImap);
  // %FF decodes to a byte that cannot begin a UTF-8 sequence, so the folder is refused for its
  // encoding rather than its syntax.
  EXPECT_FALSE(ParseEndpoint("imaps://h/%FFx", endpoint, &why));
  EXPECT_EQ(why, EndpointProblem::kFolderEncoding);
  ASSERT_TRUE(ParseEndpoint("pop3s://h/", endpoint, &why));
  EXPECT_EQ(endpoint.protocol, Protocol::kPop3);
}

// uid= is percent-decoded; the bytes it then holds must be a unique id.
TEST(Endpoint, GuardUid) {
  const struct {
    std::string text;
    std::string uid;  // empty: refused for its value
  } cases[] = {
      {"pop3://h?uid=abc", "abc"},
      {"pop3s://h/?timeout=5&UID=000012af4c&auth=plain", "000012af4c"},
      {"pop3://h?uid=a%26b%25c%3F%3d", "a&b%c?="},
      {"pop3://h?uid=a=b?c/d:e", "a=b?c/d:e"},
      {"pop3://h?uid=%7E%21", "~!"},
      {"pop3://h?uid=" + std::string(70, 'x'), std::string(70, 'x')},
      {"pop3://h?uid=" + std::string(71, 'x'), ""},
      {"pop3://h?uid=", ""},
      {"pop3://h?uid=a%20b", ""},
      {"pop3://h?uid=a b", ""},
      {"pop3://h?uid=%7F", ""},
      {"pop3://h?uid=%00x", ""},
      {"pop3://h?uid=%C3%A9", ""},
      {"pop3://h?uid=a%2", ""},
      {"pop3://h?uid=a%", ""},
      {"pop3://h?uid=a%zz", ""},
      {"pop3://h?uid=\xE9", ""},
  };
  // Accepted uid bytes include '=', '?', '/' and ':' left raw, plus decoded escapes. The limit is
  // 70 bytes, so 71 'x' is refused. A space, 0x7F, NUL, non-ASCII bytes and escapes cut short or
  // with non-hex digits all give kUidValue.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Endpoint endpoint;
    EndpointProblem why = EndpointProblem::kNone;
    const bool parsed = ParseEndpoint(c.text.c_str(), endpoint, &why);
    if (c.uid.empty()) {
      EXPECT_FALSE(parsed);
      EXPECT_EQ(why, EndpointProblem::kUidValue);
      continue;
    }
    // On success the reason stays kNone and guarded is set, with uid holding the decoded bytes.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(why, EndpointProblem::kNone);
    EXPECT_TRUE(endpoint.guarded);
    EXPECT_EQ(endpoint.uid.Data(), c.uid);
  }
  // Twice, or on a text without the option: refused without that reason,
  // and unguarded.
  Endpoint endpoint;
  // why starts at kUidValue so the next check proves that a duplicate uid= overwrites it with
  // kNone instead of leaving it.
  EndpointProblem why = EndpointProblem::kUidValue;
  EXPECT_FALSE(ParseEndpoint("pop3://h?uid=a&uid=a", endpoint, &why));
  EXPECT_EQ(why, EndpointProblem::kNone);
  // The same endpoint is reused. A text without uid= must leave guarded false.
  ASSERT_TRUE(ParseEndpoint("pop3://h?timeout=5", endpoint, &why));
  EXPECT_FALSE(endpoint.guarded);
}

TEST(Endpoint, RefusedTexts) {
  // Ports must be 1 to 65535 in plain digits, with no sign, space, slash or second colon. Options
  // exist only in the scheme form, so "host:110?auth=plain" fails. Each option must appear at most
  // once, with a value and no trailing '&'. sha256= needs exactly 64 hex digits and a TLS scheme.
  // Over TLS, an address must be four dot-separated decimals, none above 255 and none with leading
  // zeros.
  const std::string refused[] = {
      ":110",
      "host:",
      "host:0",
      "host:65536",
      "host:99999999999999999999",
      "host:-1",
      "host:+110",
      "host:110/",
      "host:1 10",
      "host:110:1",
      "::1",
      "smtp://host",
      "imaps://host?uid=abc",
      "imap://host/a%ZZ",
      "imap://host/%FF",
      "imap://host/%C3",
      "imaps://127.0.0.010/INBOX",
      "imaps://host/?auth=login",
      "pop3s:/host:995",
      "://host",
      "pop3s://",
      "pop3s://:995",
      "pop3s://host:",
      "pop3s://host:0",
      "pop3s://host:x",
      "pop3s://user@host",
      "pop3s://ho st",
      "pop3s://host/inbox",
      "pop3s://host//",
      "pop3s://host?",
      "pop3s://host?sha256",
      "pop3s://host?sha256=",
      "pop3s://host?sha256=" + kDigits.substr(1),
      "pop3s://host?sha256=" + kDigits + "0",
      "pop3s://host?sha256=" + kDigits.substr(2) + "zz",
      "pop3s://host?sha256=" + kDigits + "&sha256=" + kDigits,
      "pop3s://host?sha256=" + kDigits + "&",
      "pop3s://host?verify=no",
      "pop3s://host?insecure",
      "pop3://host?sha256=" + kDigits,
      "pop3s://h\xE4st",
      "pop3s://host?auth=",
      "pop3s://host?auth",
      "pop3s://host?auth=login",
      "pop3s://host?auth=cram-md5",
      "pop3s://host?auth=xoauth",
      "pop3s://host?auth=xoauth2x",
      "pop3s://host?auth= plain",
      "pop3s://host?auth=plain&auth=plain",
      "pop3s://host?auth=plain&auth=user",
      "pop3s://host?auth=plain&",
      "host:110?auth=plain",
      "pop3s://host?timeout=",
      "pop3s://host?timeout",
      "pop3s://host?timeout=0",
      "pop3s://host?timeout=000",
      "pop3s://host?timeout=86401",
      "pop3s://host?timeout=99999999999999999999",
      "pop3s://host?timeout=-5",
      "pop3s://host?timeout=+5",
      "pop3s://host?timeout=5s",
      "pop3s://host?timeout=1.5",
      "pop3s://host?timeout= 5",
      "pop3s://host?timeout=5&timeout=5",
      "pop3s://host?timeout=5&timeout=6",
      "host:110?timeout=5",
      // An address over TLS in a form other than the plain one: the
      // connection and the certificate check could read it differently.
      "pop3s://127.0.0.010",
      "pop3s://192.168.001.010",
      "pop3+starttls://127.0.0.00",
      "pop3s://127.1",
      "pop3s://2130706433",
      "pop3s://0x7f.0.0.1:995",
      "pop3s://0X7F000001",
      "pop3s://127.0.0.1.",
      "pop3s://127..1",
      "pop3s://1.2.3.4.5",
      "pop3s://127.0.0.256",
      "pop3s://127.0.0.011?sha256=" + kDigits,
  };
  // No reason pointer is passed here, so only the refusal itself is checked, not which rule caused
  // it.
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    Endpoint endpoint;
    // Each text gets a fresh Endpoint, so no case depends on what an earlier refusal left behind.
    EXPECT_FALSE(ParseEndpoint(text.c_str(), endpoint));
  }
}

}  // namespace
