#include "pop3/pop3_conversation.h"

#include "pop3/answers.h"
#include "pop3/uid_listing.h"

CPop3Conversation::CPop3Conversation(size_t bodyLimit, uint32_t idleLimitMs,
                                     const platform::StopCheck& stop)
    : m_session(bodyLimit, idleLimitMs, stop), m_bodyLimit(bodyLimit) {}

CPop3Conversation::~CPop3Conversation() = default;

bool CPop3Conversation::Login(const Endpoint& server, const CText& user, const CText& secret,
                              bool /*changes*/) {
  return m_session.Login(server, user, secret);
}

bool CPop3Conversation::AskPipelining(int32_t& messages) {
  const bool pipelines = m_session.Queue(Request::kCapa) && m_session.ReadBody(m_buffer) &&
                         ListsPipelining(m_buffer);
  m_buffer.Clear();
  if (!pipelines) return false;
  const bool counted = m_session.Queue(Request::kStat) && m_session.ReadStatus(m_buffer) &&
                       StatCount(m_buffer, messages);
  m_buffer.Clear();
  return counted;
}

void CPop3Conversation::Begin(const WalkRequest& request, const WalkLimits& limits) {
  m_request = request;
  m_limits = limits;
  switch (request.fetch) {
    case Fetch::kMessage: m_fetch = Request::kRetr; break;
    case Fetch::kHeader: m_fetch = Request::kTop; break;
    case Fetch::kSize: m_fetch = Request::kList; break;
    case Fetch::kUid: m_fetch = Request::kUidl; break;
    case Fetch::kDeletion: m_fetch = Request::kDele; break;
  }
  // One message has no listing to read; a guarded deletion asks UIDL n.
  if (request.message != 0 && m_request.uids == UidSource::kListing) {
    m_request.uids = UidSource::kEach;
  }
  if (request.guard != nullptr) m_request.uids = UidSource::kEach;
  if (request.message != 0) {
    m_first = m_last = request.message;
  } else if (request.fetch == Fetch::kUid) {
    // One request for all messages, which takes no number.
    m_first = m_last = 0;
    m_fetch = Request::kUidlAll;
  } else if (m_limits.MayAsk()) {
    int32_t messages = 0;
    if (request.pipelines && AskPipelining(messages)) {
      m_window = kWindow;
      m_bound = static_cast<int64_t>(messages) + 1;
    }
  } else {
    Stop();
  }
  m_drains = m_window > 1 || request.deleteAfterDelivery;
  m_next = m_first;
  m_uidNext = m_request.uids != UidSource::kNone;
  if (m_request.uids == UidSource::kListing) ReadListing();
  AskAhead();
}

