/*
 * Runs the timer as a Windows thread that waits on a manual-reset event, with the delay as its
 * timeout. RunTimer calls fire only when that wait times out. The destructor sets the event and
 * waits for the thread to end. Only then does it close both handles and free State, which the
 * thread reads. The constructor releases what it made when the event or the thread cannot be
 * created.
 */
#include "platform/timer.h"

#include <stdexcept>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace platform {

struct Timer::State {
  HANDLE cancel = nullptr;  // set when the timer is destroyed
  HANDLE thread = nullptr;
  uint32_t delayMs = 0;
  void (*fire)(void*) = nullptr;
  void* context = nullptr;
};

namespace {

DWORD WINAPI RunTimer(LPVOID parameter) {
  auto* state = static_cast<Timer::State*>(parameter);
  // Setting the event before the delay ends the wait early, and fire is skipped.
  if (WaitForSingleObject(state->cancel, state->delayMs) == WAIT_TIMEOUT) {
    state->fire(state->context);
  }
  return 0;
}

}  // namespace

Timer::Timer(uint32_t delayMs, void (*fire)(void*), void* context) : m_state(new State) {
  m_state->delayMs = delayMs;
  m_state->fire = fire;
  m_state->context = context;
  m_state->cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (m_state->cancel != nullptr) {
    m_state->thread = CreateThread(nullptr, 0, RunTimer, m_state, 0, nullptr);
  }
  // The thread is also still null when the event failed, since the thread is created only after
  // the event exists.
  if (m_state->thread == nullptr) {
    if (m_state->cancel != nullptr) CloseHandle(m_state->cancel);
    delete m_state;
    throw std::runtime_error("no timer thread");
  }
}

Timer::~Timer() {
  SetEvent(m_state->cancel);
  WaitForSingleObject(m_state->thread, INFINITE);
  CloseHandle(m_state->thread);
  CloseHandle(m_state->cancel);
  delete m_state;
}

}  // namespace platform
