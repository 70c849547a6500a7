// POSIX sockets. The socket is non-blocking from its creation on, and every
// wait goes through poll() in slices of at most kStopCheckMs that add up to
// the caller's limit, so no call can hold the calling thread longer than
// that limit, nor longer than a slice once the stop check says so.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/sliced_wait.h"

namespace platform {
namespace {

// Waits for `events` on the socket for at most `timeoutMs`, in slices,
// resuming after signals with the time that is left.
WaitEnd WaitFor(SocketHandle socket, short events, uint32_t timeoutMs, const StopCheck& stop) {
  return WaitInSlices(timeoutMs, stop, [&](uint32_t sliceMs) {
    pollfd entry{};
    entry.fd = socket;
    entry.events = events;
    const int ready = poll(&entry, 1, static_cast<int>(sliceMs));
    if (ready < 0 && errno == EINTR) return 0;
    return ready;
  });
}

}  // namespace

bool StartSockets() { return true; }

SocketHandle OpenStreamSocket() {
  const int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  return handle < 0 ? kInvalidSocket : handle;
}

uint16_t PortToNetworkOrder(uint16_t port) { return htons(port); }

uint32_t DottedToAddress(const char* host) { return inet_addr(host); }

namespace {

bool ResolveNow(const char* host, uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool ok = false;
  if (found->ai_family == AF_INET && found->ai_addr != nullptr) {
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ok = true;
  }
  freeaddrinfo(found);
  return ok;
}

// What the caller and the helper thread of one lookup share; the last of the
// two to let go of it frees it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool found = false;
  uint32_t address = 0;
  std::string host;
};

}  // namespace

ResolveResult ResolveFirstAddress(const char* host, uint32_t* address, uint32_t timeoutMs,
                                  const StopCheck& stop) {
  // getaddrinfo takes no time limit; the resolver's own time-outs and
  // retries can add up to far more than ours. The library is linked so that
  // it is never unloaded, since the thread may outlive the call.
  std::shared_ptr<Lookup> lookup;
  try {
    lookup = std::make_shared<Lookup>();
    lookup->host = host;
    std::thread([lookup] {
      uint32_t found = 0;
      const bool ok = ResolveNow(lookup->host.c_str(), &found);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->done = true;
      lookup->found = ok;
      lookup->address = found;
      lookup->finished.notify_all();
    }).detach();
  } catch (...) {
    return ResolveResult::kNotFound;  // no memory or no thread
  }
  bool found = false;
  const WaitEnd end = WaitInSlices(timeoutMs, stop, [&](uint32_t sliceMs) {
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->finished.wait_for(lock, std::chrono::milliseconds(sliceMs),
                                   [&] { return lookup->done; })) {
      return 0;
    }
    found = lookup->found;
    if (found) *address = lookup->address;
    return 1;
  });
  if (end == WaitEnd::kStopped) return ResolveResult::kStopped;
  return end == WaitEnd::kReady && found ? ResolveResult::kFound : ResolveResult::kNotFound;
}

ConnectResult ConnectWithin(SocketHandle socket, uint32_t address, uint16_t port,
                            uint32_t timeoutMs, const StopCheck& stop) {
  if (stop()) return ConnectResult::kStopped;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = port;
  target.sin_addr.s_addr = address;
  if (connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    return ConnectResult::kConnected;
  }
  if (errno == ECONNREFUSED) return ConnectResult::kRefused;
  if (errno != EINPROGRESS && errno != EINTR) return ConnectResult::kFailed;
  const WaitEnd end = WaitFor(socket, POLLOUT, timeoutMs, stop);
  if (end != WaitEnd::kReady) return UnreadyConnect(end);
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return ConnectResult::kFailed;
  if (error == ECONNREFUSED) return ConnectResult::kRefused;
  return error == 0 ? ConnectResult::kConnected : ConnectResult::kFailed;
}

int SendWithin(SocketHandle socket, const char* data, int length, uint32_t timeoutMs,
               const StopCheck& stop) {
  const uint32_t start = TickCountMs();
  for (;;) {
    if (stop()) return kStopped;
    // MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE in the host.
    const ssize_t sent = send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const uint32_t elapsed = TickCountMs() - start;
    if (elapsed >= timeoutMs) return kTimedOut;
    const WaitEnd end = WaitFor(socket, POLLOUT, timeoutMs - elapsed, stop);
    if (end != WaitEnd::kReady) return UnreadyResult(end);
  }
}

int ReceiveWithin(SocketHandle socket, char* buffer, int size, uint32_t timeoutMs,
                  const StopCheck& stop) {
  const uint32_t start = TickCountMs();
  for (;;) {
    // Asked before data that is already there is taken too, so that a
    // server that never pauses cannot keep the call from stopping.
    if (stop()) return kStopped;
    const ssize_t received = recv(socket, buffer, static_cast<size_t>(size), 0);
    if (received >= 0) return static_cast<int>(received);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const uint32_t elapsed = TickCountMs() - start;
    if (elapsed >= timeoutMs) return kTimedOut;
    const WaitEnd end = WaitFor(socket, POLLIN, timeoutMs - elapsed, stop);
    if (end != WaitEnd::kReady) return UnreadyResult(end);
  }
}

void CloseSocket(SocketHandle socket) { close(socket); }

}  // namespace platform
