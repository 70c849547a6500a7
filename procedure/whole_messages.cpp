// READ_WHOLE and READ_WHOLE_DEL: each message whole, over as many rows as it
// needs, streamed as it arrives; and UIDL: the unique-id listing.
#include <climits>
#include <cstdio>

#include "pop3/unique_id.h"
#include "procedure/due_requests.h"
#include "procedure/messages.h"
#include "procedure/procedure.h"

namespace {

void DescribeInt(SRV_PROC* srvproc, int column, const char* name) {
  srv_describe(srvproc, column, const_cast<char*>(name), SRV_NULLTERM, SRVINT4, 1, SRVINT4, 1,
               nullptr);
}

void DescribeText(SRV_PROC* srvproc, int column, const char* name, int length) {
  srv_describe(srvproc, column, const_cast<char*>(name), SRV_NULLTERM, SRVBIGVARCHAR, length,
               SRVBIGVARCHAR, 0, nullptr);
}

constexpr int kUidLength = static_cast<int>(kMaxUidLength);

// One part of a message: (id, uid, part, last, text); true when the host
// took it.
bool SendPart(SRV_PROC* srvproc, int32_t message, const CText& uid, int32_t part, bool last,
              const CText& text) {
  int32_t id = message;
  int32_t number = part;
  int32_t isLast = last ? 1 : 0;
  srv_setcoldata(srvproc, 1, &id);
  srv_setcoldata(srvproc, 2, const_cast<char*>(uid.Data()));
  srv_setcollen(srvproc, 2, static_cast<int>(uid.Length()));
  srv_setcoldata(srvproc, 3, &number);
  srv_setcoldata(srvproc, 4, &isLast);
  srv_setcoldata(srvproc, 5, const_cast<char*>(text.Data()));
  srv_setcollen(srvproc, 5, static_cast<int>(text.Length()));
  return srv_sendrow(srvproc) != FAIL;
}

bool SendUid(SRV_PROC* srvproc, int32_t message, const CText& uid) {
  int32_t id = message;
  srv_setcoldata(srvproc, 1, &id);
  srv_setcoldata(srvproc, 2, const_cast<char*>(uid.Data()));
  srv_setcollen(srvproc, 2, static_cast<int>(uid.Length()));
  return srv_sendrow(srvproc) != FAIL;
}

enum class Delivery { kWhole, kBrokenOff, kRowFailed };

// Sends the parts of the message whose RETR was answered positively, each
// as soon as it is complete; `rows` counts the rows the host took.
Delivery SendParts(SRV_PROC* srvproc, int32_t message, const CText& uid, CommandState& state,
                   int32_t& rows) {
  bool last = false;
  for (int32_t part = 1; !last; ++part) {
    if (!state.session.NextPart(state.response, last)) return Delivery::kBrokenOff;
    const bool delivered = SendPart(srvproc, message, uid, part, last, state.response);
    state.response.Clear();
    if (!delivered) return Delivery::kRowFailed;
    if (rows < INT32_MAX - 1) ++rows;
  }
  return Delivery::kWhole;
}

// Lines of the listing, cut from the parts as they come; a line that runs
// past any sensible length is dropped up to its end.
class CUidLines {
 public:
  // Takes a part; sends a row for each complete line. False when a row was
  // not taken.
  bool Take(SRV_PROC* srvproc, const CText& part, bool last, int32_t& rows) {
    m_carry.Append(part.Data(), part.Length());
    size_t start = 0;
    size_t end;
    while ((end = m_carry.Find("\r\n", start)) != CText::npos) {
      if (!Line(srvproc, start, end, rows)) return false;
      start = end + 2;
    }
    if (last) {
      if (start < m_carry.Length() && !Line(srvproc, start, m_carry.Length(), rows)) return false;
      start = m_carry.Length();
    }
    m_carry.DropFront(start);
    if (m_carry.Length() > kLongestLine) {
      m_carry.Clear();
      m_skipping = true;
    }
    return true;
  }

 private:
  static constexpr size_t kLongestLine = 512;

  bool Line(SRV_PROC* srvproc, size_t start, size_t end, int32_t& rows) {
    if (m_skipping) {
      m_skipping = false;
      return true;
    }
    int32_t number = 0;
    CText uid;
    if (!ParseUidLine(m_carry.Data() + start, end - start, number, uid)) return true;
    if (!SendUid(srvproc, number, uid)) return false;
    if (rows < INT32_MAX - 1) ++rows;
    return true;
  }