void CPop3Conversation::ReadListing() {
  m_listing = std::make_unique<CUidListing>();
  // A walk that pipelines knows how many messages there are.
  if (m_bound > 1) m_listing->Reserve(static_cast<size_t>(m_bound - 1));
  if (!m_limits.MayAsk() || !m_session.Queue(Request::kUidlAll)) {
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

bool CPop3Conversation::MayAsk() {
  if (!m_asking) return false;
  if (!m_limits.MayAsk()) {
    Stop();
    return false;
  }
  // Without pipelining, the next request goes out once every answer before
  // it was read.
  if (m_window == 1) return m_session.Due() == 0;
  return m_fetchesDue < m_window && m_next <= m_bound;
}

bool CPop3Conversation::AsksUid(int32_t message) const {
  if (m_request.uids != UidSource::kListing) return m_request.uids == UidSource::kEach;
  return !m_listingRefused && !m_listing->Has(message);
}

void CPop3Conversation::AskAhead() {
  while (MayAsk()) {
    const bool uid = m_uidNext;
    if (uid && !AsksUid(m_next)) {
      m_uidNext = false;
      continue;
    }
    if (!m_session.Queue(uid ? Request::kUidl : m_fetch, m_next)) {
      m_asking = false;
      return;
    }
    if (uid) {
      m_uidNext = false;
      continue;
    }
    ++m_fetchesDue;
    m_uidNext = m_request.uids != UidSource::kNone;
    if (m_next == m_last) {
      m_asking = false;
    } else {
      ++m_next;
    }
  }
}

bool CPop3Conversation::Next(WalkMessage& message) {
  if (m_fetch == Request::kUidlAll) return m_taking && NextListed(message);
  Request request = Request::kGreeting;
  int32_t number = 0;
  // The answers come in the order of the requests: each is a message's
  // fetch, its unique id, or the DELE of a message delivered (DEL's own
  // DELEs are its fetches). A client that cancelled wants nothing more:
  // what is still due is left unread.
  while (!m_session.Broken() && (m_taking || m_drains) && !m_limits.Cancelled() &&
         m_session.OldestDue(request, number)) {
    // A walk that pipelines leaves the answers to its last DELEs for the
    // end, so that QUIT goes out with them instead of a round trip later.
    if (m_window > 1 && m_request.deleteAfterDelivery && !m_asking && m_fetchesDue == 0 &&
        request == Request::kDele) {
      return false;
    }
    const bool fetch = request == m_fetch;
    if (!fetch && request == Request::kDele) {
      TakeDeletion(number);
    } else if (!m_taking) {
      // An answer to a request beyond the end of the walk.
      if (fetch) --m_fetchesDue;
      m_session.SkipAnswer();
    } else if (fetch) {
      --m_fetchesDue;
      m_current = number;
      // The listing's id where it gave one; otherwise the answer to UIDL n,
      // read just before, stands (no id at all once the listing was
      // refused).
      if (m_request.uids == UidSource::kListing) {
        if (m_listingRefused) {
          m_hasUid = false;
          m_uid.Clear();
        } else if (m_listing->Find(number, m_uid)) {
          m_hasUid = true;
        }
      }
      message.id = number;
      message.hasId = true;
      message.uid = m_uid;
      message.hasUid = m_hasUid;
      return true;
    } else {
      TakeUid();
    }
    AskAhead();
  }
  return false;
}

bool CPop3Conversation::NextListed(WalkMessage& message) {
  if (!m_listed) {
    Request request = Request::kGreeting;
    int32_t number = 0;
    if (m_limits.Cancelled() || !m_session.OldestDue(request, number)) return false;
    --m_fetchesDue;
    m_listed = true;
    if (!m_session.ReadParts(m_bodyLimit)) {
      if (!m_session.Broken()) m_ending.uidsRefused = true;
      Stop();
      return false;
    }
  }
  // A line of another form gives no message.
  while (m_lineAt == m_lines.size()) {
    if (m_listingDone || m_limits.Cancelled()) return false;
    m_lines.clear();
    m_lineAt = 0;
    bool last = false;
    if (!m_session.NextPart(m_buffer, last)) return false;
    m_lineCutter.Take(m_buffer, last, [&](const char* line, size_t length) {
      int32_t number = 0;
      CText uid;
      if (ParseUidLine(line, length, number, uid)) m_lines.emplace_back(number, uid);
      return true;
    });
    m_buffer.Clear();
    m_listingDone = last;
  }
  const std::pair<int32_t, CText>& line = m_lines[m_lineAt++];
  m_current = line.first;
  message.id = line.first;
  message.hasId = true;
  message.uid = line.second;
  message.hasUid = true;
  return true;
}

bool CPop3Conversation::ReadWhole(CText& text) { return m_session.ReadBody(text); }

bool CPop3Conversation::ReadParts(const PartForm& form) {
  return m_session.ReadParts(
      form.partSize, form.keepZeros ? CReplyReader::Zeros::kKeep : CReplyReader::Zeros::kDrop,
      form.keepLastLineBreak ? CReplyReader::LastLineBreak::kKeep
                             : CReplyReader::LastLineBreak::kDrop);
}

bool CPop3Conversation::ReadSize(CText& size) {
  if (!m_session.ReadStatus(size)) return false;
  KeepListedSize(size);
  return true;
}

bool CPop3Conversation::ReadUid(CText& uid, bool& valid) {
  if (m_fetch == Request::kUidlAll) {
    uid = m_lines[m_lineAt - 1].second;
    valid = true;
    return true;
  }
  CText status;
  if (!m_session.ReadStatus(status)) return false;
  valid = UidOfAnswer(status, uid);
  return true;
}

bool CPop3Conversation::ReadDeletion() {
  m_deletionSent = true;
  CText status;
  if (!m_session.ReadStatus(status)) return false;
  ++m_ending.accepted;
  return true;
}

void CPop3Conversation::TakeUid() {
  CText status;
  m_hasUid = m_session.ReadStatus(status) && UidOfAnswer(status, m_uid);
  if (!m_hasUid) m_uid.Clear();
  // A guarded deletion goes no further unless the message is the one meant
  // (a conversation that broke down has its own note).
  if (m_request.guard != nullptr && !m_session.Broken() &&
      !(m_hasUid && m_uid.Equals(m_request.guard->Data()))) {
    m_ending.guardFailed = true;
    m_ending.guardUid = m_uid;
    if (!m_hasUid) m_ending.guardAnswer = status;
    Stop();
  }
}

void CPop3Conversation::Taken(Delivery delivery, bool cut) {
  switch (delivery) {
    case Delivery::kDelivered:
      if (m_request.deleteAfterDelivery) QueueDeletion(m_current, cut);
      // A server that gives messages beyond STAT's count gets the walk one
      // message at a time from there.
      if (m_current >= m_bound) m_bound = static_cast<int64_t>(m_current) + 1;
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
  if (m_fetch != Request::kUidlAll) AskAhead();
}

void CPop3Conversation::QueueDeletion(int32_t message, bool cut) {
  m_deletionSent = true;
  if (!m_session.Queue(Request::kDele, message)) {
    Stop();
    return;
  }
  if (cut) m_cutDeletions.push_back(message);
}

void CPop3Conversation::TakeDeletion(int32_t message) {
  CText status;
  const bool positive = m_session.ReadStatus(status);
  const bool cut = !m_cutDeletions.empty() && m_cutDeletions.front() == message;
  if (cut) m_cutDeletions.pop_front();
  // An answer that never came (the conversation broke) counts as neither.
  if (positive) {
    ++m_ending.accepted;
    if (cut) ++m_ending.cutAccepted;
  } else if (!m_session.Broken()) {
    ++m_ending.refused;
  }
}

void CPop3Conversation::Stop() { m_taking = m_asking = false; }

void CPop3Conversation::End(bool deleting, Ending& ending) {
  const bool broke = m_session.Broken();
  // Broken off at the time limit, which a note of its own reports: only
  // what became of the deletions is said here.
  const bool stopped = m_session.Stopped();
  using Note = Ending::Note;
  if (!deleting) {
    if (broke && !stopped) m_ending.note = Note::kBroken;
  } else if (broke) {
    // A POP3 server deletes only at QUIT.
    if (m_deletionSent) {
      m_ending.note = stopped ? Note::kNotDeletedStopped : Note::kNotDeletedBroken;
    } else if (!stopped) {
      m_ending.note = Note::kBroken;
    }
  } else {
    // The answers to DELEs still due are read after QUIT went out with
    // them, then QUIT's own.
    Request request = Request::kGreeting;
    int32_t number = 0;
    const bool unread = m_session.OldestDue(request, number) && request == Request::kDele;
    const bool queued = m_session.Queue(Request::kQuit);
    while (queued && !m_session.Broken() && m_session.OldestDue(request, number) &&
           request == Request::kDele) {
      TakeDeletion(number);
    }
    CText answer;
    m_ending.committed = queued && !m_session.Broken() && m_session.ReadStatus(answer);
    if (!m_ending.committed &&
        (m_ending.accepted > 0 || (unread && m_session.Broken()))) {
      if (m_session.Broken()) {
        m_ending.note = m_session.Stopped() ? Note::kMayNotBeDeletedStopped
                                            : Note::kMayNotBeDeleted;
      } else {
        m_ending.note = Note::kNotDeletedRefused;
        m_ending.answer = answer;
      }
    }
  }
  ending = m_ending;
}
