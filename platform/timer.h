// A call made from a thread of its own after a delay, the way the database
// server sets a request's attention flag while the procedure runs. For the
// stand-in host; the procedure itself starts no thread but the resolver's.
// One implementation per platform.
#ifndef MAILQUARRY_PLATFORM_TIMER_H
#define MAILQUARRY_PLATFORM_TIMER_H

#include <cstdint>

namespace platform {

class Timer {
 public:
  // Calls `fire(context)` on a thread of its own once `delayMs` have
  // passed, unless the timer is destroyed first. Throws std::runtime_error
  // when no thread can be started.
  Timer(uint32_t delayMs, void (*fire)(void* context), void* context);
  // Cancels the call if it has not been made, and waits for the thread.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // What the timer's thread shares with it; each platform's own.
  struct State;

 private:
  State* m_state;
};

}  // namespace platform

#endif
