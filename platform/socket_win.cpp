// Windows Sockets, from wsock32.dll. The socket is non-blocking from its
// creation on (FIONBIO), and every wait goes through select() in slices of
// at most kStopCheckMs that add up to the caller's limit, so no call can
// hold the database server's worker thread longer than that limit, nor
// longer than a slice once the stop check says so.
#include "platform/socket.h"

#include <cstring>
#include <new>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// winerror.h has these as macros; our Winsock declarations name them.
#undef WSAEWOULDBLOCK
#undef WSAEINPROGRESS
#undef WSAECONNREFUSED

#include "platform/clock.h"
#include "platform/sliced_wait.h"
#include "platform/wsock32.h"

namespace platform {
namespace {

namespace ws = wsock;

// Winsock 2.0: major version in the low byte.
constexpr uint16_t kWinsockVersion = 0x0002;

ws::timeval TimeValOf(uint32_t ms) {
  ws::timeval limit{};
  limit.tv_sec = static_cast<long>(ms / 1000);
  limit.tv_usec = static_cast<long>((ms % 1000) * 1000);
  return limit;
}

ws::fd_set SetOf(SocketHandle socket) {
  ws::fd_set set{};
  set.fd_count = 1;
  set.fd_array[0] = socket;
  return set;
}

// Waits at most `timeoutMs`, in slices, until the socket can be read (or
// written, when `forWriting`). A connection attempt that fails is reported
// in the exception set, which counts as ready: the caller then learns the
// failure from the socket itself.
WaitEnd WaitFor(SocketHandle socket, bool forWriting, uint32_t timeoutMs, const StopCheck& stop) {
  return WaitInSlices(timeoutMs, stop, [&](uint32_t sliceMs) {
    ws::fd_set ready = SetOf(socket);
    ws::fd_set failed = SetOf(socket);
    const ws::timeval limit = TimeValOf(sliceMs);
    const int count = ws::select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr,
                                 forWriting ? &failed : nullptr, &limit);
    return count > 0 ? 1 : count;
  });
}

bool WouldBlock() { return ws::WSAGetLastError() == ws::WSAEWOULDBLOCK; }

}  // namespace

bool StartSockets() {
  // Each connection starts Winsock once more and never stops it: the
  // database server's own use of Winsock must not be undone by ours.
  ws::WSADATA data;
  return ws::WSAStartup(kWinsockVersion, &data) == 0;
}

SocketHandle OpenStreamSocket() {
  const ws::SOCKET handle = ws::socket(ws::AF_INET, ws::SOCK_STREAM, ws::IPPROTO_TCP);
  if (handle == ws::INVALID_SOCKET) return kInvalidSocket;
  unsigned long nonBlocking = 1;
  if (ws::ioctlsocket(handle, ws::FIONBIO, &nonBlocking) != 0) {
    ws::closesocket(handle);
    return kInvalidSocket;
  }
  return handle;
}

uint16_t PortToNetworkOrder(uint16_t port) { return ws::htons(port); }

uint32_t DottedToAddress(const char* host) {
  return static_cast<uint32_t>(ws::inet_addr(host));
}

namespace {

// What the caller and the helper thread of one lookup share; the last of the
// two to let go of it frees it.
struct Lookup {
  volatile LONG references = 2;
  HANDLE finished = nullptr;  // set once the thread has its answer
  HMODULE module = nullptr;   // our library, held while the thread runs
  bool found = false;
  uint32_t address = 0;
  char* host = nullptr;
};

void Release(Lookup* lookup) {
  if (InterlockedDecrement(&lookup->references) != 0) return;
  CloseHandle(lookup->finished);
  delete[] lookup->host;
  delete lookup;
}

DWORD WINAPI RunLookup(LPVOID parameter) {
  Lookup* lookup = static_cast<Lookup*>(parameter);
  // Winsock keeps the record gethostbyname returns per thread; the first
  // address is copied out at once.
  const ws::hostent* found = ws::gethostbyname(lookup->host);
  if (found != nullptr && found->h_addr_list != nullptr && found->h_addr_list[0] != nullptr) {
    std::memcpy(&lookup->address, found->h_addr_list[0], sizeof lookup->address);
    lookup->found = true;
  }
  SetEvent(lookup->finished);
  const HMODULE module = lookup->module;
  Release(lookup);
  // The library may have been unloaded by its host meanwhile, but for the
  // reference this thread holds: let it go only as the thread ends.
  FreeLibraryAndExitThread(module, 0);
  return 0;
}

}  // namespace

