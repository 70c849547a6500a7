/*
 * Parses the command-line options that the fake server programs share, builds their mailboxes, and
 * runs the wait that ends them. FakeServerArgs walks argv one option at a time: Next moves to an
 * option, Value takes the argument after it, and any error prints a hint and exits with status 2.
 * Each Take-style helper recognizes one group of options and returns false, so the caller can try
 * the next group. BlockStopSignals blocks SIGINT and SIGTERM in the calling thread, and threads
 * created afterwards inherit that mask. ServeUntilDone then waits for those signals with
 * sigtimedwait.
 */
#include "tests/support/fake_server_cli.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// Puts a CR before each LF that lacks one: "a\nb\r\n" becomes "a\r\nb\r\n". A lone CR is left as
// it is.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// A plain message of about `size` bytes; one body line begins with a dot, so
// a POP3 mailbox exercises dot-stuffing.
std::string Generated(size_t number, size_t size) {
  std::string text = "From: sender" + std::to_string(number) + "@example.test\r\n" +
                     "To: mailbox@example.test\r\n" + "Subject: Message " +
                     std::to_string(number) + "\r\n\r\n" + "Message " + std::to_string(number) +
                     ".\r\n.A line that begins with a dot.\r\n";
  // Whole lines are added until the size is reached, so the text is at least `size` bytes and at
  // most one line over. A size below the header length adds no lines.
  for (size_t line = 1; text.size() < size; ++line) {
    text += "Line " + std::to_string(line) + " of message " + std::to_string(number) + ".\r\n";
  }
  return text;
}

// The same set is used for blocking the signals and for waiting on them.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

FakeServerArgs::FakeServerArgs(const char* program, int argc, char** argv)
    : m_program(program), m_argc(argc), m_argv(argv) {}

bool FakeServerArgs::Next() {
  // Value may already have moved the index past the values it consumed, so the next option follows
  // them.
  if (++m_index >= m_argc) return false;
  m_option = m_argv[m_index];
  return true;
}

std::string FakeServerArgs::Value() {
  // Fail exits, so the index never passes argc.
  if (m_index + 1 >= m_argc) Fail(m_option + " needs a value");
  return m_argv[++m_index];
}

long FakeServerArgs::Number(const std::string& text) const {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Rejects empty text, trailing characters and negative values, so "12ms" and "-1" both fail.
  if (text.empty() || *end != '\0' || value < 0) Fail("bad number for " + m_option);
  return value;
}

void FakeServerArgs::Fail(const std::string& what) const {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", m_program, what.c_str(), m_program);
  std::exit(2);
}

std::string FakeServerArgs::Where(const std::string& text) {
  // The word "greeting" becomes the empty `at` that FaultMatches takes for the greeting.
  return text == "greeting" ? std::string() : text;
}

std::pair<std::string, size_t> FakeServerArgs::WhereAt() {
  const std::string value = Value();
  // Splits at the last '@', so "RETR 2@5" gives ("RETR 2", 5) and a value without '@' gives 0.
  const size_t at = value.rfind('@');
  const std::string where = at == std::string::npos ? value : value.substr(0, at);
  const size_t after = at == std::string::npos ? 0 : Number(value.substr(at + 1));
  return {Where(where), after};
}

std::pair<std::string, std::string> FakeServerArgs::WhereBytes() {
  const std::string setting = Value();
  // Splits at the first '=', so the bytes may themselves contain '='.
  const size_t equals = setting.find('=');
  if (equals == std::string::npos) Fail(m_option + " needs WHERE=BYTES");
  return {Where(setting.substr(0, equals)), Unescape(setting.substr(equals + 1))};
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    switch (c) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case 'x':
        if (i + 2 < text.size()) {
          out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        }
        break;
      // Any other escaped character stands for itself, so a doubled backslash yields one.
      default: out += c;
    }
  }
  return out;
}

bool FakeMessageSources::Take(FakeServerArgs& args) {
  if (args.Option() == "--message") {
    m_files.push_back(args.Value());
    m_order.push_back(true);
  } else if (args.Option() == "--generate") {
    const std::string shape = args.Value();
    const size_t x = shape.find('x');
    const size_t count = args.Number(shape.substr(0, x));
    // "5x2000" gives 5 messages of about 2000 bytes each; "5" alone gives 5 of about 300.
    const size_t size = x == std::string::npos ? 300 : args.Number(shape.substr(x + 1));
    m_generated.emplace_back(count, size);
    m_order.push_back(false);
  } else if (args.Option() == "--raw") {
    // Applies to every file, wherever it stands among the options.
    m_raw = true;
  } else {
    return false;
  }
  return true;
}

