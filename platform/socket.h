// The socket seam: a blocking-style IPv4 TCP client whose every wait is
// bounded. The transport reaches the network only through these functions;
// each platform implements them in a file of its own.
#ifndef MAILQUARRY_PLATFORM_SOCKET_H
#define MAILQUARRY_PLATFORM_SOCKET_H

#include <cstdint>

#include "platform/stop_check.h"

namespace platform {

#if defined(_WIN32)
using SocketHandle = uintptr_t;
#else
using SocketHandle = int;
#endif
constexpr SocketHandle kInvalidSocket = static_cast<SocketHandle>(-1);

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
