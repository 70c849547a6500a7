// End to end over TLS: the procedure against a TLS-only Dovecot (ssl =
// required; STLS on 110, TLS from the first byte on 995) with certificates
// made for the test by scripts/tls-env, which also makes the private CA the
// only trusted root and names the servers in a private /etc/hosts. Fake
// servers stand in where Dovecot cannot misbehave: a refused STLS, silence
// and a close in the handshake, a close in the middle of a message, TLS 1.1
// alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/call.h"
#include "tests/support/dovecot.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/procedure.h"

namespace {

using testing_support::Crlf;
using testing_support::Dovecot;

const char kPassword[] = "secret";
const char kLoginFailed[] = "Can not establish connection to POP3 server.";

using testing_support::TlsDir;

std::string Fingerprint(const std::string& name) {
  std::ifstream in(TlsDir() + "/" + name + ".sha256");
  std::string line;
  std::getline(in, line);
  return line;
}

Dovecot& Server() {
  static Dovecot server(TlsDir());
  return server;
}

const std::vector<std::string>& kMailbox = testing_support::kTwoMessages;

using testing_support::CallRecord;
using testing_support::Call;

std::string RetrRow(const std::string& stored) {
  std::string text = Crlf(stored);
  return text.substr(0, text.size() - 2);
}
std::string TopRow(const std::string& stored) {
  const std::string text = Crlf(stored);
  return text.substr(0, text.find("\r\n\r\n") + 2);
}

// A failed login: the reason (which begins with `reason`), then the error.
void ExpectLoginFailed(const CallRecord& outcome, const std::string& reason) {
  EXPECT_EQ(outcome.returned, 1);
  EXPECT_TRUE(outcome.Ids().empty());
  ASSERT_EQ(outcome.Notes().size(), 2u);
  EXPECT_EQ(outcome.Notes()[0].substr(0, reason.size()), reason) << outcome.Notes()[0];
  // An IMAP call's reason begins with a host on an IMAP port.
  const bool imap = reason.find(":993: ") != std::string::npos ||
                    reason.find(":143: ") != std::string::npos;
  EXPECT_EQ(outcome.Notes()[1],
            imap ? "Can not establish connection to IMAP server." : kLoginFailed);
}

TEST(EndToEndTls, SixCommandsOverBothForms) {
  const auto& cases = testing_support::SixCommandsOnTwoMessages();
  for (const char* form : {"pop3s://mail.test", "pop3+starttls://mail.test",
                           "POP3S://mail.test:995/", "Pop3+StartTLS://mail.test:110",
                           "imaps://mail.test", "imap+starttls://mail.test/INBOX"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(form) + " " + c.command + " " + std::to_string(c.message));
      const std::string user = Server().NewMailbox(kMailbox, kPassword);
      const CallRecord got = Call(form, user, kPassword, c.command, c.message);
      EXPECT_EQ(got.returned, 0);
      EXPECT_TRUE(got.Notes().empty()) << (got.Notes().empty() ? "" : got.Notes()[0]);
      EXPECT_EQ(got.Ids(), c.ids);
      EXPECT_EQ(got.Count(), c.count);
      const std::string verb = c.command;
      for (size_t i = 0; i < got.Ids().size() && i < got.Texts().size(); ++i) {
        const std::string& stored = kMailbox[static_cast<size_t>(got.Ids()[i] - 1)];
        const std::string expected = verb == "LIST" ? std::to_string(Crlf(stored).size())
                                     : verb.find("TOP") != std::string::npos ? TopRow(stored)
                                                                            : RetrRow(stored);
        EXPECT_EQ(got.Texts()[i], expected);
      }
      EXPECT_EQ(Server().Remaining(user), c.remaining);
    }
  }
}

