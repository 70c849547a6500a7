// A server's text as a message shows it: every form of the secret hidden,
// control bytes as '?', the line end dropped, the cut after the hiding.
#include "wire/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShownServerText, HidesTheSecretAndControlBytes) {
  using namespace std::string_literals;
  CSecretForms secrets;
  secrets.Add("pw");
  secrets.Add("cHc=");  // "pw" in base64
  secrets.Add("");      // no form: hides nothing
  secrets.Add("pw-and-more");
  const struct {
    const char* name;
    std::string from;
    size_t most;
    std::string shown;
  } cases[] = {
      {"nothing to change", "-ERR wrong\r\n", 100, "-ERR wrong"},
      {"every form, wherever it stands", "pw:cHc=pwpw", 100, "(hidden):(hidden)(hidden)(hidden)"},
      {"the longest form that begins there", "xpw-and-more!", 100, "x(hidden)!"},
      {"control bytes, NUL and DEL; bytes above 0x7F kept",
       "a\x1b[2J\0\t\x7f\x80\xe9\xff"s, 100, "a?[2J???\x80\xe9\xff"},
      {"a line end inside is a control byte, the one at the end goes", "a\r\nb\n\r\n", 100,
       "a??b"},
      {"a secret is hidden whole before the cut", "abc pw", 6, "abc (h"},
      {"the cut", "abcdef", 3, "abc"},
      {"a secret in pieces is not the secret", "p w", 100, "p w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CText shown = ShownServerText(c.from.data(), c.from.size(), secrets, c.most);
    EXPECT_EQ(std::string(shown.Data(), shown.Length()), c.shown);
  }
}

}  // namespace
