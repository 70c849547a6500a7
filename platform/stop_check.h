// How a caller stops a wait of the platform's seams (sockets, TLS, the
// resolver) from outside: the check each wait asks, and how often.
#ifndef MAILQUARRY_PLATFORM_STOP_CHECK_H
#define MAILQUARRY_PLATFORM_STOP_CHECK_H

#include <cstdint>

namespace platform {

// The longest any wait of the seams goes without asking its stop check: a
// wait of up to the idle limit is made of slices of at most this length.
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

}  // namespace platform

#endif
