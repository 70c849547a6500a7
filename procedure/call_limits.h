// What may stop a call before its walk is done: the client's attention and
// the call's time budget.
//
// The attention flag is the host's: SQL Server sets it when the client
// cancels the batch (a query time-out or a job step's time-out sends the
// same cancel) or the session is killed, and srv_got_attention answers TRUE
// from then on. It is looked up by name at each call, as srv_paraminfo is;
// without it nothing is ever stopped by the client, as before. It is asked
// before each request and each row, and in every wait at least every
// platform::kStopCheckMs; once it said TRUE it is not asked again.
//
// The budget is parameter 1's timeout=S, counted from the start of the call.
// When it has run out, no new request and no new row go out; the walk ends
// as at a refused request, and that ending may take kEndingMs more, after
// which the conversation is broken off without QUIT. A sign-in that has not
// finished when the budget runs out is broken off at once.
#ifndef MAILQUARRY_PROCEDURE_CALL_LIMITS_H
#define MAILQUARRY_PROCEDURE_CALL_LIMITS_H

#include <cstdint>

#include "platform/ods.h"
#include "platform/stop_check.h"

class CCallLimits {
 public:
  // How long the ending of a walk that the budget stopped may take: the
  // answers already requested, QUIT and its answer.
  static constexpr uint32_t kEndingMs = 5000;

  // The call starts now; nothing stops it until Arm.
  CCallLimits();
  CCallLimits(const CCallLimits&) = delete;
  CCallLimits& operator=(const CCallLimits&) = delete;

  // Takes the host's srv_got_attention, if it has one, and a budget of
  // `budgetSeconds` (0: none).
  void Arm(SRV_PROC* srvproc, uint32_t budgetSeconds);
  // The sign-in is done: from now on the waits are broken off only
  // kEndingMs after the budget ran out.
  void SignedIn() { m_signedIn = true; }

  // The check for every wait of the call's session: true once the client
  // cancelled, or once the budget (during the sign-in) or its ending
  // (afterwards) ran out.
  platform::StopCheck Check();

  // Whether the client cancelled.
  bool Attention();
  // Whether the budget has run out.
  bool TimeUp() const;
  uint32_t BudgetSeconds() const { return m_budgetMs / 1000; }

 private:
  static bool ShouldStop(void* limits);
  uint32_t ElapsedMs() const;

  SRV_PROC* m_srvproc = nullptr;
  SrvGotAttentionFn m_gotAttention = nullptr;
  bool m_attention = false;
  uint32_t m_startedAt;
  uint32_t m_budgetMs = 0;  // 0: none
  bool m_signedIn = false;
};

#endif