ResolveResult ResolveFirstAddress(const char* host, uint32_t* address, uint32_t timeoutMs,
                                  const StopCheck& stop) {
  // gethostbyname takes no time limit, so it runs on a helper thread that
  // this call stops waiting for when the time is up or the call must stop.
  Lookup* lookup = new (std::nothrow) Lookup;
  if (lookup == nullptr) return ResolveResult::kNotFound;
  const size_t length = std::strlen(host);
  lookup->host = new (std::nothrow) char[length + 1];
  lookup->finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (lookup->host == nullptr || lookup->finished == nullptr ||
      !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCSTR>(&RunLookup), &lookup->module)) {
    if (lookup->finished != nullptr) CloseHandle(lookup->finished);
    delete[] lookup->host;
    delete lookup;
    return ResolveResult::kNotFound;
  }
  std::memcpy(lookup->host, host, length + 1);
  const HANDLE thread = CreateThread(nullptr, 0, RunLookup, lookup, 0, nullptr);
  if (thread == nullptr) {
    FreeLibrary(lookup->module);
    lookup->references = 1;
    Release(lookup);
    return ResolveResult::kNotFound;
  }
  CloseHandle(thread);
  const WaitEnd end = WaitInSlices(timeoutMs, stop, [&](uint32_t sliceMs) {
    return WaitForSingleObject(lookup->finished, sliceMs) == WAIT_OBJECT_0 ? 1 : 0;
  });
  ResolveResult result = ResolveResult::kNotFound;
  if (end == WaitEnd::kStopped) {
    result = ResolveResult::kStopped;
  } else if (end == WaitEnd::kReady && lookup->found) {
    *address = lookup->address;
    result = ResolveResult::kFound;
  }
  Release(lookup);
  return result;
}

ConnectResult ConnectWithin(SocketHandle socket, uint32_t address, uint16_t port,
                            uint32_t timeoutMs, const StopCheck& stop) {
  if (stop()) return ConnectResult::kStopped;
  ws::sockaddr_in target{};
  target.sin_family = ws::AF_INET;
  target.sin_port = port;
  target.sin_addr.s_addr = address;
  ws::sockaddr name{};
  static_assert(sizeof name == sizeof target, "a sockaddr_in is 16 bytes");
  std::memcpy(&name, &target, sizeof name);
  if (ws::connect(socket, &name, static_cast<int>(sizeof name)) == 0) {
    return ConnectResult::kConnected;
  }
  const int error = ws::WSAGetLastError();
  if (error == ws::WSAECONNREFUSED) return ConnectResult::kRefused;
  if (error != ws::WSAEWOULDBLOCK && error != ws::WSAEINPROGRESS) return ConnectResult::kFailed;
  const WaitEnd end = WaitFor(socket, true, timeoutMs, stop);
  if (end != WaitEnd::kReady) return UnreadyConnect(end);
  int result = 0;
  int length = static_cast<int>(sizeof result);
  if (ws::getsockopt(socket, ws::SOL_SOCKET, ws::SO_ERROR, reinterpret_cast<char*>(&result),
                     &length) != 0) {
    return ConnectResult::kFailed;
  }
  if (result == ws::WSAECONNREFUSED) return ConnectResult::kRefused;
  return result == 0 ? ConnectResult::kConnected : ConnectResult::kFailed;
}

int SendWithin(SocketHandle socket, const char* data, int length, uint32_t timeoutMs,
               const StopCheck& stop) {
  const uint32_t start = TickCountMs();
  for (;;) {
    if (stop()) return kStopped;
    const int sent = ws::send(socket, data, length, 0);
    if (sent != ws::SOCKET_ERROR) return sent;
    if (!WouldBlock()) return -1;
    const uint32_t elapsed = TickCountMs() - start;
    if (elapsed >= timeoutMs) return kTimedOut;
    const WaitEnd end = WaitFor(socket, true, timeoutMs - elapsed, stop);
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
    const int received = ws::recv(socket, buffer, size, 0);
    if (received != ws::SOCKET_ERROR) return received;
    if (!WouldBlock()) return -1;
    const uint32_t elapsed = TickCountMs() - start;
    if (elapsed >= timeoutMs) return kTimedOut;
    const WaitEnd end = WaitFor(socket, false, timeoutMs - elapsed, stop);
    if (end != WaitEnd::kReady) return UnreadyResult(end);
  }
}

void CloseSocket(SocketHandle socket) { ws::closesocket(socket); }

}  // namespace platform
