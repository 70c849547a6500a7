// The one walk over messages that every command takes, whatever the
// protocol: the conversation (wire/conversation.h) gives the messages one
// after the other, and the walk hands each to the command's delivery, which
// reads its content and sends its rows, then tells the conversation what
// became of it (delivered, refused, a row not taken), so that it deletes a
// message only once its rows were delivered and ends where a request was
// refused or a row not taken.
//
// Whether another request may go out, and whether another row may, is
// decided here (MayAsk, MayDeliver): neither once the call's time budget
// has run out, which ends the walk as a refused request does, nor once the
// client cancelled, which ends it at once, without reading what is still
// due. The report says how many rows and messages were delivered, how many
// were cut to fit a row or came without a unique id, and whether the time
// ran out.
#ifndef MAILQUARRY_PROCEDURE_WALK_H
#define MAILQUARRY_PROCEDURE_WALK_H

#include <cstdint>
#include <memory>

#include "platform/ods.h"
#include "platform/text.h"
#include "procedure/call_limits.h"
#include "procedure/result_set.h"
#include "wire/conversation.h"

class CWalk;
struct CDecoding;

// What to do with the answer of a message: read it from the walk's
// conversation (whole, or in parts as it arrives) and send its rows, none,
// one or many, through the walk.
using DeliverFn = Delivery (*)(CWalk& walk, const WalkMessage& message);

struct WalkPlan {
  WalkRequest request;
  DeliverFn deliver = nullptr;
  const ResultSet* columns = nullptr;
};

struct WalkReport {
  int32_t rows = 0;        // delivered
  // Messages whose rows were all delivered (DEL: whose deletion the server
  // accepted).
  int32_t messages = 0;
  int32_t cut = 0;         // messages cut to fit a row
  int32_t withoutUid = 0;  // messages delivered without a unique id
  bool timeUp = false;     // the budget ran out before the walk's end
};

class CWalk {
 public:
  // `buffer` is the call's response text, reused for every answer.
  CWalk(SRV_PROC* srvproc, CConversation& conversation, CText& buffer, const WalkPlan& plan,
        CCallLimits& limits);
  ~CWalk();
  CWalk(const CWalk&) = delete;
  CWalk& operator=(const CWalk&) = delete;

  void Run();
  const WalkReport& Report() const { return m_report; }

  // For the deliveries: the conversation, the buffer, the message's unique
  // id, and the rows.
  CConversation& Conversation() { return m_conversation; }
  CText& Buffer() { return m_buffer; }
  const CText& Uid() const { return m_message.uid; }
  bool HasUid() const { return m_message.hasUid; }
  const ResultSet& Columns() const { return *m_plan.columns; }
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

 private:
  static bool MayAsk(void* walk);
  static bool Cancelled(void* walk);
  bool MayDeliver();
  // False once the client cancelled or the budget ran out, which then ends
  // the walk.
  bool InTime();

  SRV_PROC* m_srvproc;
  CConversation& m_conversation;
  CText& m_buffer;
  const WalkPlan m_plan;
  CCallLimits& m_limits;
  WalkReport m_report;
  bool m_taking = true;  // answers still become rows
  bool m_cut = false;    // the message being delivered was cut
  WalkMessage m_message;
  std::unique_ptr<CDecoding> m_decoding;
};

#endif
