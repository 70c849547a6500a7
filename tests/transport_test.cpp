// CTcpSocket: connecting by address and by name, each failure's fixed text,
// no socket left open after a failed construction, the guards of Send and
// Receive, waits that end, and waits that ask the stop check in slices and
// end when it says stop.
#include "wire/tcp_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/call.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/procedure.h"

namespace {

using std::chrono::seconds;

constexpr int kPort = 110;
// The shipped limit, which nothing that goes well waits for; the tests of
// waits that must end use the short one.
constexpr uint32_t kWaitMs = 20000;
constexpr uint32_t kShortWaitMs = 300;
const std::string kGreeting = "+OK transport test\r\n";

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

FakePop3Options Greeting() {
  FakePop3Options options;
  options.greeting = kGreeting;
  return options;
}

// Everything the server sends until it has sent `size` bytes, closes or the
// wait runs out.
std::string ReceiveUpTo(CTcpSocket& socket, size_t size) {
  std::string received;
  char buffer[512];
  while (received.size() < size) {
    const int got = socket.Receive(buffer, sizeof buffer);
    if (got < 1) break;
    received.append(buffer, static_cast<size_t>(got));
  }
  return received;
}

// A dotted address in every form inet_addr reads (a leading 0 is octal,
// 0x hexadecimal, fewer parts fill the last one), and a name.
TEST(TransportTest, ConnectsToDottedAddressAndToName) {
  const struct {
    const char* host;
    uint16_t port;        // 0: a free one
    const char* listens;  // where the server is
  } cases[] = {{"127.0.0.1", kPort, "127.0.0.1"},   {"localhost", kPort, "127.0.0.1"},
               {"127.0.0.1", 0, "127.0.0.1"},       {"127.0.0.010", kPort, "127.0.0.8"},
               {"127.0.0.10", kPort, "127.0.0.10"}, {"127.1", kPort, "127.0.0.1"},
               {"0x7f.0.0.9", kPort, "127.0.0.9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    FakePop3Options options = Greeting();
    options.port = c.port;
    options.address = c.listens;
    FakePop3Server server(options);
    CTcpSocket socket(c.host, server.Port(), kWaitMs);
    EXPECT_EQ(ReceiveUpTo(socket, kGreeting.size()), kGreeting);
    EXPECT_EQ(server.Connections(), 1);
  }
}

// The threads of this process.
int Threads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// A name server on 127.0.0.1:53 that takes every query and never answers,
// and a resolver set-up that sends names to it: resolv.conf (with the
// resolver's own time-out), hosts and nsswitch.conf in a folder of their own.
// RunWithIt runs code in a child process that sees these files in place of
// the machine's, through a bind mount in a mount namespace of its own; the
// machine's files are never touched.
class SilentNameServer {
 public:
  explicit SilentNameServer(int resolverTimeoutSeconds) {
    m_socket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_socket < 0 || bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind 127.0.0.1:53");
    }
    char folder[] = "/tmp/mq-resolver-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_folder = folder;
    Write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:" +
                             std::to_string(resolverTimeoutSeconds) + " attempts:1\n");
    Write("hosts", "127.0.0.1 localhost\n");
    Write("nsswitch.conf", "hosts: files dns\n");
  }
  ~SilentNameServer() {
    close(m_socket);
    for (const char* name : kFiles) unlink((m_folder + "/" + name).c_str());
    rmdir(m_folder.c_str());
  }

