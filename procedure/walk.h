// The one walk over messages that every command takes: a range (one
// message, or 1, 2, ... until a request is refused), the requests of each
// message (an optional unique id, then the fetch; or the ids of all, once
// before the first fetch), what to do with each
// answer, whether a message is deleted once its rows were delivered, and
// how many requests may be on their way at once.
//
// It stops at the first refused fetch or undelivered row, reads and drops
// the answers to requests already sent beyond it, never sends DELE n before
// the rows of message n were delivered, and reports the rows, the messages
// cut to fit a row and the deletions. Whether another request may go out,
// and whether another row may, is decided in one place each (MayAsk,
// MayDeliver): neither once the call's time budget has run out, which ends
// the walk as a refused request does, nor once the client cancelled, which
// ends it at once, without reading what is still due.
#ifndef MAILQUARRY_PROCEDURE_WALK_H
#define MAILQUARRY_PROCEDURE_WALK_H

#include <cstdint>
#include <deque>
#include <memory>

#include "platform/ods.h"
#include "platform/text.h"
#include "pop3/pop3_session.h"
#include "procedure/call_limits.h"
#include "procedure/notes.h"
#include "procedure/result_set.h"

// Requests sent ahead of the answer being read, at most, when the server
// pipelines. Measured at a 40 ms round trip over 200 messages of 4 KB: 32
// ahead took 0.68 s, 256 ahead 0.27 s (one round trip for the whole
// batch). The lines stay small (256 fetches are about 3 KB, far below any
// socket buffer), so sending never waits for a server that is itself
// waiting to be read.
constexpr int kWindow = 256;

class CWalk;
class CUidListing;
struct CDecoding;

// Where each message's unique id comes from.
enum class Uids {
  kNone,  // none is asked for
  kEach,  // UIDL n, asked before the message's fetch
  // The listing (UIDL), read once before the first fetch; UIDL n only for
  // a message it gave no id for. A server that refuses the listing gives
  // no ids, and none is asked for then.
  kListing
};

// How the answer of a message ended, as its delivery tells the walk.
enum class Delivery {
  kDelivered,    // every row of the message reached the client (or it gives none)
  kRefused,      // the server refused the request: the walk ends here
  kRowNotTaken,  // a row did not reach the client: the walk ends here
  kBrokenOff     // the conversation broke down
};

// What to do with the answer of a message: read it from the walk's session
// (whole, or in parts as it arrives) and send its rows, none, one or many,
// through the walk.
using DeliverFn = Delivery (*)(CWalk& walk, int32_t message);

struct WalkPlan {
  // The messages: first to last, or until a request is refused.
  int32_t first = 1;
  int32_t last = INT32_MAX;
  // The request for each message, and where its unique id comes from.
  CPop3Session::Request fetch = CPop3Session::Request::kRetr;
  Uids uids = Uids::kNone;
  DeliverFn deliver = nullptr;
  const ResultSet* columns = nullptr;
  bool deleteAfterDelivery = false;
  // Messages whose requests may be on their way at once: 1 for a server
  // that does not pipeline, whose next request goes out once the answer
  // before it was read.
  int window = 1;
  // A guarded deletion: the unique id that UIDL n must give before DELE n
  // goes out (with `uids` kEach); null for none.
  const CText* guard = nullptr;
  // With a window: the last message asked for ahead, STAT's count plus one,
  // so that the walk asks for none beyond it that the walk that waits would
  // not (servers end a conversation that brings too many refused requests:
  // Dovecot after 20). While the server gives messages beyond it, the walk
  // goes on one message at a time.
  int64_t bound = 0;
};

struct WalkReport {
  int32_t rows = 0;        // delivered
  int32_t messages = 0;    // whose rows were all delivered (DEL: whose deletion was accepted)
  int32_t cut = 0;         // messages cut to fit a row
  int32_t withoutUid = 0;  // messages delivered without a unique id
  bool uidsRefused = false;  // the server refused the unique-id listing
  // A guarded deletion whose message did not have the id given: the
  // message's id (empty when it gave none) and, without one, the answer to
  // UIDL n.
  bool guardFailed = false;
  CText guardUid;
  CText guardAnswer;
  bool timeUp = false;       // the budget ran out before the walk's end
  Deletions deletions;
};

class CWalk {
 public:
  // `buffer` is the call's response text, reused for every answer.
  CWalk(SRV_PROC* srvproc, CPop3Session& session, CText& buffer, const WalkPlan& plan,
        CCallLimits& limits);
  ~CWalk();
  CWalk(const CWalk&) = delete;
  CWalk& operator=(const CWalk&) = delete;

  void Run();
  const WalkReport& Report() const { return m_report; }

  // For the deliveries: the session, the buffer, the message's unique id
  // (when the plan asks for ids), and the rows.
  CPop3Session& Session() { return m_session; }
  CText& Buffer() { return m_buffer; }
  const CText& Uid() const { return m_uid; }
  const ResultSet& Columns() const { return *m_plan.columns; }
  bool HasUid() const { return m_hasUid; }
  // What the deliveries that decode keep for the call, made at the first
  // use; null when no delivery used it.
  CDecoding& Decoding();
  const CDecoding* DecodingUsed() const { return m_decoding.get(); }
  // Sends a row of the plan's columns when another row may go out; true
  // when the client took it.
  bool Deliver(const RowValue* values);
  // The message's row was cut to fit.
  void NoteCut();
  // A message about to be delivered has no unique id.
  void NoteWithoutUid();
  // The server refused the unique-id listing.
  void NoteUidsRefused() { m_report.uidsRefused = true; }
  // Deletions that are the request itself (DEL): one was sent, and the
  // server accepted it.
  void NoteDeletionSent() { m_report.deletions.sent = true; }
  void NoteDeletionAccepted() { ++m_report.deletions.accepted; }

 private:
  bool MayAsk();
  bool MayDeliver();
  // False once the client cancelled or the budget ran out, which then ends
  // the walk.
  bool InTime();
  void ReadListing();
  // Whether UIDL n goes out before the message's fetch.
  bool AsksUid(int32_t message) const;
  void AskAhead();
  void TakeFetch(int32_t message);
  void TakeUid();
  void TakeDeletion(int32_t message);
  void QueueDeletion(int32_t message);
  void Stop();

  SRV_PROC* m_srvproc;
  CPop3Session& m_session;
  CText& m_buffer;
  const WalkPlan m_plan;
  CCallLimits& m_limits;
  // The answers still to be read once the walk stopped: those to requests
  // already sent, and the rest of a message whose row was not taken. They
  // are read (and dropped) when more is read or sent after them: when
  // pipelining, and before QUIT; a walk that waits and deletes nothing just
  // ends.
  const bool m_drains;
  WalkReport m_report;
  int32_t m_next;          // the next message to ask for
  bool m_uidNext;          // its unique id is the next request
  int m_fetchesDue = 0;    // fetches sent or queued whose answers are due
  int64_t m_bound;
  bool m_asking = true;    // more messages are asked for
  bool m_taking = true;    // answers still become rows
  bool m_cut = false;      // the message being delivered was cut
  CText m_uid;
  bool m_hasUid = false;
  std::unique_ptr<CUidListing> m_listing;
  bool m_listingRefused = false;
  // Messages cut to fit whose DELE is due, oldest first.
  std::deque<int32_t> m_cutDeletions;
  std::unique_ptr<CDecoding> m_decoding;
};

#endif
