// The SASL responses byte for byte, and base64 both ways.
#include <gtest/gtest.h>

#include <string>

#include "wire/sasl.h"

namespace {

TEST(Sasl, ResponsesByteForByte) {
  using namespace std::string_literals;
  // Each row holds InitialResponse's arguments and the exact bytes it must return; only the
  // OAUTHBEARER rows put host and port into the output, so those arguments change nothing for
  // PLAIN and XOAUTH2.
  const struct {
    Auth auth;
    std::string user, secret, host;
    int port;
    // The PLAIN rows need the s suffix so that their NUL bytes stay in the string; the other
    // literals are split after each \x01 so that a following hex digit, such as the a of auth,
    // does not become part of the escape.
    std::string expected;
  } cases[] = {
      // RFC 4616: no authorization identity, then user and password.
      {Auth::kPlain, "alice", "secret", "h", 110, "\0alice\0secret"s},
      {Auth::kPlain, "a,b=c", "p w", "h", 110, "\0a,b=c\0p w"s},
      // Google's and Microsoft's XOAUTH2.
      {Auth::kXoauth2, "alice@example.com", "ya29.tok", "h", 995,
       "user=alice@example.com\x01" "auth=Bearer ya29.tok\x01\x01"},
      // RFC 7628 with host and port; ',' and '=' in the name escaped.
      {Auth::kOauthBearer, "alice@example.com", "tok", "outlook.office365.com", 995,
       "n,a=alice@example.com,\x01" "host=outlook.office365.com\x01" "port=995\x01"
       "auth=Bearer tok\x01\x01"},
      {Auth::kOauthBearer, "a,b=c", "t", "127.0.0.1", 110,
       "n,a=a=2Cb=3Dc,\x01" "host=127.0.0.1\x01" "port=110\x01" "auth=Bearer t\x01\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // Worked escape: the name a,b=c goes out as a=2Cb=3Dc under OAUTHBEARER, while PLAIN sends it
    // unchanged.
    EXPECT_EQ(sasl::InitialResponse(c.auth, c.user, c.secret, c.host, c.port), c.expected);
  }
  EXPECT_STREQ(sasl::MechanismName(Auth::kPlain), "PLAIN");
  EXPECT_STREQ(sasl::MechanismName(Auth::kXoauth2), "XOAUTH2");
  EXPECT_STREQ(sasl::MechanismName(Auth::kOauthBearer), "OAUTHBEARER");
  EXPECT_EQ(sasl::MechanismName(Auth::kUser), nullptr);
  // After an error challenge, XOAUTH2 answers with an empty response and OAUTHBEARER with the
  // single byte \x01.
  EXPECT_EQ(sasl::ErrorResponse(Auth::kXoauth2), "");
  EXPECT_EQ(sasl::ErrorResponse(Auth::kOauthBearer), "\x01");
}

TEST(Sasl, Base64) {
  using namespace std::string_literals;
  const struct {
    std::string bytes, text;
  } cases[] = {
      // RFC 4648's vectors.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // RFC 4616's example and every byte value the alphabet's ends need.
      {"\0tim\0tanstaaftanstaaf"s, "AHRpbQB0YW5zdGFhZnRhbnN0YWFm"},
      {"\xFB\xFF\xBF\x00"s, "+/+/AA=="},
      {"\x01", "AQ=="},
      // Dovecot's XOAUTH2 error challenge.
      {R"({"status":"401","schemes":"bearer","scope":"mail"})",
       "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJtYWlsIn0="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sasl::Base64Encode(c.bytes), c.text);
    // decoded starts out non-empty, so each row also shows that a successful decode replaces the
    // output rather than appending to it.
    std::string decoded = "left over";
    ASSERT_TRUE(sasl::Base64Decode(c.text.data(), c.text.size(), decoded));
    EXPECT_EQ(decoded, c.bytes);
  }
  // These cover a wrong length, missing, extra or leading padding, data after padding, a blank, a
  // line break, a second padded group and a '-' outside the alphabet; each must fail.
  for (const std::string bad : {"Zg=", "Zg", "Z===", "Zg=a", "Zm9v Yg==", "Zm9v\r\n", "Zg==Zg==",
                                "Zm-v", "=Zg="}) {
    SCOPED_TRACE(bad);
    std::string decoded;
    EXPECT_FALSE(sasl::Base64Decode(bad.data(), bad.size(), decoded));
  }
}

}  // namespace
