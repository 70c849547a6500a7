#include "procedure/call_limits.h"

#include "platform/clock.h"
#include "platform/library.h"

// The start time is taken here, and Arm adds the attention function and the budget. Check hands
// out a StopCheck whose static ShouldStop gets this object back through its context pointer.
CCallLimits::CCallLimits() : m_startedAt(platform::TickCountMs()) {}

void CCallLimits::Arm(SRV_PROC* srvproc, uint32_t budgetSeconds) {
  m_srvproc = srvproc;
  // Looked up at each call, so that a host without it runs every call to
  // its end, and nothing outlives the call.
  m_gotAttention = reinterpret_cast<SrvGotAttentionFn>(
      platform::FindHostExport(MQ_SRV_GOT_ATTENTION_NAME));
  m_budgetMs = budgetSeconds * 1000;
}

platform::StopCheck CCallLimits::Check() {
  platform::StopCheck check;
  check.shouldStop = &CCallLimits::ShouldStop;
  check.context = this;
  return check;
}

bool CCallLimits::Attention() {
  // Once true, the flag is kept and the host is not asked again.
  if (!m_attention && m_gotAttention != nullptr) m_attention = m_gotAttention(m_srvproc) != 0;
  return m_attention;
}

bool CCallLimits::TimeUp() const { return m_budgetMs != 0 && ElapsedMs() >= m_budgetMs; }

// Unsigned subtraction gives the right elapsed time even when the tick count wraps between the
// start and now.
uint32_t CCallLimits::ElapsedMs() const { return platform::TickCountMs() - m_startedAt; }

bool CCallLimits::ShouldStop(void* limits) {
  CCallLimits& self = *static_cast<CCallLimits*>(limits);
  if (self.Attention()) return true;
  if (self.m_budgetMs == 0) return false;
  // After sign-in the deadline moves on by kEndingMs: a 30 s budget breaks waits off at 35,000 ms.
  const uint32_t end = self.m_signedIn ? self.m_budgetMs + kEndingMs : self.m_budgetMs;
  return self.ElapsedMs() >= end;
}
