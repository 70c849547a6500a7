// One wait of the socket and TLS seams, cut into slices of at most
// kStopCheckMs that add up to its limit, with the stop check asked before
// each slice. Shared by the platform files; nothing outside platform/ needs
// it.
#ifndef MAILQUARRY_PLATFORM_SLICED_WAIT_H
#define MAILQUARRY_PLATFORM_SLICED_WAIT_H

#include <cstdint>

#include "platform/clock.h"
#include "platform/socket.h"

namespace platform {

enum class WaitEnd { kReady, kTimedOut, kStopped };

// Calls `slice(ms)` until it answers above 0 (what was waited for is
// there), `timeoutMs` has passed, `stop` says so, or it answers below 0 (the
// wait failed, which ends it as a time-out does). When the time is up, a
// last slice of 0 ms looks once more.
template <typename Slice>
WaitEnd WaitInSlices(uint32_t timeoutMs, const StopCheck& stop, Slice slice) {
  const uint32_t start = TickCountMs();
  for (;;) {
    if (stop()) return WaitEnd::kStopped;
    const uint32_t elapsed = TickCountMs() - start;
    if (elapsed > timeoutMs) return WaitEnd::kTimedOut;
    const uint32_t left = timeoutMs - elapsed;
    const int outcome = slice(left < kStopCheckMs ? left : kStopCheckMs);
    if (outcome > 0) return WaitEnd::kReady;
    if (outcome < 0 || left == 0) return WaitEnd::kTimedOut;
  }
}

// What a wait that did not end ready means for a send or a receive, and
// for a connection attempt.
inline int UnreadyResult(WaitEnd end) {
  return end == WaitEnd::kStopped ? kStopped : kTimedOut;
}
inline ConnectResult UnreadyConnect(WaitEnd end) {
  return end == WaitEnd::kStopped ? ConnectResult::kStopped : ConnectResult::kTimedOut;
}

}  // namespace platform

#endif
