/*
 * Builds the fault factories, matches faults to the greeting or a command, and runs the loopback
 * listener that the fake servers share. Most factories start from another and change only a field
 * or two, such as SilentAt from CloseAt or Trickle from Endless. The listener thread accepts a
 * client, runs the serve function on it to the end, closes the socket and counts the connection as
 * ended; only then does it accept the next one. The counters sit under one mutex, and a condition
 * variable wakes WaitForEnded. Every wait also polls the wake pipe, so one byte written by Stop
 * ends accepts, sends, pauses and receives within a single poll.
 */
#include "tests/support/fake_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <utility>

namespace {

// How long one poll waits before the loops look at the stop flag again; the
// wake pipe normally ends a wait much sooner.
constexpr int kPollSliceMs = 200;
// A client line longer than this without LF ends a silent connection.
constexpr size_t kMaxLine = 1024 * 1024;

}  // namespace

// cutAfter defaults to 0, so CloseAt("RETR") sends none of the answer before closing, while
// CloseAt("RETR", 5) sends its first 5 bytes.
FakeFault FakeFault::CloseAt(std::string at, size_t afterBytes) {
  FakeFault fault;
  fault.at = std::move(at);
  fault.cutAfter = afterBytes;
  fault.then = Then::kClose;
  return fault;
}

// Keeps CloseAt's cut and changes only the ending, so Deliver returns kSilent instead of kClose.
FakeFault FakeFault::SilentAt(std::string at, size_t afterBytes) {
  FakeFault fault = CloseAt(std::move(at), afterBytes);
  fault.then = Then::kStaySilent;
  return fault;
}

// Deliver turns lingering off for this ending, so the later close of the socket sends a reset.
FakeFault FakeFault::ResetAt(std::string at, size_t afterBytes) {
  FakeFault fault = CloseAt(std::move(at), afterBytes);
  fault.then = Then::kReset;
  return fault;
}

// then stays kGoOn and cutAfter stays kWhole, so all of `bytes` is sent and the conversation
// carries on.
FakeFault FakeFault::Canned(std::string at, std::string bytes) {
  FakeFault fault;
  fault.at = std::move(at);
  fault.replace = true;
  fault.bytes = std::move(bytes);
  return fault;
}

// Deliver never reads carryOut; it is left for the protocol's own serve code.
FakeFault FakeFault::Refused(std::string at, std::string bytes) {
  FakeFault fault = Canned(std::move(at), std::move(bytes));
  fault.carryOut = false;
  return fault;
}

// replace stays false, so the normal answer goes out after the pause; a stop during the pause ends
// the connection instead.
FakeFault FakeFault::Late(std::string at, unsigned delayMs) {
  FakeFault fault;
  fault.at = std::move(at);
  fault.delayMs = delayMs;
  return fault;
}

FakeFault FakeFault::Endless(std::string at, std::string head, std::string filler,
                             unsigned forMs) {
  // The head goes out as canned bytes, then Deliver repeats the filler until fillForMs runs out,
  // then closes.
  FakeFault fault = Canned(std::move(at), std::move(head));
  fault.filler = std::move(filler);
  fault.fillForMs = forMs;
  fault.then = Then::kClose;
  return fault;
}

FakeFault FakeFault::Trickle(std::string at, std::string head, unsigned everyMs,
                             unsigned forMs) {
  // A one-byte filler with a pause before each write; with everyMs 100 and forMs 1000, about ten
  // bytes arrive before the close.
  FakeFault fault = Endless(std::move(at), std::move(head), "x", forMs);
  fault.fillPauseMs = everyMs;
  return fault;
}

bool FaultMatches(const FakeFault& fault, bool greeting, const std::string& key,
                  int connection) {
  // The connection filter comes first, so a fault for connection 2 never fires on connection 1,
  // even when `at` matches.
  if (fault.connection != 0 && fault.connection != connection) return false;
  // The greeting matches only a fault with an empty `at`, and an empty `at` never matches a
  // command.
  if (greeting || fault.at.empty()) return greeting && fault.at.empty();
  if (key == fault.at) return true;
  // The character after the prefix must be a blank: "RETR 2" matches "RETR 2 x" but not "RETR 20".
  return key.size() > fault.at.size() && key.compare(0, fault.at.size(), fault.at) == 0 &&
         key[fault.at.size()] == ' ';
}

FakeListener::FakeListener(const std::string& address, uint16_t port) {
  // The pipe is created first, so each later failure closes exactly what is already open.
  if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_listener < 0) {
    close(m_wake[0]);
    close(m_wake[1]);
    throw std::runtime_error("socket failed");
  }
  const int on = 1;
  // Lets a test bind a fixed port again while sockets from an earlier run are still in TIME_WAIT.
  setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  socklen_t length = sizeof bound;
  if (inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
      bind(m_listener, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
      listen(m_listener, 16) != 0 ||
      getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    // errno is read before the close calls can overwrite it.
    const std::string reason = std::strerror(errno);
    close(m_listener);
    close(m_wake[0]);
    close(m_wake[1]);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                             reason);
  }
  // Read back from getsockname, so port 0 yields the port the system picked.
  m_port = ntohs(bound.sin_port);
}