  CText m_carry;
  bool m_skipping = false;
};

// The walk against a server that pipelines: UIDL n and RETR n go out up to
// kWindow messages ahead of the answer being read, and DELE n goes out with
// the next requests once every part of message n was delivered, never
// before. A message's parts still go out as they arrive, and only the
// answer being read is held. The rows, the count and the deletions are
// those of the walk that waits for each answer: it ends at the first
// refused RETR or undelivered row, and the answers to the requests already
// sent beyond it are read and dropped. It asks ahead for no message beyond
// `messages` + 1 and, past that, one message at a time (as PipelinedWalk).
int32_t PipelinedWhole(SRV_PROC* srvproc, bool deleting, int32_t messages, CommandState& state,
                       int32_t& withoutUid) {
  CPop3Session& session = state.session;
  enum class Kind { kUidl, kRetr, kDele };
  // At most kWindow messages asked for (two requests each) and, between
  // them, the DELEs of messages already delivered.
  CDueRequests<Kind, 3 * kWindow + 2> due;

  Deletions deletions;
  int32_t rows = 0;
  int32_t next = 1;    // the next message to ask for
  int fetches = 0;     // messages asked for whose RETR answer is due
  bool asking = true;  // more messages are asked for
  bool taking = true;  // answers still become rows
  int64_t bound = static_cast<int64_t>(messages) + 1;  // asked for ahead, at most
  auto askAhead = [&] {
    while (asking && fetches < kWindow && next <= bound) {
      if (!session.Queue(CPop3Session::Request::kUidl, next) ||
          !session.Queue(CPop3Session::Request::kRetr, next)) {
        asking = false;
        return;
      }
      due.Push(Kind::kUidl, next);
      due.Push(Kind::kRetr, next);
      ++fetches;
      if (next == INT32_MAX) asking = false;
      else ++next;
    }
  };

  CText uid;
  bool hasUid = false;
  askAhead();
  while (!due.Empty() && !session.Broken()) {
    const auto answer = due.Pop();
    if (answer.kind == Kind::kDele) {
      CText status;
      const bool positive = session.ReadStatusAnswer(status);
      deletions.Count(positive, session.Broken(), false);
      continue;
    }
    if (answer.kind == Kind::kUidl) {
      uid.Clear();
      hasUid = session.ReadUidAnswer(uid);
      continue;
    }
    --fetches;
    const bool positive = session.ReadPartsAnswer(kRowLimit);
    if (!taking || !positive) {
      // The end of the walk, or an answer to a request beyond it.
      if (positive) session.SkipParts();
      taking = asking = false;
      continue;
    }
    if (!hasUid) ++withoutUid;
    const Delivery delivery = SendParts(srvproc, answer.number, uid, state, rows);
    if (delivery == Delivery::kBrokenOff) break;
    if (delivery == Delivery::kRowFailed) {
      session.SkipParts();
      taking = asking = false;
      continue;
    }
    if (deleting) {
      deletions.sent = true;
      if (!session.Queue(CPop3Session::Request::kDele, answer.number)) break;
      due.Push(Kind::kDele, answer.number);
    }
    if (answer.number >= bound) bound = static_cast<int64_t>(answer.number) + 1;
    askAhead();
  }
  Finish(srvproc, deleting, deletions, state);
  return rows;
}

void SendNoUidNote(SRV_PROC* srvproc, int32_t withoutUid) {
  if (withoutUid == 0) return;
  char line[128];
  std::snprintf(line, sizeof line, withoutUid == 1 ? messages::kNoUidOne : messages::kNoUidMany,
                static_cast<int>(withoutUid));
  SendNote(srvproc, CText(line));
}

}  // namespace

int32_t ReadWholeMessages(SRV_PROC* srvproc, bool deleting, int32_t message, bool pipelining,
                          int32_t messages, CommandState& state) {
  DescribeInt(srvproc, 1, "id");
  DescribeText(srvproc, 2, "uid", kUidLength);
  DescribeInt(srvproc, 3, "part");
  DescribeInt(srvproc, 4, "last");
  DescribeText(srvproc, 5, "message", kRowLimit);

  int32_t rows = 0;
  int32_t withoutUid = 0;
  if (pipelining && message == 0) {
    rows = PipelinedWhole(srvproc, deleting, messages, state, withoutUid);
    SendNoUidNote(srvproc, withoutUid);
    return rows;
  }
  Deletions deletions;
  for (int32_t number = message == 0 ? 1 : message;; ++number) {
    CText uid;
    const bool hasUid = state.session.Uidl(uid, number);
    if (!state.session.RetrParts(number, kRowLimit)) break;
    if (!hasUid) ++withoutUid;
    const Delivery delivery = SendParts(srvproc, number, uid, state, rows);
    if (delivery != Delivery::kWhole) {
      // A message is deleted only once all of it has reached the client.
      // Before QUIT, the rest of its answer is read, so that QUIT is read
      // as the next command and the earlier deletions take effect.
      if (delivery == Delivery::kRowFailed && deleting) state.session.SkipParts();
      break;
    }
    if (deleting && !Delete(number, false, state, deletions)) break;
    if (message != 0 || number == INT32_MAX) break;
  }
  Finish(srvproc, deleting, deletions, state);
  SendNoUidNote(srvproc, withoutUid);
  return rows;
}

int32_t ListUniqueIds(SRV_PROC* srvproc, int32_t message, CommandState& state) {
  DescribeInt(srvproc, 1, "id");
  DescribeText(srvproc, 2, "uid", kUidLength);

  int32_t rows = 0;
  if (message != 0) {
    CText uid;
    if (state.session.Uidl(uid, message) && SendUid(srvproc, message, uid)) rows = 1;
  } else if (state.session.UidlParts(kRowLimit)) {
    CUidLines lines;
    bool last = false;
    while (!last && state.session.NextPart(state.response, last)) {
      const bool taken = lines.Take(srvproc, state.response, last, rows);
      state.response.Clear();
      if (!taken) break;
    }
  } else if (!state.session.Broken()) {
    SendNote(srvproc, CText(messages::kNoUidList));
  }
  Deletions none;
  Finish(srvproc, false, none, state);
  return rows;
}
