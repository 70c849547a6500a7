#include "procedure/walk.h"

#include "pop3/answers.h"
#include "pop3/uid_listing.h"
#include "procedure/decoding.h"

using Request = CPop3Session::Request;

CWalk::CWalk(SRV_PROC* srvproc, CPop3Session& session, CText& buffer, const WalkPlan& plan,
             CCallLimits& limits)
    : m_srvproc(srvproc),
      m_session(session),
      m_buffer(buffer),
      m_plan(plan),
      m_limits(limits),
      m_drains(plan.window > 1 || plan.deleteAfterDelivery),
      m_next(plan.first),
      m_uidNext(plan.uids != Uids::kNone),
      m_bound(plan.bound) {}

CWalk::~CWalk() = default;

CDecoding& CWalk::Decoding() {
  if (m_decoding == nullptr) m_decoding = std::make_unique<CDecoding>();
  return *m_decoding;
}

void CWalk::Run() {
  if (m_plan.uids == Uids::kListing) ReadListing();
  AskAhead();
  Request request = Request::kGreeting;
  int32_t message = 0;
  // The answers come in the order of the requests: each is a message's
  // fetch, its unique id, or the DELE of a message delivered (DEL's own
  // DELEs are its fetches).
  // A client that cancelled wants nothing more: what is still due is left
  // unread, and the conversation is broken off.
  while (!m_session.Broken() && (m_taking || m_drains) && !m_limits.Attention() &&
         m_session.OldestDue(request, message)) {
    const bool fetch = request == m_plan.fetch;
    if (!fetch && request == Request::kDele) {
      TakeDeletion(message);
    } else if (!m_taking) {
      // An answer to a request beyond the end of the walk.
      if (fetch) --m_fetchesDue;
      m_session.SkipAnswer();
    } else if (fetch) {
      TakeFetch(message);
    } else {
      TakeUid();
    }
    AskAhead();
  }
}

bool CWalk::InTime() {
  if (!m_limits.Attention() && !m_limits.TimeUp()) return true;
  if (!m_limits.Attention()) m_report.timeUp = true;
  Stop();
  return false;
}

bool CWalk::MayAsk() {
  if (!m_asking || !InTime()) return false;
  // Without pipelining, the next request goes out once every answer before
  // it was read.
  if (m_plan.window == 1) return m_session.Due() == 0;
  return m_fetchesDue < m_plan.window && m_next <= m_bound;
}

bool CWalk::MayDeliver() { return m_taking && InTime(); }

void CWalk::ReadListing() {
  m_listing = std::make_unique<CUidListing>();
  // A walk that pipelines knows how many messages there are.
  if (m_plan.bound > 1) m_listing->Reserve(static_cast<size_t>(m_plan.bound - 1));
  if (!InTime() || !m_session.Queue(Request::kUidlAll)) {
    Stop();
    return;
  }
  // The listing is read in small parts: its lines are kept, not its parts,
  // and small buffers are all it needs on the way.
  constexpr size_t kListingPart = 1024;
  if (!m_session.ReadParts(kListingPart)) {
    m_listingRefused = !m_session.Broken();
    return;
  }
  bool last = false;
  while (!last) {
    // A conversation that broke down ends the walk before it began.
    if (!m_session.NextPart(m_buffer, last)) return;
    m_listing->Take(m_buffer, last);
    m_buffer.Clear();
  }
}

bool CWalk::AsksUid(int32_t message) const {
  if (m_plan.uids != Uids::kListing) return m_plan.uids == Uids::kEach;
  return !m_listingRefused && !m_listing->Has(message);
}

void CWalk::AskAhead() {
  while (MayAsk()) {
    const bool uid = m_uidNext;
    if (uid && !AsksUid(m_next)) {
      m_uidNext = false;
      continue;
    }
    if (!m_session.Queue(uid ? Request::kUidl : m_plan.fetch, m_next)) {
      m_asking = false;
      return;
    }
    if (uid) {
      m_uidNext = false;
      continue;
    }
    ++m_fetchesDue;
    m_uidNext = m_plan.uids != Uids::kNone;
    if (m_next == m_plan.last) {
      m_asking = false;
    } else {
      ++m_next;
    }
  }
}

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

void CWalk::TakeFetch(int32_t message) {
  --m_fetchesDue;
  m_cut = false;
  // The listing's id where it gave one; otherwise the answer to UIDL n,
  // read just before, stands (no id at all once the listing was refused).
  if (m_plan.uids == Uids::kListing) {
    if (m_listingRefused) {
      m_hasUid = false;
      m_uid.Clear();
    } else if (m_listing->Find(message, m_uid)) {
      m_hasUid = true;
    }
  }
  switch (m_plan.deliver(*this, message)) {
    case Delivery::kDelivered:
      ++m_report.messages;
      if (m_plan.deleteAfterDelivery) QueueDeletion(message);
      // A server that gives messages beyond STAT's count gets the walk one
      // message at a time from there.
      if (message >= m_bound) m_bound = static_cast<int64_t>(message) + 1;
      break;
    case Delivery::kRowNotTaken:
      // The client has gone: nothing more is asked for, and the message is
      // not deleted.
      if (m_drains) m_session.SkipParts();
      Stop();
      break;
    case Delivery::kRefused:
      Stop();
      break;
    case Delivery::kBrokenOff:
      break;
  }
}

void CWalk::TakeUid() {
  CText status;
  m_hasUid = m_session.ReadStatus(status) && UidOfAnswer(status, m_uid);
  if (!m_hasUid) m_uid.Clear();
  // A guarded deletion goes no further unless the message is the one meant
  // (a conversation that broke down has its own note).
  if (m_plan.guard != nullptr && !m_session.Broken() &&
      !(m_hasUid && m_uid.Equals(m_plan.guard->Data()))) {
    m_report.guardFailed = true;
    m_report.guardUid = m_uid;
    if (!m_hasUid) m_report.guardAnswer = status;
    Stop();
  }
}

void CWalk::QueueDeletion(int32_t message) {
  m_report.deletions.sent = true;
  if (!m_session.Queue(Request::kDele, message)) {
    Stop();
    return;
  }
  if (m_cut) m_cutDeletions.push_back(message);
}

void CWalk::TakeDeletion(int32_t message) {
  CText status;
  const bool positive = m_session.ReadStatus(status);
  const bool cut = !m_cutDeletions.empty() && m_cutDeletions.front() == message;
  if (cut) m_cutDeletions.pop_front();
  m_report.deletions.Count(positive, m_session.Broken(), cut);
}

void CWalk::Stop() { m_taking = m_asking = false; }