FakeListener::~FakeListener() {
  // The thread is joined before the descriptors close, so it never polls a closed or reused
  // descriptor.
  Stop();
  close(m_listener);
  close(m_wake[0]);
  close(m_wake[1]);
}

void FakeListener::Start(std::function<void(int client, int connection)> serve) {
  // Set before the thread starts, because Run reads it on that thread without a lock.
  m_serve = std::move(serve);
  m_thread = std::thread(&FakeListener::Run, this);
}

void FakeListener::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag is set before the wake byte is written. A thread inside poll wakes on the pipe, and
    // one between polls sees the flag.
    m_stopping = true;
  }
  const char byte = 0;
  // Nothing ever reads this byte, so every later poll on the pipe also returns at once, and so
  // does every later Stop.
  if (write(m_wake[1], &byte, 1) < 0) {
    // The pipe is only full when a wake-up is already pending.
  }
  if (m_thread.joinable()) m_thread.join();
}

int FakeListener::Connections() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connections;
}

int FakeListener::EndedConnections() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ended;
}

bool FakeListener::WaitForEnded(int connections, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate is checked under the lock before any wait, so an ending that happened before the
  // call still counts. Run notifies after each count.
  return m_changed.wait_for(lock, limit, [&] { return m_ended >= connections; });
}

bool FakeListener::Stopping() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stopping;
}

int FakeListener::Receives() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_receives;
}

void FakeListener::Run() {
  // A poll that times out only loops back to check the flag again.
  while (!Stopping()) {
    pollfd entries[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(entries, 2, kPollSliceMs) <= 0) continue;
    // The wake pipe is checked before accepting, so stopping wins over a client waiting in the
    // backlog.
    if (entries[1].revents != 0) return;
    const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    const int on = 1;
    // Small writes, such as chunks or trickled single bytes, go out at once instead of being
    // merged by Nagle's algorithm.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int connection;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Counted before serving, so Connections() already includes the connection being served.
      connection = ++m_connections;
    }
    m_changed.notify_all();
    // Serve runs on this thread, so later clients wait in the listen backlog until it returns.
    m_serve(client, connection);
    close(client);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Counted after the close, so a test woken by WaitForEnded finds the client socket already
      // closed here.
      ++m_ended;
    }
    m_changed.notify_all();
  }
}

FakeListener::Outcome FakeListener::Deliver(int client, const FakeFault* fault,
                                            const std::string& answer,
                                            const FakeChunking& chunking) {
  // The order is: the delay, then choosing and cutting the bytes, sending them, any filler and
  // tail, and last the ending.
  if (fault != nullptr && fault->delayMs > 0 && !Pause(fault->delayMs)) return Outcome::kClose;
  std::string bytes = fault != nullptr && fault->replace ? fault->bytes : answer;
  // The cut applies to canned and normal answers alike: with cutAfter 3, "+OK 2 messages\r\n" goes
  // out as "+OK".
  if (fault != nullptr && fault->cutAfter < bytes.size()) bytes.resize(fault->cutAfter);

  // A multi-line answer may go out as its first line, a pause, and the rest.
  const size_t firstEnd = bytes.find("\r\n");
  // Applies only to normal answers with something after the first CR LF; a lone "+OK\r\n" goes out
  // in one write.
  const bool apart = chunking.firstLineApart && (fault == nullptr || !fault->replace) &&
                     firstEnd != std::string::npos && firstEnd + 2 < bytes.size();
  if (apart) {
    if (!SendChunked(client, bytes.substr(0, firstEnd + 2), chunking)) return Outcome::kClose;
    // At least 10 ms even when pauseMs is 0, so the two writes reach the client separately.
    if (!Pause(std::max(chunking.pauseMs, 10u))) return Outcome::kClose;
    if (!SendChunked(client, bytes.substr(firstEnd + 2), chunking)) return Outcome::kClose;
  } else if (!SendChunked(client, bytes, chunking)) {
    return Outcome::kClose;
  }
  // Without a fault there is nothing more to send, and the conversation goes on.
  if (fault == nullptr) return Outcome::kGoOn;

  if (!fault->filler.empty() && fault->fillForMs > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault->fillForMs);
    while (std::chrono::steady_clock::now() < until) {
      // The pause comes before each write of the filler. The deadline is checked only between
      // writes, so the last write may land slightly after it.
      if (fault->fillPauseMs > 0 && !Pause(fault->fillPauseMs)) return Outcome::kClose;
      if (!SendAll(client, fault->filler.data(), fault->filler.size())) return Outcome::kClose;
    }
  }
  if (!fault->tail.empty() && !SendAll(client, fault->tail.data(), fault->tail.size())) {
    return Outcome::kClose;
  }
  switch (fault->then) {
    case FakeFault::Then::kClose: return Outcome::kClose;
    case FakeFault::Then::kReset: {
      // No lingering: the close sends a reset instead of a FIN.
      const linger abort = {1, 0};
      // This only sets the socket option; the reset goes out when the socket is closed after
      // kClose.
      setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      return Outcome::kClose;
    }
    case FakeFault::Then::kStaySilent: return Outcome::kSilent;
    case FakeFault::Then::kGoOn: break;
  }
  return Outcome::kGoOn;
}

