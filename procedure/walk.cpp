/*
 * Run drives each message through the command's delivery and hands the result to the conversation.
 * Begin gets the static MayAsk and Cancelled, with this walk as context, so the conversation asks
 * the walk before each request. Run, InTime, Deliver and NoteCut share m_taking, m_cut and the
 * report.
 */
#include "procedure/walk.h"

#include "procedure/decoding.h"

CWalk::CWalk(SRV_PROC* srvproc, CConversation& conversation, CText& buffer, const WalkPlan& plan,
             CCallLimits& limits)
    : m_srvproc(srvproc),
      m_conversation(conversation),
      m_buffer(buffer),
      m_plan(plan),
      m_limits(limits) {}

CWalk::~CWalk() = default;

CDecoding& CWalk::Decoding() {
  // Made on first use only, so DecodingUsed stays null unless a delivery decoded something.
  if (m_decoding == nullptr) m_decoding = std::make_unique<CDecoding>();
  return *m_decoding;
}

void CWalk::Run() {
  WalkLimits limits;
  limits.mayAsk = &CWalk::MayAsk;
  limits.cancelled = &CWalk::Cancelled;
  limits.context = this;
  m_conversation.Begin(m_plan.request, limits);
  // A client that cancelled wants nothing more: what is still due is left
  // unread, and the conversation is broken off.
  while (!m_limits.Attention() && m_conversation.Next(m_message)) {
    // Reset for each message, so Taken hears only whether this message's row was cut.
    m_cut = false;
    const Delivery delivery = m_plan.deliver(*this, m_message);
    if (delivery == Delivery::kDelivered) ++m_report.messages;
    // Once a row is refused, MayDeliver turns false and later rows are not sent.
    if (delivery == Delivery::kRowNotTaken) m_taking = false;
    m_conversation.Taken(delivery, m_cut);
  }
}

bool CWalk::InTime() {
  if (!m_limits.Attention() && !m_limits.TimeUp()) return true;
  // A cancel is not counted as time running out, but either one stops rows.
  if (!m_limits.Attention()) m_report.timeUp = true;
  m_taking = false;
  return false;
}

bool CWalk::MayAsk(void* walk) { return static_cast<CWalk*>(walk)->InTime(); }

bool CWalk::Cancelled(void* walk) { return static_cast<CWalk*>(walk)->m_limits.Attention(); }

bool CWalk::MayDeliver() { return m_taking && InTime(); }

bool CWalk::Deliver(const RowValue* values) {
  if (!MayDeliver() || !SendRow(m_srvproc, *m_plan.columns, values)) return false;
  // The done count stays below the largest int, as it always has.
  if (m_report.rows < INT32_MAX - 1) ++m_report.rows;
  return true;
}

void CWalk::NoteCut() {
  m_cut = true;
  ++m_report.cut;
}

void CWalk::NoteWithoutUid() { ++m_report.withoutUid; }
