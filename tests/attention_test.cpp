// A call that can be stopped, through the loaded library as the database
// server calls it, with the shipped 20 s idle limit, so that a wait the call
// did not leave would show: the client's attention while the call resolves
// a name, connects, makes the TLS handshake, reads an answer that trickles
// in, between rows, and with pipelined requests outstanding; the time
// budget (timeout=S) on a Dovecot mailbox of 2,000 messages behind a delay,
// where QUIT's answer never comes, and cutting a sign-in; and a host
// without srv_got_attention.
//
// It runs inside scripts/blackhole-env, where mail.blackhole.test waits for
// a name server that never answers and 10.66.1.1 drops every packet. The
// time from the attention flag to the return is measured inside the host
// and printed; the bound it is held to only catches a call that did not
// stop (one that kept waiting would take the idle limit or longer).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/dovecot.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/procedure.h"
#include "tests/support/reliability.h"

namespace {

using testing_support::Attention;
using testing_support::CallProblems;
using testing_support::CallRecord;
using testing_support::Dovecot;

// Far above the promise of 0.5 s, far below any wait the call could have
// stayed in: it catches a call that did not stop on a machine under load.
constexpr long long kStopBoundMs = 2000;
const char kPassword[] = "secret";

Dovecot& Server() {
  static Dovecot server;
  return server;
}

// Messages of about `size` bytes, with the line ends given: CR LF as the
// fake server stores them, LF as Dovecot's maildir does.
std::vector<std::string> GeneratedMessages(int count, size_t size, const std::string& end) {
  std::vector<std::string> messages;
  for (int n = 1; n <= count; ++n) {
    std::string message =
        "From: sender@example.test" + end + "Subject: Message " + std::to_string(n) + end + end;
    while (message.size() < size) message += "A line of message " + std::to_string(n) + "." + end;
    messages.push_back(message);
  }
  return messages;
}

// Whether the server received a line that begins with `word`.
bool Sent(const CallRecord& record, const std::string& word) {
  return std::any_of(record.requests.begin(), record.requests.end(),
                     [&](const std::string& line) { return line.compare(0, word.size(), word) == 0; });
}

void ExpectAttendedEnding(const CallRecord& record, const std::string& command,
                          const FakePop3Server* server, const std::string& what) {
  std::printf("attention %s: the call returned %lld ms after the flag\n", what.c_str(),
              record.msAfterAttention);
  for (const std::string& problem : CallProblems(record, command, server)) ADD_FAILURE() << problem;
  ASSERT_FALSE(record.transcript.empty());
  EXPECT_EQ(record.transcript.back().op, "srv_senddone");
  ASSERT_GE(record.transcript.size(), 2u);
  EXPECT_EQ(record.transcript[record.transcript.size() - 2].op, "srv_got_attention");
  EXPECT_TRUE(record.messages.empty());
  EXPECT_EQ(record.returned, XP_ERROR);
  EXPECT_GE(record.msAfterAttention, 0);
  EXPECT_LE(record.msAfterAttention, kStopBoundMs);
}

// Every wait the flag may find the call in. Each ends with the attended
// ending: no message, no row after the flag, the done status without a
// count; no QUIT and nothing deleted; and where the server had read all
// that was sent when the flag came, nothing more.
TEST(Attention, EndsEveryWait) {
  const struct {
    const char* name;
    std::string server;  // "%" stands for the fake server's address
    const char* command;
    Attention attention;
    // The fake server, when the case has one.
    std::function<void(FakePop3Options&)> fake;
    // The last line the server received, where the server reads every line
    // as it comes (empty: not checked).
    const char* last;
  } cases[] = {
      {"while resolving a name whose name server never answers", "mail.blackhole.test", "LIST",
       {700, 0}, nullptr, ""},
      {"while connecting to an address that drops packets", "10.66.1.1", "READ_DEL", {700, 0},
       nullptr, ""},
      {"in the TLS handshake with a silent server", "pop3s://%:110", "READ_DEL", {700, 0},
       [](FakePop3Options& o) { o.faults = {FakePop3Fault::SilentAt("")}; }, ""},
      {"in a RETR that trickles one byte a second", "%", "READ_DEL", {2500, 0},
       [](FakePop3Options& o) { o.faults = {FakePop3Fault::Trickle("RETR 2", 1000, 60000)}; },
       "RETR 2"},
      // DELE 1 went out, DELE 2 does not.
      {"between rows of READ_DEL 0", "%", "READ_DEL", {-1, 2}, [](FakePop3Options&) {},
       "RETR 2"},
      // RETR 2 to 21 and DELE 1 went out together; the server reads them as
      // it answers, after the call has ended.
      {"with pipelined requests outstanding", "%", "READ_DEL", {800, 0},
       [](FakePop3Options& o) {
         o.capabilities = {"PIPELINING"};
         o.faults = {FakePop3Fault::Late("RETR 2", 4000)};
       },
       ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = testing_support::LoopbackAddress(index++);
    std::unique_ptr<FakePop3Server> server;
    if (c.fake) {
      FakePop3Options options;
      options.address = address;
      options.messages = GeneratedMessages(20, 400, "\r\n");
      c.fake(options);
      server.reset(new FakePop3Server(options));
    }
    std::string text = c.server;
    const size_t mark = text.find('%');
    if (mark != std::string::npos) text.replace(mark, 1, address);
    const CallRecord record = testing_support::RunAttendedCall(
        testing_support::Procedure(), testing_support::CallParams(text, "alice", kPassword,
                                                                  c.command, 0),
        c.attention, server.get());
    ExpectAttendedEnding(record, c.command, server.get(), c.name);
    if (server == nullptr) continue;
    EXPECT_FALSE(Sent(record, "QUIT"));
    EXPECT_TRUE(record.deleted.empty());
    if (*c.last != '\0') {
      ASSERT_FALSE(record.requests.empty());
      EXPECT_EQ(record.requests.back(), c.last);
      EXPECT_EQ(static_cast<long long>(server->Log().size()), record.linesAtAttention);
    }
  }
}

// A real server deletes nothing of a call the client cancelled between two
// rows (Dovecot pipelines: DELEs of delivered rows may have gone out, but
// no QUIT does), nor of one cancelled before it began.
TEST(Attention, DovecotKeepsEveryMessage) {
  const std::vector<std::string> messages = GeneratedMessages(10, 2000, "\n");
  for (const char* command : {"READ_DEL", "READ_TOP_DEL", "DEL"}) {
    SCOPED_TRACE(command);
    const std::string user = Server().NewMailbox(messages, kPassword);
    // DEL gives no rows: its flag is set as the call begins.
    const Attention attention = std::string(command) == "DEL" ? Attention{0, 0} : Attention{-1, 3};
    const CallRecord record = testing_support::RunAttendedCall(
        testing_support::Procedure(),
        testing_support::CallParams("127.0.0.1", user, kPassword, command, 0), attention);
    ExpectAttendedEnding(record, command, nullptr, std::string("on Dovecot, ") + command + " 0");
    EXPECT_LE(record.rows.size(), 3u);
    EXPECT_EQ(Server().Remaining(user), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  }
}

// A POP3 server deletes once QUIT reaches it, whether or not its answer
// gets back. A cancel that comes after QUIT went out ends the call as any
// cancel does (SQL Server then discards the rows of the INSERT ... EXEC), but
// the messages are gone: the window the documentation warns of, and the
// reason the recipes delete only what a committed table holds.
TEST(Attention, AfterQuitWentOutTheServerHasDeleted) {
  FakePop3Options options;
  options.address = testing_support::LoopbackAddress(20);
  options.messages = GeneratedMessages(3, 400, "\r\n");
  options.faults = {FakePop3Fault::Late("QUIT", 3000)};
  FakePop3Server server(options);
  const CallRecord record = testing_support::RunAttendedCall(
      testing_support::Procedure(),
      testing_support::CallParams(options.address, "alice", kPassword, "READ_DEL", 0), {600, 0},
      &server);
  ExpectAttendedEnding(record, "READ_DEL", &server, "while QUIT's answer is on its way");
  EXPECT_EQ(record.requests.back(), "QUIT");
  EXPECT_EQ(record.rows.size(), 3u);
  EXPECT_EQ(record.deleted, (std::vector<int>{1, 2, 3}));
}

// The time from the start of the call to its return, and the call.
struct Timed {
  CallRecord record;
  double seconds = 0;
};

Timed TimedCall(const std::string& server, const std::string& user, const std::string& command,
                const FakePop3Server* fake = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  Timed timed;
  timed.record = testing_support::RunCall(
      testing_support::Procedure(),
      testing_support::CallParams(server, user, kPassword, command, 0), fake);
  timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return timed;
}

std::string TimeNote(int seconds, int32_t messages) {
  return "The call stopped at its time limit of " + std::to_string(seconds) + " second" +
         (seconds == 1 ? "" : "s") + ", after " + std::to_string(messages) + " message" +
         (messages == 1 ? "" : "s") + ".";
}

// bench/delay_proxy on 127.0.0.3 in front of Dovecot's `port`, holding
// every chunk for `delayMs` in each direction.
class DelayProxy {
 public:
  explicit DelayProxy(int delayMs, int port = 110) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("no pipe");
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      const std::string program = testing_support::BuildPath("delay-proxy");
      const std::string delay = std::to_string(delayMs);
      const std::string listen = "127.0.0.3:" + std::to_string(port);
      const std::string target = "127.0.0.1:" + std::to_string(port);
      execl(program.c_str(), program.c_str(), listen.c_str(), target.c_str(), delay.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char first[64] = {};
    const ssize_t got = read(out[0], first, sizeof first - 1);
    close(out[0]);
    if (got <= 0 || std::string(first).compare(0, 12, "listening on") != 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      throw std::runtime_error("delay-proxy did not start");
    }
  }
  ~DelayProxy() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

 private:
  pid_t m_pid = -1;
};

// READ_DEL 0 on 2,000 messages behind a delay of 150 ms each way, with a
// budget of 2 s: the call ends within the budget and its 5 s of ending, the
// messages whose rows were delivered are gone (on IMAP: flagged and
// expunged by UID), all others remain, and the note says how many.
TEST(TimeBudget, DrainsADovecotMailboxInPart) {
  constexpr int kCount = 2000;
  const struct {
    const char* server;
    int port;
  } cases[] = {{"pop3://127.0.0.3?timeout=2", 110}, {"imap://127.0.0.3?timeout=2", 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const std::string user = Server().NewMailbox(GeneratedMessages(kCount, 600, "\n"), kPassword);
    DelayProxy proxy(150, c.port);
    const Timed timed = TimedCall(c.server, user, "READ_DEL");
    const CallRecord& record = timed.record;
    std::printf("%s: %zu of %d messages delivered, the call took %.2f s\n", c.server,
                record.rows.size(), kCount, timed.seconds);
    for (const std::string& problem : CallProblems(record, "READ_DEL", nullptr)) {
      ADD_FAILURE() << problem;
    }
    const int32_t delivered = static_cast<int32_t>(record.rows.size());
    EXPECT_GT(delivered, 0);
    EXPECT_LT(delivered, kCount);
    EXPECT_GE(timed.seconds, 2.0);
    EXPECT_LE(timed.seconds, 7.0);
    EXPECT_EQ(record.returned, XP_NOERROR);
    EXPECT_EQ(record.Count(), delivered);
    std::vector<int32_t> ids;
    std::vector<int> remaining;
    for (int n = 1; n <= kCount; ++n) (n <= delivered ? ids.push_back(n) : remaining.push_back(n));
    EXPECT_EQ(record.Ids(), ids);
    EXPECT_EQ(Server().Remaining(user), remaining);
    EXPECT_EQ(record.Notes(), std::vector<std::string>{TimeNote(2, delivered)});
  }
}

// Answers that take 100 ms each, a budget of 1 s, and a server that never
// answers QUIT: the ending is broken off 5 s after the budget ran out, and
// nothing is counted as deleted.
TEST(TimeBudget, QuitWithoutAnswerIsBrokenOff) {
  int index = 10;
  for (const char* command : {"READ_DEL", "DEL"}) {
    SCOPED_TRACE(command);
    FakePop3Options options;
    options.address = testing_support::LoopbackAddress(index++);
    options.messages = GeneratedMessages(40, 400, "\r\n");
    options.chunkSize = 150;
    options.chunkPauseMs = 40;
    options.faults = {FakePop3Fault::SilentAt("QUIT")};
    // DEL's answers are one chunk each: they come late instead.
    if (std::string(command) == "DEL") options.faults.push_back(FakePop3Fault::Late("DELE", 100));
    FakePop3Server server(options);
    const Timed timed =
        TimedCall("pop3://" + options.address + "?timeout=1", "alice", command, &server);
    const CallRecord& record = timed.record;
    std::printf("time budget of 1 s, QUIT unanswered, %s 0: the call took %.2f s\n", command,
                timed.seconds);
    for (const std::string& problem : CallProblems(record, command, &server)) {
      ADD_FAILURE() << problem;
    }
    EXPECT_GE(timed.seconds, 6.0);
    EXPECT_LE(timed.seconds, 8.0);
    EXPECT_TRUE(Sent(record, "QUIT"));
    const bool del = std::string(command) == "DEL";
    // The messages handled: rows, or the deletions the server accepted.
    const auto isDele = [](const std::string& line) { return line.compare(0, 5, "DELE ") == 0; };
    const int32_t handled =
        del ? static_cast<int32_t>(
                  std::count_if(record.requests.begin(), record.requests.end(), isDele))
            : static_cast<int32_t>(record.rows.size());
    EXPECT_GT(handled, 0);
    EXPECT_LT(handled, 40);
    EXPECT_EQ(record.Count(), del ? 0 : handled);
    EXPECT_EQ(record.Notes(),
              (std::vector<std::string>{
                  TimeNote(1, handled),
                  "The deletions may not have been carried out: the POP3 server had not answered "
                  "QUIT when the time limit ran out."}));
  }
}

// A sign-in that has not finished when the budget runs out fails with its
// reason, long before the idle limit.
TEST(TimeBudget, CutsTheSignIn) {
  FakePop3Options options;
  options.address = testing_support::LoopbackAddress(20);
  options.faults = {FakePop3Fault::SilentAt("PASS")};
  FakePop3Server server(options);
  const Timed timed = TimedCall("pop3://" + options.address + "?timeout=1", "alice", "READ_DEL",
                                &server);
  std::printf("time budget of 1 s, silent at PASS: the call took %.2f s\n", timed.seconds);
  EXPECT_EQ(timed.record.returned, XP_ERROR);
  EXPECT_EQ(timed.record.Notes(),
            (std::vector<std::string>{options.address + ":110: the time limit of 1 second ran out",
                                      "Can not establish connection to POP3 server."}));
  EXPECT_GE(timed.seconds, 1.0);
  EXPECT_LE(timed.seconds, 3.0);
  EXPECT_FALSE(Sent(timed.record, "QUIT"));
}

}  // namespace