bool FakeListener::SendChunked(int client, const std::string& bytes,
                               const FakeChunking& chunking) {
  // Size 0 means one chunk of the whole answer. Ten bytes in chunks of 4 go out as 4, 4 and 2,
  // with a pause before the second and third.
  const size_t chunk = chunking.size == 0 ? bytes.size() : chunking.size;
  // An empty answer sends nothing and returns true.
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    if (at > 0 && !Pause(chunking.pauseMs)) return false;
    if (!SendAll(client, bytes.data() + at, std::min(chunk, bytes.size() - at))) return false;
  }
  return true;
}

bool FakeListener::SendAll(int client, const char* data, size_t length) {
  while (length > 0) {
    if (Stopping()) return false;
    // The socket is non-blocking, so partial writes and EAGAIN loop here. MSG_NOSIGNAL turns a
    // client that hung up into an error instead of SIGPIPE.
    const ssize_t sent = send(client, data, length, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      length -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd entries[2] = {{client, POLLOUT, 0}, {m_wake[0], POLLIN, 0}};
    // Waits until the socket is writable or the wake pipe fires; a timeout just tries again.
    if (poll(entries, 2, kPollSliceMs) > 0 && entries[1].revents != 0) return false;
  }
  return true;
}

bool FakeListener::Pause(unsigned ms) {
  // With 0 ms it only checks the flag.
  if (ms == 0) return !Stopping();
  pollfd entry = {m_wake[0], POLLIN, 0};
  // poll works as an interruptible sleep here: 0 means the full pause passed, and anything else
  // means it was woken.
  return poll(&entry, 1, static_cast<int>(ms)) == 0 && !Stopping();
}

FakeListener::Received FakeListener::ReceiveInto(int client, std::string& pending) {
  pollfd entries[2] = {{client, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
  if (poll(entries, 2, kPollSliceMs) <= 0) return Received::kNothing;
  // The wake pipe wins even when client bytes are also waiting.
  if (entries[1].revents != 0) return Received::kEnd;
  char buffer[4096];
  // At most 4096 bytes per call, so a longer burst takes several receives.
  const ssize_t got = recv(client, buffer, sizeof buffer, 0);
  if (got == 0) return Received::kEnd;
  if (got < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Received::kNothing
                                                                      : Received::kEnd;
  }
  pending.append(buffer, static_cast<size_t>(got));
  std::lock_guard<std::mutex> lock(m_mutex);
  // One count per successful recv; this shared count is what lets pipelined lines share a receive
  // number.
  ++m_receives;
  return Received::kData;
}

void FakeListener::DrainSilently(int client, std::string& pending,
                                 const std::function<void(const std::string& line)>& log) {
  for (;;) {
    size_t end;
    // Only complete lines are logged, and a partial one stays in `pending`: from "NOOP\r\nQU",
    // "NOOP\r\n" is logged and "QU" is kept.
    while ((end = pending.find('\n')) != std::string::npos) {
      log(pending.substr(0, end + 1));
      pending.erase(0, end + 1);
    }
    // A pending line longer than kMaxLine ends the drain, so a client sending no LF cannot grow
    // the buffer without bound.
    if (Stopping() || pending.size() > kMaxLine) return;
    if (ReceiveInto(client, pending) == Received::kEnd) return;
  }
}

void FinishWithin(std::chrono::milliseconds bound, const char* what,
                  const std::function<void()>& work) {
  std::packaged_task<void()> task(work);
  std::future<void> done = task.get_future();
  // Runs on its own thread so the wait below can give up on it.
  std::thread runner(std::move(task));
  if (done.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "HUNG: %s did not end within %lld ms\n", what,
                 static_cast<long long>(bound.count()));
    std::fflush(stderr);
    // _Exit ends the process without unwinding, which is needed because the hung runner thread can
    // be neither joined nor destroyed while joinable. stderr is flushed first because _Exit does
    // not flush it.
    std::_Exit(1);
  }
  runner.join();
  // Rethrows on the caller's thread any exception that `work` threw.
  done.get();
}