  // The child's exit status, or -1 when it had not ended after `bound`.
  int RunWithIt(const std::function<int()>& body, std::chrono::seconds bound) const {
    const pid_t child = fork();
    if (child == 0) {
      if (unshare(CLONE_NEWNS) != 0) _exit(90);
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
      for (const char* name : kFiles) {
        const std::string target = std::string("/etc/") + name;
        if (mount((m_folder + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          _exit(92);
        }
      }
      _exit(body());
    }
    const auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static constexpr const char* kFiles[] = {"resolv.conf", "hosts", "nsswitch.conf"};
  void Write(const char* name, const std::string& text) {
    std::ofstream(m_folder + "/" + name) << text;
  }
  int m_socket = -1;
  std::string m_folder;
};

// A name server that never answers: each lookup gives up after the wait
// (1 s here, against the resolver's own 10 s), as a name that does not
// resolve. The helper threads of the lookups end by themselves once the
// resolver gives up: none is left behind.
TEST(TransportTest, NameLookupEndsWithinTheWait) {
  SilentNameServer names(10);
  const int status = names.RunWithIt(
      [] {
        for (int i = 0; i < 3; ++i) {
          const auto start = std::chrono::steady_clock::now();
          try {
            CTcpSocket socket("mail.example.test", kPort, 1000);
            return 10;
          } catch (const CSocketException& error) {
            if (std::string(error.Text()) != "the name does not resolve") return 11;
          }
          // Far below the resolver's 10 s: the wait was ours.
          if (std::chrono::steady_clock::now() - start > seconds(5)) return 12;
        }
        for (int i = 0; i < 300 && Threads() != 1; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return Threads() == 1 ? 0 : 13;
      },
      seconds(60));
  // 10: resolved; 11: another failure; 12: waited for the resolver; 13:
  // helper threads left; 9x: the private files could not be put in place.
  EXPECT_EQ(status, 0);
}

// The same through the procedure: the login fails with its reason and its
// message, within the idle limit (the resolver alone would wait 30 s).
TEST(TransportTest, SilentNameServerFailsTheLogin) {
  SilentNameServer names(30);
  const host::ProcedureLibrary& library = testing_support::ShortWaitProcedure();
  const int status = names.RunWithIt(
      [&] {
        host::Call call({host::Param::Text("mail.example.test"), host::Param::Text("alice"),
                         host::Param::Text("secret"), host::Param::Text("LIST"),
                         host::Param::Int(0)});
        if (library.Execute(call) != 1) return 10;
        // The reason first (20002), then the one error.
        if (call.Messages().size() != 2 || call.Messages()[0].number != 20002 ||
            call.Messages()[0].text != "mail.example.test:110: the name does not resolve" ||
            call.Messages()[1].text != "Can not establish connection to POP3 server.") {
          return 11;
        }
        return 0;
      },
      seconds(15));
  EXPECT_EQ(status, 0) << "-1: the call still waited after 15 s";
}

// Each failure throws the text that says what failed, and leaves no
// descriptor open.
TEST(TransportTest, FailuresThrowTheirTextAndLeaveNoSocket) {
  struct Case {
    const char* name;
    const char* host;
    const char* text;
  };
  const Case cases[] = {
      {"null host", nullptr, "no host"},
      {"name that does not resolve", "no-such-host.invalid", "the name does not resolve"},
      {"empty host goes to the resolver", "", "the name does not resolve"},
      // The all-ones address reads as "not an address", so it is resolved
      // like a name; it resolves to itself, which no TCP connection can reach.
      {"all-ones address", "255.255.255.255", "the connection failed"},
      {"nothing listening, by address", "127.0.0.1", "the connection was refused"},
      {"nothing listening, by name", "localhost", "the connection was refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = OpenDescriptors();
    std::string thrown = "(nothing thrown)";
    try {
      CTcpSocket socket(c.host, kPort, kShortWaitMs);
    } catch (const CSocketException& error) {
      thrown = error.Text();
    }
    EXPECT_EQ(thrown, c.text);
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

// A listener on 127.0.0.1:110 with a backlog of one that never accepts.
int FullQueueListener() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 0) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:110");
  }
  return listener;
}

// A server whose accept queue is full never completes the handshake; the
// connect gives up after the wait limit.
TEST(TransportTest, ConnectWaitIsBounded) {
  const int listener = FullQueueListener();
  // This one fills the queue; nothing accepts it.
  CTcpSocket first("127.0.0.1", kPort, kShortWaitMs);

  const int before = OpenDescriptors();
  std::string thrown = "(nothing thrown)";
  FinishWithin(seconds(10), "connect to a full queue", [&] {
    try {
      CTcpSocket second("127.0.0.1", kPort, kShortWaitMs);
    } catch (const CSocketException& error) {
      thrown = error.Text();
    }
  });
  EXPECT_EQ(thrown, "no answer to the connection request within the time limit");
  EXPECT_EQ(OpenDescriptors(), before);
  close(listener);
}

TEST(TransportTest, NullOrEmptyBuffersTouchNothing) {
  FakePop3Server server(Greeting());
  CTcpSocket socket("127.0.0.1", kPort, kWaitMs);
  ASSERT_EQ(ReceiveUpTo(socket, kGreeting.size()), kGreeting);

  char buffer[16];
  EXPECT_EQ(socket.Send(nullptr, 6), -1);
  EXPECT_EQ(socket.Send("NOOP\r\n", 0), -1);
  EXPECT_EQ(socket.Receive(nullptr, 16), -1);
  EXPECT_EQ(socket.Receive(buffer, 0), -1);
  // The guarded calls sent nothing: the server's first line is this one.
  EXPECT_EQ(socket.Send("NOOP\r\n", 6), 6);
  const std::string refusal = "-ERR not logged in\r\n";
  EXPECT_EQ(ReceiveUpTo(socket, refusal.size()), refusal);
  EXPECT_EQ(server.Commands(), std::vector<std::string>{"NOOP"});
}

TEST(TransportTest, ReceiveAfterTheServerClosedGivesZeroEachTime) {
  FakePop3Options options = Greeting();
  options.faults = {FakePop3Fault::CloseAt("", FakePop3Fault::kWhole)};
  FakePop3Server server(options);
  CTcpSocket socket("127.0.0.1", kPort, kWaitMs);
  ASSERT_EQ(ReceiveUpTo(socket, kGreeting.size()), kGreeting);
  char buffer[16];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(socket.Receive(buffer, sizeof buffer), 0) << i;
  EXPECT_FALSE(socket.TimedOut());
}

TEST(TransportTest, ReceiveFromASilentServerEndsAfterTheWait) {
  FakePop3Options options = Greeting();
  options.faults = {FakePop3Fault::SilentAt("")};
  FakePop3Server server(options);
  CTcpSocket socket("127.0.0.1", kPort, kShortWaitMs);
  char buffer[16];
  int got = 0;
  FinishWithin(seconds(10), "receive from a silent server",
               [&] { got = socket.Receive(buffer, sizeof buffer); });
  EXPECT_EQ(got, -1);
  EXPECT_TRUE(socket.TimedOut());
}

// A stop check that says stop from `stopAfterMs` on, counts its calls and
// notes the longest gap between two of them while the wait went on.
class TimedStop {
 public:
  explicit TimedStop(int stopAfterMs)
      : m_start(Clock::now()),
        m_last(m_start),
        m_stopAfter(std::chrono::milliseconds(stopAfterMs)) {}

  platform::StopCheck Check() {
    platform::StopCheck check;
    check.shouldStop = &TimedStop::Ask;
    check.context = this;
    return check;
  }
  int Calls() const { return m_calls; }
  long long LongestGapMs() const { return Ms(m_longestGap); }
  // From the first "stop" to now.
  long long SinceStopMs() const { return Ms(Clock::now() - m_stoppedAt); }
  bool Stopped() const { return m_stopped; }

 private:
  using Clock = std::chrono::steady_clock;
  static long long Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  static bool Ask(void* self) {
    TimedStop& stop = *static_cast<TimedStop*>(self);
    const Clock::time_point now = Clock::now();
    ++stop.m_calls;
    if (!stop.m_stopped && now - stop.m_last > stop.m_longestGap) {
      stop.m_longestGap = now - stop.m_last;
    }
    stop.m_last = now;
    if (!stop.m_stopped && now - stop.m_start >= stop.m_stopAfter) {
      stop.m_stopped = true;
      stop.m_stoppedAt = now;
    }
    return stop.m_stopped;
  }

  Clock::time_point m_start;
  Clock::time_point m_last;
  Clock::time_point m_stoppedAt;
  Clock::duration m_stopAfter;
  Clock::duration m_longestGap{};
  int m_calls = 0;
  bool m_stopped = false;
};


// Each wait of the transport, with the shipped 20 s limit: it asks the stop
// check at least every 250 ms (a generous bound for a loaded machine below
// catches a wait that does not), and ends within a slice once it says stop,
// as a stop (not a time-out), leaving no descriptor open.
TEST(TransportStop, EveryWaitAsksAndEndsAtTheStop) {
  constexpr int kStopAfterMs = 700;
  const struct {
    const char* name;
    // Runs the wait; returns what ended it: "stopped", or what else did.
    std::function<std::string(const platform::StopCheck&)> wait;
  } cases[] = {
      {"connecting to a queue that is full",
       [](const platform::StopCheck& stop) {
         const int listener = FullQueueListener();
         CTcpSocket first("127.0.0.1", kPort, kShortWaitMs);
         std::string ended = "connected";
         try {
           CTcpSocket second("127.0.0.1", kPort, kWaitMs, stop);
         } catch (const CSocketException& error) {
           ended = error.Stopped() ? "stopped" : error.Text();
         }
         close(listener);
         return ended;
       }},
      {"receiving from a silent server",
       [](const platform::StopCheck& stop) {
         FakePop3Options options = Greeting();
         options.faults = {FakePop3Fault::SilentAt("")};
         FakePop3Server server(options);
         CTcpSocket socket("127.0.0.1", kPort, kWaitMs, stop);
         char buffer[16];
         const int got = socket.Receive(buffer, sizeof buffer);
         return got == -1 && socket.Stopped() ? std::string("stopped")
                                               : "received " + std::to_string(got);
       }},
      {"sending to a server that reads nothing",
       [](const platform::StopCheck& stop) {
         const int listener = FullQueueListener();
         CTcpSocket socket("127.0.0.1", kPort, kWaitMs, stop);
         const std::string block(64 * 1024, 'x');
         int sent = 0;
         while ((sent = socket.Send(block.data(), static_cast<int>(block.size()))) > 0) {
         }
         close(listener);
         return sent == -1 && socket.Stopped() ? std::string("stopped")
                                                : "sent " + std::to_string(sent);
       }},
      {"the TLS handshake with a silent server",
       [](const platform::StopCheck& stop) {
         FakePop3Options options = Greeting();
         options.faults = {FakePop3Fault::SilentAt("")};
         FakePop3Server server(options);
         CTcpSocket socket("127.0.0.1", kPort, kWaitMs, stop);
         try {
           socket.StartTls("127.0.0.1", nullptr);
         } catch (const CSocketException& error) {
           return error.Stopped() ? std::string("stopped") : std::string(error.Text());
         }
         return std::string("handshake made");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = OpenDescriptors();
    TimedStop stop(kStopAfterMs);
    std::string ended;
    FinishWithin(seconds(15), c.name, [&] { ended = c.wait(stop.Check()); });
    const long long afterStop = stop.SinceStopMs();
    std::printf("%s: stop check asked %d times, longest gap %lld ms, ended %lld ms after the "
                "stop\n",
                c.name, stop.Calls(), stop.LongestGapMs(), afterStop);
    EXPECT_EQ(ended, "stopped");
    EXPECT_GE(stop.Calls(), kStopAfterMs / static_cast<int>(platform::kStopCheckMs));
    EXPECT_LE(stop.LongestGapMs(), 1000);
    EXPECT_LE(afterStop, 1000);
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

// Resolving a name whose name server never answers: the lookup's helper
// thread is left to the resolver, and the call ends at the stop; the thread
// ends by itself once the resolver gives up.
TEST(TransportStop, NameLookupEndsAtTheStop) {
  SilentNameServer names(3);
  const int status = names.RunWithIt(
      [] {
        TimedStop stop(700);
        try {
          CTcpSocket socket("mail.example.test", kPort, kWaitMs, stop.Check());
          return 10;
        } catch (const CSocketException& error) {
          if (!error.Stopped()) return 11;
        }
        std::printf("name lookup: stop check asked %d times, longest gap %lld ms, ended %lld ms "
                    "after the stop\n",
                    stop.Calls(), stop.LongestGapMs(), stop.SinceStopMs());
        std::fflush(stdout);
        if (stop.LongestGapMs() > 1000 || stop.SinceStopMs() > 1000) return 12;
        for (int i = 0; i < 300 && Threads() != 1; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return Threads() == 1 ? 0 : 13;
      },
      seconds(60));
  // 10: resolved; 11: another failure; 12: the stop was not asked in time or
  // not heeded; 13: the helper thread did not end; 9x: the private files
  // could not be put in place.
  EXPECT_EQ(status, 0);
}

}  // namespace
