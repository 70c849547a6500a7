// The socket seam: a blocking-style IPv4 TCP client whose every wait is
// bounded. The transport reaches the network only through these functions;
// each platform implements them in a file of its own.
#ifndef MAILQUARRY_PLATFORM_SOCKET_H
#define MAILQUARRY_PLATFORM_SOCKET_H

#include <cstdint>

namespace platform {

#if defined(_WIN32)
using SocketHandle = uintptr_t;
#else
using SocketHandle = int;
#endif
constexpr SocketHandle kInvalidSocket = static_cast<SocketHandle>(-1);

// The longest any wait below goes without asking its stop check: a wait of
// up to the idle limit is made of slices of at most this length.
constexpr uint32_t kStopCheckMs = 250;

// Asked before each attempt to connect, send or receive, and after each
// slice of a wait: true ends the wait at once, and nothing more goes out.
// What it stands for is the caller's business (the procedure: the client
// cancelled, or the call's time ran out); the seam only asks. Without a
// function it never stops.
struct StopCheck {
  bool (*shouldStop)(void* context) = nullptr;
  void* context = nullptr;
  bool operator()() const { return shouldStop != nullptr && shouldStop(context); }
};

// Starts the socket library for this use; false when it cannot be started.
// It is never stopped again: other users in the process may rely on it.
bool StartSockets();

// A new IPv4 stream socket, or kInvalidSocket.
SocketHandle OpenStreamSocket();

// The port in network byte order (htons).
uint16_t PortToNetworkOrder(uint16_t port);

// Converts a dotted IPv4 address the way inet_addr does. The result is in
// network byte order; all bits set means "not an address" (the all-ones
// address reads the same and is therefore handed to the resolver).
uint32_t DottedToAddress(const char* host);

enum class ResolveResult { kFound, kNotFound, kStopped };

// Resolves a name to its first IPv4 address, in network byte order, waiting
// at most `timeoutMs`; kNotFound when the name does not resolve in that
// time. The lookup runs on a helper thread that this call stops waiting for
// when the time is up or `stop` says so; the thread owns a copy of the name
// and its share of the result, ends by itself when the resolver gives up,
// and never touches the caller's memory. Safe to call on many threads at
// once.
ResolveResult ResolveFirstAddress(const char* host, uint32_t* address, uint32_t timeoutMs,
                                  const StopCheck& stop);

enum class ConnectResult { kConnected, kRefused, kTimedOut, kFailed, kStopped };

// What SendWithin and ReceiveWithin answer when the time ran out, and when
// the stop check ended the wait.
constexpr int kTimedOut = -2;
constexpr int kStopped = -3;

// Connects to address:port (network byte order), waiting at most
// `timeoutMs`.
ConnectResult ConnectWithin(SocketHandle socket, uint32_t address, uint16_t port,
                            uint32_t timeoutMs, const StopCheck& stop);

// Sends what the system accepts of `data` in one call, waiting at most
// `timeoutMs` for room: the count accepted, -1 on an error, kTimedOut,
// kStopped (then nothing was sent).
int SendWithin(SocketHandle socket, const char* data, int length, uint32_t timeoutMs,
               const StopCheck& stop);

// Receives into `buffer`, waiting at most `timeoutMs` for data: the count
// received, 0 when the peer has closed, -1 on an error, kTimedOut when the
// time ran out, kStopped.
int ReceiveWithin(SocketHandle socket, char* buffer, int size, uint32_t timeoutMs,
                  const StopCheck& stop);

void CloseSocket(SocketHandle socket);

}  // namespace platform

#endif
