// A private Dovecot POP3 server on 127.0.0.1:110 for end-to-end tests, run
// through scripts/dovecot-env. It must live inside the test's private
// network namespace (every CTest test is run by scripts/in-netns).
#ifndef MAILQUARRY_TESTS_SUPPORT_DOVECOT_H
#define MAILQUARRY_TESTS_SUPPORT_DOVECOT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

class Dovecot {
 public:
  // Starts the server in a fresh folder under the build folder; throws
  // std::runtime_error with the tool's output when it cannot. With
  // `tlsDir`, the TLS-only server of dovecot-env start --tls, with the
  // certificates scripts/tls-env made there. With `oauth2Url`, SASL PLAIN,
  // XOAUTH2 and OAUTHBEARER too, the tokens checked at that introspection
  // endpoint (dovecot-env start --oauth2).
  explicit Dovecot(const std::string& tlsDir = "", const std::string& oauth2Url = "");
  // Stops the server and removes its folder with every mailbox.
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // Stop leaves 127.0.0.1:110 with no listener; Start brings the server
  // back with the same users and mailboxes.
  void Stop();
  void Start();

  // Makes a new user with this password whose mailbox holds the messages
  // (stored byte for byte, message 1 first) and returns the user's name.
  std::string NewMailbox(const std::vector<std::string>& messages, const std::string& password);

  // Gives the user an IMAP folder beside its INBOX holding the messages
  // (dovecot-env folder: "." between the levels of a hierarchy, the name
  // in UTF-8).
  void NewFolder(const std::string& user, const std::string& folder,
                 const std::vector<std::string>& messages);

  // The messages still in the user's mailbox, by their number in the list
  // given to NewMailbox, in order.
  std::vector<int> Remaining(const std::string& user) const;

 private:
  void Tool(const std::vector<std::string>& args) const;

  std::string m_dir;
  std::string m_tlsDir;
  std::string m_oauth2Url;
  bool m_running = false;
  int m_users = 0;
  // Per user, the maildir file names of its messages, message 1 first.
  std::map<std::string, std::vector<std::string>> m_files;
};

// The token-introspection endpoint of tests/support/introspection-endpoint
// on 127.0.0.1:port, for Dovecot's oauth2 passdb: it accepts the tokens
// given to Accept, each for its user, and refuses every other one.
class TokenEndpoint {
 public:
  // Starts it and waits until it accepts connections; throws
  // std::runtime_error when it cannot.
  explicit TokenEndpoint(int port = 8080);
  // Stops it and removes its token file.
  ~TokenEndpoint();
  TokenEndpoint(const TokenEndpoint&) = delete;
  TokenEndpoint& operator=(const TokenEndpoint&) = delete;

  // The URL to give Dovecot.
  std::string Url() const;
  void Accept(const std::string& user, const std::string& token);

 private:
  int m_port;
  std::string m_tokens;
  int m_pid = -1;
};

// A stored message as Dovecot sends it: every LF with a CR before it.
std::string Crlf(const std::string& stored);

// Two messages, stored with LF line ends, for the calls below.
extern const std::vector<std::string> kTwoMessages;

// The six commands on a mailbox of kTwoMessages, for one message and for
// all: the ids of the rows, the count and the messages left after the call.
struct CommandOnTwoMessages {
  const char* command;
  int32_t message;
  std::vector<int32_t> ids;
  int32_t count;
  std::vector<int> remaining;
};
const std::vector<CommandOnTwoMessages>& SixCommandsOnTwoMessages();

}  // namespace testing_support

#endif
