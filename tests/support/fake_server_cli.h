// What the fake servers' programs (fake-pop3-server, fake-imap-server)
// share: reading their options, the messages they serve, the faults common
// to both, and running until they are told to stop.
#ifndef MAILQUARRY_TESTS_SUPPORT_FAKE_SERVER_CLI_H
#define MAILQUARRY_TESTS_SUPPORT_FAKE_SERVER_CLI_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_server.h"

// The command line, option by option.
class FakeServerArgs {
 public:
  FakeServerArgs(const char* program, int argc, char** argv);

  // Moves to the next option; false when there is none.
  bool Next();
  const std::string& Option() const { return m_option; }
  // The option's value: the next argument.
  std::string Value();
  // A whole number of 0 or more for this option.
  long Number(const std::string& text) const;
  [[noreturn]] void Fail(const std::string& what) const;

  // WHERE as the command line gives it: "greeting" is the greeting.
  static std::string Where(const std::string& text);
  // The option's value WHERE[@K] split at its last '@'; K is 0 when it is
  // not given.
  std::pair<std::string, size_t> WhereAt();
  // The option's value WHERE=TEXT, TEXT unescaped.
  std::pair<std::string, std::string> WhereBytes();

 private:
  const char* m_program;
  int m_argc;
  char** m_argv;
  int m_index = 0;
  std::string m_option;
};

// \r \n \t \0 \\ and \xHH in `text` as the bytes they stand for.
std::string Unescape(const std::string& text);

// The messages of a mailbox, from --message FILE, --generate COUNT[xSIZE]
// and --raw, in the order given.
class FakeMessageSources {
 public:
  // Takes the option when it is one of these three; false otherwise.
  bool Take(FakeServerArgs& args);
  bool Empty() const { return m_order.empty(); }
  // The messages, numbered on from `first` for the generated ones; LF line
  // ends become CR LF unless --raw was given.
  std::vector<std::string> Messages(const FakeServerArgs& args, size_t first = 1) const;

 private:
  std::vector<std::string> m_files;
  std::vector<std::pair<size_t, size_t>> m_generated;  // count, size
  std::vector<bool> m_order;                            // true: next file, false: next generated
  bool m_raw = false;
};

// A fault of --close-at, --silent-at, --reset-at, --late-at, --canned or
// --refused when the option is one of these; nothing otherwise.
std::optional<FakeFault> TakeCommonFault(FakeServerArgs& args);

// --port N (0 to 65535) and --address A into `port` and `address`, and
// --user NAME and --password WORD into `user` and `password`; false for
// any other option.
bool TakePlaceOrCredentials(FakeServerArgs& args, uint16_t& port, std::string& address,
                            std::string& user, std::string& password);

// How the program ends, and the log it leaves: --connections N, --timeout
// SECONDS and --log FILE.
struct FakeServerEnding {
  long connections = 0;
  long timeoutSeconds = 300;
  std::string logPath;
  // Takes the option when it is one of the three; false otherwise.
  bool Take(FakeServerArgs& args);

  // Writes every logged line's bytes to the --log file, if one was given.
  template <class Line>
  void WriteLog(const std::vector<Line>& log) const {
    if (logPath.empty()) return;
    std::ofstream file(logPath, std::ios::binary);
    for (const Line& line : log) file << line.bytes;
  }
};

// Keeps SIGINT and SIGTERM for the wait of ServeUntilDone: call it before
// the server's thread starts, so that the thread inherits the mask.
void BlockStopSignals();

// Prints "listening on ADDRESS:PORT", then waits until a stop signal
// comes, `ending.connections` connections have ended (as `ended` counts
// them), or the time is up.
void ServeUntilDone(const char* program, const std::string& address, uint16_t port,
                    const FakeServerEnding& ending, const std::function<int()>& ended);

#endif
