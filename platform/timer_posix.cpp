/*
 * Runs the timer as a std::thread that waits on a condition variable, with the delay as its
 * timeout. The destructor sets cancel under the mutex and then notifies. The wait's predicate
 * therefore sees cancel whether or not the thread is waiting yet, and the thread returns without
 * firing. The destructor joins the thread before freeing State.
 */
#include "platform/timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace platform {

struct Timer::State {
  std::mutex mutex;
  std::condition_variable cancelled;
  bool cancel = false;
  std::thread thread;
};

Timer::Timer(uint32_t delayMs, void (*fire)(void*), void* context) : m_state(new State) {
  State* state = m_state;
  try {
    state->thread = std::thread([state, delayMs, fire, context] {
      std::unique_lock<std::mutex> lock(state->mutex);
      if (state->cancelled.wait_for(lock, std::chrono::milliseconds(delayMs),
                                    [state] { return state->cancel; })) {
        return;
      }
      // fire runs without the lock held; the destructor still waits for it through join.
      lock.unlock();
      fire(context);
    });
  } catch (const std::system_error& failure) {
    // A throwing constructor runs no destructor, so State is freed here.
    delete m_state;
    throw std::runtime_error(std::string("no timer thread: ") + failure.what());
  }
}

Timer::~Timer() {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->cancel = true;
  }
  m_state->cancelled.notify_all();
  m_state->thread.join();
  delete m_state;
}

}  // namespace platform
