/*
 * Runs a private Dovecot server for tests by calling scripts/dovecot-env through a shell, and
 * turns the maildir files it keeps back into message numbers. Each Dovecot object owns one
 * temporary folder (m_dir) that holds the source messages, the mailboxes and the server's state.
 * NewMailbox records each user's maildir file names in m_files, and Remaining reads that record,
 * so Remaining works only for users made by NewMailbox. TokenEndpoint runs the introspection
 * endpoint as a child process and waits for it to accept connections. Crlf and the two-message
 * tables feed the tests.
 */
#include "tests/support/dovecot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/procedure.h"

namespace testing_support {

namespace {

namespace fs = std::filesystem;

// Maildir file names begin with a time stamp that grows with each message
// the tool stores, so this orders them as message numbers.
long long LeadingNumber(const std::string& name) {
  // Digits are read until the first non-digit, so "1712345678.M1P2.host" gives 1712345678. A name
  // with no leading digit gives 0.
  long long number = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') break;
    number = number * 10 + (c - '0');
  }
  return number;
}

// The part of a maildir file name that stays when the server moves the file
// from new/ to cur/ and appends its flags.
std::string BaseName(const std::string& name) { return name.substr(0, name.find(':')); }

std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  // A folder that does not exist yet, such as cur/ before any message was read, gives an empty
  // list rather than an error.
  if (!fs::exists(folder)) return names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.push_back(BaseName(entry.path().filename().string()));
  }
  return names;
}

}  // namespace

Dovecot::Dovecot(const std::string& tlsDir, const std::string& oauth2Url)
    : m_tlsDir(tlsDir), m_oauth2Url(oauth2Url) {
  std::string pattern = BuildPath("e2e-dovecot.XXXXXX");
  // mkdtemp rewrites the XXXXXX in place, so it needs the writable buffer of `pattern`, which then
  // holds the real folder name.
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("cannot make " + pattern);
  m_dir = pattern;
  Start();
}

Dovecot::~Dovecot() {
  // A throw escaping a destructor would terminate the test run, so a failed stop is only printed.
  // The stop with --remove runs even after Stop().
  try {
    Tool({"stop", m_dir, "--remove"});
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
  }
}

void Dovecot::Start() {
  if (m_running) return;
  std::vector<std::string> args = {"start", m_dir};
  if (!m_tlsDir.empty()) args.insert(args.end(), {"--tls", m_tlsDir});
  if (!m_oauth2Url.empty()) args.insert(args.end(), {"--oauth2", m_oauth2Url});
  Tool(args);
  // The flag is set only after the tool succeeds, so a failed start can be tried again.
  m_running = true;
}

void Dovecot::Stop() {
  if (!m_running) return;
  m_running = false;
  Tool({"stop", m_dir});
}

void Dovecot::Tool(const std::vector<std::string>& args) const {
  std::string command = ShellQuote(std::string(MQ_SOURCE_DIR) + "/scripts/dovecot-env");
  for (const std::string& arg : args) command += " " + ShellQuote(arg);
  // Merging stderr into the output lets the exception below carry the tool's own error text.
  command += " 2>&1";
  int status = 0;
  const std::string output = RunCommand(command, &status);
  if (status != 0) throw std::runtime_error(command + " failed:\n" + output);
}

std::string Dovecot::NewMailbox(const std::vector<std::string>& messages,
                                const std::string& password) {
  // NewFolder bumps the same counter, so the user after a NewFolder call skips a number (user1,
  // then user1-folder-2, then user3). This keeps every source folder unique.
  const std::string user = "user" + std::to_string(++m_users);
  const fs::path sources = fs::path(m_dir) / "messages" / user;
  fs::create_directories(sources);
  // The files go to the tool in batches, each command line well below the
  // system's limit for one argument of the shell that runs it.
  constexpr size_t kBatch = 250;
  std::vector<std::string> args = {"user", m_dir, user + ":" + password};
  for (size_t i = 0; i < messages.size(); ++i) {
    const fs::path file = sources / (std::to_string(i + 1) + ".eml");
    std::ofstream(file, std::ios::binary) << messages[i];
    args.push_back(file.string());
    // With 600 messages, the tool runs after 250 and 500 files, and the last call takes 100. With
    // exactly 500, the `i + 1 < size` test skips the call at 500, so the last batch is never
    // empty.
    if ((i + 1) % kBatch == 0 && i + 1 < messages.size()) {
      Tool(args);
      args = {"maildir", m_dir, user, "--append"};
    }
  }
  // A user with no messages still needs a call that makes the user and an empty maildir.
  if (messages.empty()) args.push_back("--empty");
  Tool(args);

  // Freshly stored messages are all in new/. Sorting by time stamp puts message 1 first, so the
  // index plus one is the message number.
  std::vector<std::string> files = FilesIn(fs::path(m_dir) / "mail" / user / "new");
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return LeadingNumber(a) < LeadingNumber(b);
  });
  if (files.size() != messages.size()) throw std::runtime_error("mailbox of " + user + " is not as made");
  m_files[user] = files;
  return user;
}

