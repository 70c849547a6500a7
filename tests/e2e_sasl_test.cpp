// End to end with SASL sign-in: the procedure against Dovecot with PLAIN on
// its passwd-files and XOAUTH2 and OAUTHBEARER on its oauth2 passdb, which
// asks a token-introspection endpoint of the test's own on loopback. One
// Dovecot takes TLS only (pop3s:// on 127.0.0.2, certificates from
// scripts/tls-env), the other clear text on 127.0.0.1, which Dovecot counts
// as secure when the client is on 127.0.0.1 too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/call.h"
#include "tests/support/dovecot.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/procedure.h"

namespace {

using testing_support::Crlf;
using testing_support::Dovecot;
using testing_support::TokenEndpoint;

const char kPassword[] = "secret";
const char kLoginFailed[] = "Can not establish connection to POP3 server.";
const char kImapLoginFailed[] = "Can not establish connection to IMAP server.";

using testing_support::TlsDir;

TokenEndpoint& Tokens() {
  static TokenEndpoint endpoint;
  return endpoint;
}

Dovecot& TlsServer() {
  static Dovecot server(TlsDir(), Tokens().Url());
  return server;
}

Dovecot& LocalServer() {
  static Dovecot server("", Tokens().Url());
  return server;
}

const std::vector<std::string>& kMailbox = testing_support::kTwoMessages;

using testing_support::CallRecord;
using testing_support::Call;

// A token of `size` bytes of the characters access tokens are made of.
std::string Token(const std::string& seed, size_t size) {
  const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._";
  std::string token = seed + ".";
  for (size_t i = 0; token.size() < size; ++i) token += kChars[(i * 7 + seed.size()) % 65];
  return token.substr(0, size);
}

// A user with the mailbox, its password and an accepted token.
struct Account {
  std::string user;
  std::string token;
};
Account NewAccount(Dovecot& server, size_t tokenSize = 40) {
  Account account;
  account.user = server.NewMailbox(kMailbox, kPassword);
  account.token = Token(account.user + std::to_string(tokenSize), tokenSize);
  Tokens().Accept(account.user, account.token);
  return account;
}

const char* const kMethods[] = {"plain", "xoauth2", "oauthbearer"};

std::string SecretFor(const std::string& method, const Account& account) {
  return method == "plain" ? kPassword : account.token;
}

// A failed login: the reason, then the error; the secret in neither.
void ExpectLoginFailed(const CallRecord& outcome, const std::string& reason,
                       const std::string& secret, bool imap = false) {
  EXPECT_EQ(outcome.returned, 1);
  EXPECT_TRUE(outcome.Ids().empty());
  ASSERT_EQ(outcome.Notes().size(), 2u);
  EXPECT_EQ(outcome.Notes()[0], reason);
  EXPECT_EQ(outcome.Notes()[1], imap ? kImapLoginFailed : kLoginFailed);
  for (const std::string& message : outcome.Notes()) {
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
}

// Each method signs in over pop3s:// and runs the six commands.
TEST(EndToEndSasl, SixCommandsWithEachMethodOverTls) {
  const auto& cases = testing_support::SixCommandsOnTwoMessages();
  for (const std::string method : kMethods) {
    for (const auto& c : cases) {
      SCOPED_TRACE(method + " " + c.command + " " + std::to_string(c.message));
      const Account account = NewAccount(TlsServer());
      const CallRecord got = Call("pop3s://mail.test?auth=" + method, account.user,
                               SecretFor(method, account), c.command, c.message);
      EXPECT_EQ(got.returned, 0);
      EXPECT_TRUE(got.Notes().empty());
      EXPECT_EQ(got.Ids(), c.ids);
      EXPECT_EQ(got.Count(), c.count);
      EXPECT_EQ(TlsServer().Remaining(account.user), c.remaining);
    }
  }
}

// The same methods over clear text from 127.0.0.1 to 127.0.0.1, in any case
// of the option's value, and a token of 3,000 bytes.
TEST(EndToEndSasl, EachMethodOnLoopbackAndLongTokens) {
  struct Case {
    std::string server;
    size_t tokenSize;
  };
  const Case cases[] = {
      {"pop3://127.0.0.1?auth=PLAIN", 40},
      {"pop3://127.0.0.1?auth=XOAuth2", 40},
      {"pop3://127.0.0.1/?Auth=OAuthBearer", 40},
      {"pop3://127.0.0.1?auth=xoauth2", 3000},
      {"pop3://127.0.0.1?auth=oauthbearer", 3000},
      {"pop3s://mail.test?auth=xoauth2", 3000},
      {"pop3s://mail.test?auth=oauthbearer", 6000},
      // IMAP's AUTHENTICATE, with the initial response on the command line
      // (Dovecot lists SASL-IR), and after the "+" where the line would
      // outgrow 8,000 bytes.
      {"imap://127.0.0.1?auth=PLAIN", 40},
      {"imap://127.0.0.1?auth=xoauth2", 3000},
      {"imaps://mail.test?auth=oauthbearer", 3000},
      {"imaps://mail.test/INBOX?auth=xoauth2", 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + std::to_string(c.tokenSize));
    const bool tls = c.server.find("pop3s") == 0 || c.server.find("imaps") == 0;
    Dovecot& server = tls ? TlsServer() : LocalServer();
    const Account account = NewAccount(server, c.tokenSize);
    const bool plain = c.server.find("PLAIN") != std::string::npos;
    const CallRecord got = Call(c.server, account.user, plain ? kPassword : account.token, "READ", 0);
    EXPECT_EQ(got.returned, 0);
    EXPECT_TRUE(got.Notes().empty());
    ASSERT_EQ(got.Texts().size(), 2u);
    EXPECT_EQ(got.Texts()[0] + "\r\n", Crlf(kMailbox[0]));
  }
}

// A refused token or password: the reason holds the decoded error
// challenge (for the token methods) and the server's final answer, never
// the secret. Nothing is deleted.
TEST(EndToEndSasl, RefusedSecretsSayWhy) {
  const Account account = NewAccount(TlsServer());
  const std::string wrongToken = Token("refused", 1500);
  struct Case {
    std::string server;
    std::string secret;
    std::string reason;
  };
  const Case cases[] = {
      {"pop3s://mail.test?auth=plain", "wrong",
       "mail.test:995: PLAIN refused: -ERR [AUTH] Authentication failed."},
      {"pop3s://mail.test?auth=xoauth2", wrongToken,
       "mail.test:995: XOAUTH2 refused: {\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":"
       "\"mail\"}: -ERR [AUTH] Authentication failed."},
      {"pop3s://mail.test?auth=oauthbearer", wrongToken,
       "mail.test:995: OAUTHBEARER refused: {\"status\":\"invalid_token\"}: -ERR [AUTH] "
       "Authentication failed."},
      // The password is no token, and the token no password.
      {"pop3s://mail.test?auth=xoauth2", kPassword,
       "mail.test:995: XOAUTH2 refused: {\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":"
       "\"mail\"}: -ERR [AUTH] Authentication failed."},
      {"pop3s://mail.test?auth=plain", account.token,
       "mail.test:995: PLAIN refused: -ERR [AUTH] Authentication failed."},
      // IMAP: the same error challenges, answered the same way.
      {"imaps://mail.test?auth=plain", "wrong",
       "mail.test:993: PLAIN refused: NO [AUTHENTICATIONFAILED] Authentication failed."},
      {"imaps://mail.test?auth=xoauth2", wrongToken,
       "mail.test:993: XOAUTH2 refused: {\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":"
       "\"mail\"}: NO [AUTHENTICATIONFAILED] Authentication failed."},
      {"imaps://mail.test?auth=oauthbearer", wrongToken,
       "mail.test:993: OAUTHBEARER refused: {\"status\":\"invalid_token\"}: NO "
       "[AUTHENTICATIONFAILED] Authentication failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + c.secret.substr(0, 10));
    ExpectLoginFailed(Call(c.server, account.user, c.secret, "READ_DEL", 0), c.reason, c.secret,
                      c.server.find("imap") == 0);
  }
  EXPECT_EQ(TlsServer().Remaining(account.user), (std::vector<int>{1, 2}));
}

// A token whose line is longer than Dovecot takes (8 KiB): Dovecot closes
// the connection without an answer, and the call ends at once, saying so.
TEST(EndToEndSasl, TokenTooLongForTheServerEndsPromptly) {
  const struct {
    std::string server;
    const char* where;
  } cases[] = {
      {"pop3://127.0.0.1?auth=xoauth2", "127.0.0.1:110"},
      {"pop3s://mail.test?auth=oauthbearer", "mail.test:995"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Dovecot& server = c.server.find("pop3s") == 0 ? TlsServer() : LocalServer();
    const Account account = NewAccount(server, 7000);
    CallRecord got;
    const auto start = std::chrono::steady_clock::now();
    FinishWithin(std::chrono::seconds(15), "a token too long for the server",
                 [&] { got = Call(c.server, account.user, account.token, "READ", 0); });
    ASSERT_EQ(got.Notes().size(), 2u);
    const std::string reason = got.Notes()[0];
    EXPECT_EQ(reason.rfind(std::string(c.where) + ": ", 0), 0u) << reason;
    EXPECT_NE(reason.find(": the connection ended without an answer to the "), std::string::npos)
        << reason;
    EXPECT_EQ(reason.find(account.token), std::string::npos);
    EXPECT_EQ(got.Notes()[1], kLoginFailed);
    // Far below the idle limit of 20 s: the close was noticed, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << reason;
  }
}

// A server that offers none of these mechanisms refuses AUTH at once.
TEST(EndToEndSasl, ServerWithoutTheMechanism) {
  FakePop3Options options;
  options.address = "127.0.0.7";
  options.faults = {FakePop3Fault::Canned("AUTH", "-ERR [AUTH] Unsupported authentication mechanism.\r\n")};
  FakePop3Server server(options);
  ExpectLoginFailed(Call("pop3://127.0.0.7?auth=xoauth2", "alice", "tok", "READ", 0),
                    "127.0.0.7:110: AUTH XOAUTH2 refused: -ERR [AUTH] Unsupported "
                    "authentication mechanism.",
                    "tok");
  ASSERT_TRUE(server.WaitForEnded(1));
  EXPECT_EQ(server.Commands(), std::vector<std::string>{"AUTH XOAUTH2"});
}

}  // namespace