std::vector<std::string> FakeMessageSources::Messages(const FakeServerArgs& args,
                                                      size_t first) const {
  std::vector<std::string> messages;
  size_t nextFile = 0;
  size_t nextGenerated = 0;
  for (const bool isFile : m_order) {
    if (isFile) {
      const std::string& path = m_files[nextFile++];
      std::ifstream file(path, std::ios::binary);
      if (!file) args.Fail("cannot read " + path);
      std::ostringstream bytes;
      bytes << file.rdbuf();
      // Without --raw, a file's bare LFs become CR LF.
      messages.push_back(m_raw ? bytes.str() : WithCrLf(bytes.str()));
      continue;
    }
    const auto [count, size] = m_generated[nextGenerated++];
    for (size_t n = 0; n < count; ++n) {
      // Numbering goes on from the messages built so far: with `first` 1, one file and then
      // "--generate 2", the generated messages are numbered 2 and 3.
      messages.push_back(Generated(first + messages.size(), size));
    }
  }
  return messages;
}

std::optional<FakeFault> TakeCommonFault(FakeServerArgs& args) {
  const std::string& option = args.Option();
  if (option == "--close-at" || option == "--silent-at" || option == "--reset-at") {
    const auto [where, after] = args.WhereAt();
    if (option == "--silent-at") return FakeFault::SilentAt(where, after);
    if (option == "--reset-at") return FakeFault::ResetAt(where, after);
    return FakeFault::CloseAt(where, after);
  }
  if (option == "--late-at") {
    const auto [where, ms] = args.WhereAt();
    // Reuses the WHERE@N form with N in milliseconds: "RETR@500" delays every RETR by 500 ms.
    return FakeFault::Late(where, static_cast<unsigned>(ms));
  }
  if (option == "--canned" || option == "--refused") {
    const auto [where, bytes] = args.WhereBytes();
    return option == "--canned" ? FakeFault::Canned(where, bytes) : FakeFault::Refused(where, bytes);
  }
  // nullopt tells the caller the option is not a fault.
  return std::nullopt;
}

bool TakePlaceOrCredentials(FakeServerArgs& args, uint16_t& port, std::string& address,
                            std::string& user, std::string& password) {
  const std::string& option = args.Option();
  if (option == "--port") {
    const long number = args.Number(args.Value());
    // 0 is allowed and takes any free port.
    if (number > 65535) args.Fail("bad number for --port");
    port = static_cast<uint16_t>(number);
  } else if (option == "--address") {
    address = args.Value();
  } else if (option == "--user") {
    user = args.Value();
  } else if (option == "--password") {
    password = args.Value();
  } else {
    return false;
  }
  return true;
}

bool FakeServerEnding::Take(FakeServerArgs& args) {
  if (args.Option() == "--connections") {
    connections = args.Number(args.Value());
  } else if (args.Option() == "--timeout") {
    timeoutSeconds = args.Number(args.Value());
  } else if (args.Option() == "--log") {
    logPath = args.Value();
  } else {
    return false;
  }
  return true;
}

void BlockStopSignals() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void ServeUntilDone(const char* program, const std::string& address, uint16_t port,
                    const FakeServerEnding& ending, const std::function<int()>& ended) {
  std::printf("listening on %s:%u\n", address.c_str(), static_cast<unsigned>(port));
  // Flushed at once, so a parent process reading stdout learns the port before any client
  // connects.
  std::fflush(stdout);
  const sigset_t signals = StopSignals();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(ending.timeoutSeconds);
  for (;;) {
    const timespec slice = {0, 100 * 1000 * 1000};
    // Wakes every 100 ms to check the other two endings. A positive result is the signal number,
    // so SIGINT or SIGTERM ends the wait.
    if (sigtimedwait(&signals, nullptr, &slice) > 0) return;
    // A connection count of 0 turns this ending off, which leaves only a signal or the time limit.
    if (ending.connections > 0 && ended() >= ending.connections) return;
    if (std::chrono::steady_clock::now() >= until) {
      std::fprintf(stderr, "%s: stopping after %ld s\n", program, ending.timeoutSeconds);
      return;
    }
  }
}