void Dovecot::NewFolder(const std::string& user, const std::string& folder,
                        const std::vector<std::string>& messages) {
  const fs::path sources = fs::path(m_dir) / "messages" / (user + "-folder-" +
                                                           std::to_string(++m_users));
  fs::create_directories(sources);
  std::vector<std::string> args = {"folder", m_dir, user, folder};
  if (messages.empty()) args.push_back("--empty");
  for (size_t i = 0; i < messages.size(); ++i) {
    const fs::path file = sources / (std::to_string(i + 1) + ".eml");
    std::ofstream(file, std::ios::binary) << messages[i];
    args.push_back(file.string());
  }
  Tool(args);
}

std::vector<int> Dovecot::Remaining(const std::string& user) const {
  // at() throws std::out_of_range for a user that NewMailbox did not make.
  const std::vector<std::string>& made = m_files.at(user);
  const fs::path box = fs::path(m_dir) / "mail" / user;
  std::vector<int> numbers;
  // Both folders are read because the server moves messages it has handed out to cur/. BaseName
  // drops the flags it appends, so the names still match m_files.
  for (const char* folder : {"new", "cur"}) {
    for (const std::string& name : FilesIn(box / folder)) {
      const auto found = std::find(made.begin(), made.end(), name);
      if (found == made.end()) throw std::runtime_error("unknown message " + name + " for " + user);
      numbers.push_back(static_cast<int>(found - made.begin()) + 1);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

namespace {

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This is one connect attempt; the caller polls.
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

TokenEndpoint::TokenEndpoint(int port) : m_port(port) {
  std::string pattern = BuildPath("tokens.XXXXXX");
  const int fd = mkstemp(&pattern[0]);
  if (fd < 0) throw std::runtime_error("cannot make " + pattern);
  // The empty token file exists before the endpoint starts. Accept appends lines to it later.
  close(fd);
  m_tokens = pattern;
  const std::string program = std::string(MQ_SOURCE_DIR) + "/tests/support/introspection-endpoint";
  const std::string portText = std::to_string(port);
  m_pid = fork();
  if (m_pid == 0) {
    execl(program.c_str(), program.c_str(), portText.c_str(), m_tokens.c_str(),
          static_cast<char*>(nullptr));
    // _exit skips the parent's atexit handlers and buffered output if exec fails.
    _exit(127);
  }
  if (m_pid < 0) throw std::runtime_error("cannot start " + program);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Accepts(port)) {
    // A nonzero waitpid result means the child has already exited, so waiting longer is pointless.
    if (std::chrono::steady_clock::now() > deadline || waitpid(m_pid, nullptr, WNOHANG) != 0) {
      throw std::runtime_error(program + " does not accept on port " + portText);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TokenEndpoint::~TokenEndpoint() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    // Waiting reaps the child, so no zombie outlives the test.
    waitpid(m_pid, nullptr, 0);
  }
  std::remove(m_tokens.c_str());
}

std::string TokenEndpoint::Url() const {
  return "http://127.0.0.1:" + std::to_string(m_port) + "/introspect";
}

void TokenEndpoint::Accept(const std::string& user, const std::string& token) {
  std::ofstream(m_tokens, std::ios::app) << user << ' ' << token << '\n';
}

std::string Crlf(const std::string& stored) {
  std::string text;
  for (const char c : stored) {
    // "a\nb" becomes "a\r\nb". A line end that is already "\r\n" becomes "\r\r\n".
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
}

// The second message has lines that begin with '.' and a lone "." line, which POP3 must dot-stuff
// on the wire.
const std::vector<std::string> kTwoMessages = {
    "From: Alice <alice@example.com>\nSubject: Lunch\n\nShall we meet at noon?\n",
    "From: Carol <carol@example.com>\nSubject: Dots\n\n.leading dot\n..two\n.\nend\n",
};

const std::vector<CommandOnTwoMessages>& SixCommandsOnTwoMessages() {
  // In each row, a message of 0 means all messages. For example, {"READ_DEL", 1, {1}, 1, {2}}
  // reads and deletes message 1 and leaves message 2.
  static const std::vector<CommandOnTwoMessages> cases = {
      {"READ", 0, {1, 2}, 2, {1, 2}},     {"READ", 2, {2}, 1, {1, 2}},
      {"READ_TOP", 0, {1, 2}, 2, {1, 2}}, {"READ_TOP", 1, {1}, 1, {1, 2}},
      {"READ_DEL", 0, {1, 2}, 2, {}},     {"READ_DEL", 1, {1}, 1, {2}},
      {"READ_TOP_DEL", 0, {1, 2}, 2, {}}, {"READ_TOP_DEL", 2, {2}, 1, {1}},
      {"LIST", 0, {1, 2}, 2, {1, 2}},     {"LIST", 2, {2}, 1, {1, 2}},
      {"DEL", 0, {}, 2, {}},              {"DEL", 1, {}, 1, {2}},
  };
  return cases;
}

}  // namespace testing_support