// Every way the login fails against the TLS-only server, with its reason.
// Nothing is deleted by any of them.
TEST(EndToEndTls, RefusedLoginsSayWhy) {
  const std::string user = Server().NewMailbox(kMailbox, kPassword);
  struct Case {
    std::string server;
    std::string password;
    std::string reason;  // how the informational message begins
  };
  const Case cases[] = {
      {"pop3s://mail.test", "wrong", "mail.test:995: PASS refused: -ERR [AUTH] Authentication failed."},
      {"pop3+starttls://mail.test", "wrong",
       "mail.test:110: PASS refused: -ERR [AUTH] Authentication failed."},
      {"pop3s://stranger.test", kPassword,
       "stranger.test:995: the TLS handshake failed: the certificate is not trusted"},
      {"pop3s://selfsigned.test", kPassword,
       "selfsigned.test:995: the TLS handshake failed: the certificate is not trusted"},
      {"pop3s://expired.test", kPassword,
       "expired.test:995: the TLS handshake failed: the certificate has expired"},
      {"pop3+starttls://expired.test", kPassword,
       "expired.test:110: the TLS handshake failed: the certificate has expired"},
      {"pop3s://wrongname.test", kPassword,
       "wrongname.test:995: the TLS handshake failed: the certificate is issued for another name"},
      {"pop3s://selfsigned.test?sha256=" + Fingerprint("mail"), kPassword,
       "selfsigned.test:995: the TLS handshake failed: the certificate's SHA-256 fingerprint does "
       "not match"},
      // The plain forms reach the server in clear text, which it refuses.
      {"mail.test", kPassword,
       "mail.test:110: USER refused: -ERR [AUTH] Plaintext authentication disallowed on "
       "non-secure (SSL/TLS) connections."},
      {"mail.test:110", kPassword, "mail.test:110: USER refused: -ERR [AUTH] Plaintext"},
      {"pop3://127.0.0.2", kPassword, "127.0.0.2:110: USER refused: -ERR [AUTH] Plaintext"},
      // A TLS form on the clear-text port.
      {"pop3s://mail.test:110", kPassword, "mail.test:110: the TLS handshake failed"},
      {"pop3s://no-such-host.test", kPassword, "no-such-host.test:995: the name does not resolve"},
      // IMAP: the same checks, and a server that takes no LOGIN before TLS.
      {"imaps://mail.test", "wrong",
       "mail.test:993: LOGIN refused: NO [AUTHENTICATIONFAILED] Authentication failed."},
      {"imap+starttls://mail.test", "wrong",
       "mail.test:143: LOGIN refused: NO [AUTHENTICATIONFAILED] Authentication failed."},
      {"imaps://expired.test", kPassword,
       "expired.test:993: the TLS handshake failed: the certificate has expired"},
      {"imap+starttls://wrongname.test", kPassword,
       "wrongname.test:143: the TLS handshake failed: the certificate is issued for another name"},
      {"imap://mail.test", kPassword,
       "mail.test:143: the server takes no LOGIN on this connection (LOGINDISABLED): sign in "
       "over TLS, with imaps:// or imap+starttls://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    ExpectLoginFailed(Call(c.server, user, c.password, "READ_DEL", 0), c.reason);
  }
  EXPECT_EQ(Server().Remaining(user), (std::vector<int>{1, 2}));
}

// The certificate with the given fingerprint is accepted whoever issued it
// and whatever name it has; the host name need not match either.
TEST(EndToEndTls, MatchingFingerprintIsAccepted) {
  const std::string user = Server().NewMailbox(kMailbox, kPassword);
  for (const std::string& server :
       {"pop3s://selfsigned.test?sha256=" + Fingerprint("self"),
        "pop3+starttls://selfsigned.test/?SHA256=" + Fingerprint("self"),
        "pop3s://127.0.0.6?sha256=" + Fingerprint("stranger")}) {
    SCOPED_TRACE(server);
    const CallRecord got = Call(server, user, kPassword, "LIST", 0);
    EXPECT_EQ(got.returned, 0);
    EXPECT_TRUE(got.Notes().empty());
    EXPECT_EQ(got.Ids(), (std::vector<int32_t>{1, 2}));
  }
}

// mailquarry-exec shows the reason before the error.
TEST(EndToEndTls, ExecShowsTheReason) {
  const std::string user = Server().NewMailbox(kMailbox, kPassword);
  int status = 0;
  const std::string out = testing_support::RunExec(
      {"'pop3s://mail.test', '" + user + "', 'wrong', 'list', 0"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out,
            "mail.test:995: PASS refused: -ERR [AUTH] Authentication failed.\n"
            "Msg 20001, Level 1, State 1, Line 304\n"
            "Can not establish connection to POP3 server.\n");
}

// A server that does not take STLS ends the login: no USER, no PASS, no
// fall-back to clear text.
TEST(EndToEndTls, RefusedStlsSendsNoCredentials) {
  FakePop3Options options;
  options.address = "127.0.0.7";
  FakePop3Server server(options);
  ExpectLoginFailed(Call("pop3+starttls://127.0.0.7", "alice", kPassword, "READ", 0),
                    "127.0.0.7:110: STLS refused: -ERR not logged in");
  ASSERT_TRUE(server.WaitForEnded(1));
  EXPECT_EQ(server.Commands(), std::vector<std::string>{"STLS"});
}

// A fake server in the handshake: silent (the call ends after the idle
// limit of the short-wait library), or closing.
TEST(EndToEndTls, HandshakeFaults) {
  struct Case {
    const char* name;
    FakePop3Fault fault;
    const char* reason;
  };
  const Case cases[] = {
      {"silent", FakePop3Fault::SilentAt(""),
       "127.0.0.8:995: no answer within the time limit during the TLS handshake"},
      {"closes", FakePop3Fault::CloseAt(""),
       "127.0.0.8:995: the server closed the connection during the TLS handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Options options;
    options.address = "127.0.0.8";
    options.port = 995;
    options.greeting = "";
    options.faults = {c.fault};
    FakePop3Server server(options);
    CallRecord got;
    FinishWithin(std::chrono::seconds(30), "a TLS call to a faulty server", [&] {
      got = Call("pop3s://127.0.0.8", "alice", kPassword, "READ", 0,
                 testing_support::ShortWaitProcedure());
    });
    ExpectLoginFailed(got, c.reason);
  }
}

// A TLS POP3 server of the test's own on port 995 of `address` that logs in
// anyone and, in the middle of the first message, closes the connection or
// (`silent`) sends nothing more and waits for the client to close. It keeps
// the lines it received. With `onlyVersion` (TLS1_1_VERSION, ...) it speaks
// that version of TLS alone, with every cipher OpenSSL still has for it.
class CuttingTlsServer {
 public:
  explicit CuttingTlsServer(bool silent, const char* address = "127.0.0.9",
                            const std::string& certificate = "mail", int onlyVersion = 0)
      : m_silent(silent) {
    m_context = SSL_CTX_new(TLS_server_method());
    const std::string dir = TlsDir();
    SSL_CTX_use_certificate_file(m_context, (dir + "/" + certificate + ".pem").c_str(),
                                 SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(m_context, (dir + "/" + certificate + ".key").c_str(),
                                SSL_FILETYPE_PEM);
    if (onlyVersion != 0) {
      SSL_CTX_set_security_level(m_context, 0);
      SSL_CTX_set_cipher_list(m_context, "DEFAULT@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(m_context, onlyVersion);
      SSL_CTX_set_max_proto_version(m_context, onlyVersion);
    }
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(995);
    inet_pton(AF_INET, address, &where.sin_addr);
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        listen(m_listener, 4) != 0) {
      throw std::runtime_error(std::string("cannot listen on ") + address + ":995");
    }
    m_thread = std::thread([this] { Serve(); });
  }
  ~CuttingTlsServer() {
    Finish();
    SSL_CTX_free(m_context);
  }

  // Ends the server once its connection has ended; the lines it received.
  std::vector<std::string> Finish() {
    if (m_thread.joinable()) {
      shutdown(m_listener, SHUT_RDWR);
      m_thread.join();
      close(m_listener);
    }
    return m_lines;
  }

 private:
  void Serve() {
    const int client = accept(m_listener, nullptr, nullptr);
    if (client < 0) return;
    SSL* ssl = SSL_new(m_context);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      const std::string greeting = "+OK ready\r\n";
      SSL_write(ssl, greeting.data(), static_cast<int>(greeting.size()));
      char buffer[512];
      std::string pending;
      for (;;) {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
        const size_t end = pending.find("\r\n");
        if (end == std::string::npos) continue;
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        m_lines.push_back(line);
        const std::string answer = line.rfind("RETR", 0) == 0
                                       ? "+OK\r\nSubject: cut\r\n\r\nThe first half"
                                   : line == "CAPA" ? "+OK\r\nUSER\r\n.\r\n"
                                   : line.rfind("QUIT ", 0) == 0 ? "-ERR Syntax error\r\n"
                                                    : "+OK\r\n";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        if (line.rfind("RETR", 0) == 0 && !m_silent) break;
      }
    }
    SSL_free(ssl);
    close(client);
  }

  const bool m_silent;
  SSL_CTX* m_context = nullptr;
  int m_listener = -1;
  std::thread m_thread;
  std::vector<std::string> m_lines;
};

// Inside TLS, a close or silence in the middle of a message breaks the
// conversation as over a clear connection: no row, count 0, success, with
// the note, and nothing sent after the broken RETR (no DELE, no QUIT).
TEST(EndToEndTls, BrokenInTheMiddleOfAMessage) {
  const struct {
    const char* name;
    bool silent;
    const host::ProcedureLibrary& library;
  } cases[] = {{"closes", false, testing_support::Procedure()},
               {"silent (1 s idle limit)", true, testing_support::ShortWaitProcedure()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CuttingTlsServer server(c.silent);
    CallRecord got;
    FinishWithin(std::chrono::seconds(30), "a TLS call broken in a message", [&] {
      got = Call("pop3s://127.0.0.9?sha256=" + Fingerprint("mail"), "alice", kPassword,
                 "READ_DEL", 0, c.library);
    });
    EXPECT_EQ(got.returned, 0);
    EXPECT_EQ(got.Notes(), std::vector<std::string>{
                                "The connection to the POP3 server broke; the result may be "
                                "incomplete."});
    EXPECT_TRUE(got.Ids().empty());
    EXPECT_EQ(got.Count(), 0);
    const std::vector<std::string> lines = server.Finish();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "RETR 1");
  }
}

// Certificates of the tests' CA, each judged by the use it is for and the
// names it is issued for (the same table runs through the Windows DLL under
// Wine): an address is matched by an iPAddress entry only, a wildcard
// stands for one whole leftmost label over at least two more, and without
// a subjectAltName nothing matches.
TEST(EndToEndTls, CertificatesByUseAndName) {
  const std::string user = Server().NewMailbox(kMailbox, kPassword);
  const std::string untrusted = ":995: the TLS handshake failed: the certificate is not trusted";
  const std::string another = ":995: the TLS handshake failed: the certificate is issued for "
                              "another name";
  const struct {
    const char* server;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"pop3s://clientauth.test", "clientauth.test" + untrusted},
      {"pop3s://127.0.0.11", ""},
      {"pop3+starttls://127.0.0.11", ""},
      {"pop3s://ipsan.test", "ipsan.test" + another},
      {"pop3s://127.0.0.12", "127.0.0.12" + another},
      {"pop3s://x.test", "x.test" + another},
      {"pop3s://mail.partial.test", "mail.partial.test" + another},
      {"pop3s://mail.example.test", ""},
      {"pop3s://MAIL.Example.TEST", ""},
      {"pop3s://example.test", "example.test" + another},
      {"pop3s://a.mail.example.test", "a.mail.example.test" + another},
      {"pop3s://cnonly.test", "cnonly.test" + another},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const CallRecord got = Call(c.server, user, kPassword, "LIST", 0);
    if (c.reason.empty()) {
      EXPECT_EQ(got.returned, 0);
      EXPECT_TRUE(got.Notes().empty()) << got.Notes()[0];
      EXPECT_EQ(got.Ids(), (std::vector<int32_t>{1, 2}));
    } else {
      ExpectLoginFailed(got, c.reason);
    }
  }
}

// TLS 1.3 alone is spoken (Dovecot with ssl_min_protocol = TLSv1.3); a
// server of TLS 1.1 alone gets the reason, not the library's words.
TEST(EndToEndTls, ProtocolVersions) {
  const std::string user = Server().NewMailbox(kMailbox, kPassword);
  const CallRecord tls13 = Call("pop3s://tls13.test", user, kPassword, "LIST", 0);
  EXPECT_EQ(tls13.returned, 0);
  EXPECT_TRUE(tls13.Notes().empty()) << tls13.Notes()[0];
  EXPECT_EQ(tls13.Ids(), (std::vector<int32_t>{1, 2}));

  CuttingTlsServer tls11(false, "127.0.0.18", "versions", TLS1_1_VERSION);
  ExpectLoginFailed(Call("pop3s://tls11.test", user, kPassword, "LIST", 0),
                    "tls11.test:995: the TLS handshake failed: no protocol version or cipher in "
                    "common");
  EXPECT_TRUE(tls11.Finish().empty());
}

// Over TLS an address in another form than four plain decimal numbers is
// no server address: inet_addr would connect to 127.0.0.9 for 127.0.0.011,
// whose certificate names 127.0.0.11. In clear text the form is read as
// ever.
TEST(EndToEndTls, AddressFormsOverTls) {
  const std::string user = Server().NewMailbox(kMailbox, kPassword);
  for (const char* server : {"pop3s://127.0.0.011", "pop3+starttls://127.0.0.011",
                             "pop3s://127.0.11", "pop3s://0x7f.0.0.11"}) {
    SCOPED_TRACE(server);
    const CallRecord got = Call(server, user, kPassword, "LIST", 0);
    EXPECT_EQ(got.returned, 1);
    EXPECT_EQ(got.Notes(),
              std::vector<std::string>{"Parameter 1 is not a valid server address."});
  }
  // 127.0.0.021 is 127.0.0.17 to inet_addr, where Dovecot listens; nothing
  // listens on 127.0.0.21.
  ExpectLoginFailed(Call("127.0.0.021", user, kPassword, "LIST", 0),
                    "127.0.0.021:110: USER refused: -ERR [AUTH] Plaintext");
}

}  // namespace
