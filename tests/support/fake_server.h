// What the tests' scriptable fake servers (POP3, IMAP) share: the faults a
// test scripts at the greeting or at a command, and the loopback listener
// that serves one connection at a time on a thread of its own and sends
// answers with those faults applied. The protocols are their own
// (fake_pop3_server.h, fake_imap_server.h).
#ifndef MAILQUARRY_TESTS_SUPPORT_FAKE_SERVER_H
#define MAILQUARRY_TESTS_SUPPORT_FAKE_SERVER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the server does at one point of a conversation instead of, or on top
// of, its normal answer.
struct FakeFault {
  static constexpr size_t kWhole = static_cast<size_t>(-1);
  enum class Then {
    kGoOn,        // carry on with the conversation
    kClose,       // close the connection
    kReset,       // close the connection with a reset (RST)
    kStaySilent,  // send nothing more on this connection (commands are still logged)
  };

  // Where it applies: "" is the greeting; otherwise a command line without
  // its CR LF (an IMAP command without its tag), matched whole or as a
  // prefix ending before a blank: "RETR" matches every RETR, "RETR 2"
  // matches "RETR 2" but not "RETR 20", and "TOP 2" matches "TOP 2 0".
  std::string at;
  // Only on this connection (counted from 1); 0 means on every connection.
  int connection = 0;
  // Sent instead of the normal answer when `replace` is set.
  bool replace = false;
  std::string bytes;
  // With `replace`: whether the command is still carried out (a DELE marks
  // its message, a QUIT deletes), or only answered with `bytes`.
  bool carryOut = true;
  // The answer goes out only after this pause.
  unsigned delayMs = 0;
  // After those bytes, `filler` is sent again and again for this long, with
  // a pause of `fillPauseMs` before each.
  std::string filler;
  unsigned fillForMs = 0;
  unsigned fillPauseMs = 0;
  // Sent once the filler has stopped (e.g. an end marker that completes a
  // huge answer), or right after an answer cut by `cutAfter`.
  std::string tail;
  // Only this many bytes of the answer (canned or normal) are sent.
  size_t cutAfter = kWhole;
  Then then = Then::kGoOn;

  // The answer is cut after `afterBytes` bytes, and the connection closed.
  static FakeFault CloseAt(std::string at, size_t afterBytes = 0);
  // The answer is cut after `afterBytes` bytes, and nothing more is sent.
  static FakeFault SilentAt(std::string at, size_t afterBytes = 0);
  // The answer is cut after `afterBytes` bytes, and the connection reset.
  static FakeFault ResetAt(std::string at, size_t afterBytes = 0);
  // `bytes` is sent instead of the answer; the conversation goes on.
  static FakeFault Canned(std::string at, std::string bytes);
  // As Canned, but the command is not carried out: a refusal.
  static FakeFault Refused(std::string at, std::string bytes);
  // The normal answer, sent only after `delayMs`.
  static FakeFault Late(std::string at, unsigned delayMs);
  // `head`, then `filler` over and over for `forMs`, then the connection closes.
  static FakeFault Endless(std::string at, std::string head, std::string filler, unsigned forMs);
  // `head`, then one byte every `everyMs` for `forMs`: an answer that keeps
  // arriving without ever ending.
  static FakeFault Trickle(std::string at, std::string head, unsigned everyMs, unsigned forMs);
};

// Whether `fault` applies to the greeting, or to the command `key`, on
// connection `connection`.
bool FaultMatches(const FakeFault& fault, bool greeting, const std::string& key, int connection);

// The first of `faults` that applies there, or nullptr.
template <class Fault>
const Fault* FindFault(const std::vector<Fault>& faults, bool greeting, const std::string& key,
                       int connection) {
  for (const Fault& candidate : faults) {
    if (FaultMatches(candidate, greeting, key, connection)) return &candidate;
  }
  return nullptr;
}

// A command line (or command) as a server received it.
struct FakeLoggedLine {
  int connection;     // counted from 1
  std::string bytes;  // exactly as received, CR LF included
  // Which receive brought the line's end, counted from 1 over the whole
  // server: lines a client wrote together (pipelined) share it.
  int receive = 0;
};

// The texts of the logged lines of `connection` (0: of all) without the
// CR LF that ends each.
template <class Line>
std::vector<std::string> LoggedTexts(const std::vector<Line>& log, int connection) {
  std::vector<std::string> texts;
  for (const Line& line : log) {
    if (connection != 0 && line.connection != connection) continue;
    std::string text = line.bytes;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    texts.push_back(text);
  }
  return texts;
}

// How answers go on the wire: in writes of at most `size` bytes with a
// pause between them; size 0 sends each answer in one write.
struct FakeChunking {
  size_t size = 0;
  unsigned pauseMs = 0;
  // A multi-line answer's first line in a write of its own, the rest after
  // a pause.
  bool firstLineApart = false;
};

// Listens on a loopback address and serves one connection at a time, any
// number in sequence, on a thread of its own. It owns the listening socket,
// the thread and each connection's socket; the protocol is the `serve`
// function, which uses the calls below on the socket it is given.
class FakeListener {
 public:
  enum class Outcome { kGoOn, kClose, kSilent };
  enum class Received { kData, kNothing, kEnd };

  // Binds and listens before it returns; throws std::runtime_error when it
  // cannot. Port 0 takes any free port.
  FakeListener(const std::string& address, uint16_t port);
  // Stops the thread, ending any connection it is serving.
  ~FakeListener();
  FakeListener(const FakeListener&) = delete;
  FakeListener& operator=(const FakeListener&) = delete;

  // Starts the thread: `serve(client, connection)` for each connection
  // accepted, connections counted from 1; the socket is closed after it.
  void Start(std::function<void(int client, int connection)> serve);
  // Stops and joins the thread; later calls do nothing.
  void Stop();

  uint16_t Port() const { return m_port; }
  int Connections() const;
  int EndedConnections() const;
  bool WaitForEnded(int connections, std::chrono::milliseconds limit) const;
  bool Stopping() const;
  // Receives so far, over every connection.
  int Receives() const;

  // Waits a poll slice for bytes from the client and appends them to
  // `pending`; kEnd when the client hung up or the server is stopping.
  Received ReceiveInto(int client, std::string& pending);
  bool SendAll(int client, const char* data, size_t length);
  bool SendChunked(int client, const std::string& bytes, const FakeChunking& chunking);
  // Sleeps, waking early when the server stops; false when it stops.
  bool Pause(unsigned ms);
  // Sends the greeting or an answer with `fault` (may be null) and the
  // chunking applied, and says how the conversation goes on.
  Outcome Deliver(int client, const FakeFault* fault, const std::string& answer,
                  const FakeChunking& chunking);
  // Reads lines, handing each to `log`, until the client hangs up or the
  // server stops: a connection that has gone silent.
  void DrainSilently(int client, std::string& pending,
                     const std::function<void(const std::string& line)>& log);

 private:
  void Run();

  uint16_t m_port = 0;
  int m_listener = -1;
  int m_wake[2] = {-1, -1};  // written to stop the thread
  std::function<void(int, int)> m_serve;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  int m_connections = 0;
  int m_ended = 0;
  int m_receives = 0;
  bool m_stopping = false;

  std::thread m_thread;
};

// Runs `work` on a thread of its own and waits for it at most `bound`. A
// client still waiting after that has hung: the test binary then stops at
// once, saying what hung, instead of waiting for the test runner's time-out.
// Bounds are generous; they catch hangs and judge no speed.
void FinishWithin(std::chrono::milliseconds bound, const char* what,
                  const std::function<void()>& work);

#endif
