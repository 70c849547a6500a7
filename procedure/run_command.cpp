#include "procedure/run_command.h"

#include "procedure/conversations.h"
#include "procedure/deliveries.h"
#include "procedure/messages.h"
#include "procedure/notes.h"
#include "procedure/result_set.h"
#include "procedure/walk.h"

namespace {

#ifdef MAILQUARRY_IDLE_LIMIT_MS
// The library the tests build for servers that stay silent.
constexpr uint32_t kIdleLimitMs = MAILQUARRY_IDLE_LIMIT_MS;
#else
// No data for longer than this ends a read (and bounds connecting).
constexpr uint32_t kIdleLimitMs = 20000;
#endif

// The end of a call the client cancelled. The client reads nothing more of
// it: SQL Server itself acknowledges the cancel to the client (a done token
// with its attention flag) and ends the batch. The call only closes its own
// results with a done status that counts nothing, as an extended procedure
// must close them (SRV_DONE_MORE: the final done is the server's), and the
// conversation is broken off without its goodbye: rows the client will
// discard must not have their messages deleted.
bool EndAttended(SRV_PROC* srvproc, CConversation& conversation) {
  conversation.Close();
  srv_senddone(srvproc, SRV_DONE_MORE, 0, 0);
  return false;
}

}  // namespace

bool RunCommand(SRV_PROC* srvproc, const Endpoint& server, const CText& user,
                const CText& password, const Command& command, int32_t message,
                CommandState& state) {
  CCallLimits& limits = state.limits;
  limits.Arm(srvproc, server.timeoutSeconds);
  state.conversation = MakeConversation(server, kRowLimit, kIdleLimitMs, limits.Check());
  CConversation& conversation = *state.conversation;
  if (!conversation.Login(server, user, password, command.deletes != Deletes::kNo)) {
    if (limits.Attention()) return EndAttended(srvproc, conversation);
    // Why, before the one error that says the login failed.
    SendInfo(srvproc, kLoginFailureInfo,
             conversation.Stopped() ? TimeLimitReason(conversation.Where(), limits.BudgetSeconds())
                                    : conversation.FailureReason());
    throw CText(server.protocol == Protocol::kImap ? messages::kNoImapConnection
                                                   : messages::kNoConnection);
  }
  limits.SignedIn();
  // An IMAP message's id is its UID, which an int cannot always hold.
  DescribeColumns(srvproc, *command.columns, server.protocol == Protocol::kImap);

  WalkPlan plan;
  plan.request.message = message;
  plan.request.fetch = command.fetch;
  // READ and READ_TOP read each message whole, cut to a row.
  plan.request.whole = command.deliver == DeliverText;
  plan.request.uids = command.uids;
  plan.request.deleteAfterDelivery = command.deletes == Deletes::kAfterDelivery;
  plan.request.pipelines = command.pipelines;
  // DEL n with uid=: the message is deleted only when it has that id.
  if (server.guarded) plan.request.guard = &server.uid;
  plan.deliver = command.deliver;
  plan.columns = command.columns;
  CWalk walk(srvproc, conversation, state.response, plan, limits);
  walk.Run();
  const WalkReport& report = walk.Report();
  if (limits.Attention()) return EndAttended(srvproc, conversation);

  Ending ending;
  conversation.End(command.deletes != Deletes::kNo, ending);
  if (limits.Attention()) return EndAttended(srvproc, conversation);
  // First that the time ran out, if the walk or its ending stopped for it;
  // then what became of the conversation and its deletions; then what the
  // client should know about its rows.
  if (report.timeUp || conversation.Stopped()) {
    SendNote(srvproc, TimeLimitNote(limits.BudgetSeconds(), report.messages));
  }
  for (const CText& note : EndingNotes(ending, conversation.Secrets(), report.messages)) {
    SendNote(srvproc, note);
  }
  if (ending.guardFailed) {
    SendNote(srvproc, GuardNote(message, server.uid, ending.guardUid, ending.guardAnswer,
                                conversation.Secrets()));
  }
  if (report.cut > 0) {
    SendNote(srvproc, CutNote(report.cut, command.fetch == Fetch::kHeader,
                              ending.committed ? ending.cutAccepted : 0));
  }
  if (report.withoutUid > 0) SendNote(srvproc, NoUidNote(report.withoutUid));
  if (ending.uidsRefused) SendNote(srvproc, CText(messages::kNoUidList));
  if (const CDecoding* decoding = walk.DecodingUsed()) SendDecodingNotes(srvproc, *decoding);

  // DEL counts the deletions carried out; every other command its rows.
  int32_t count = report.rows;
  if (command.deletes == Deletes::kAsked) {
    count = ending.committed ? static_cast<int32_t>(ending.accepted) : 0;
  }
  srv_senddone(srvproc, SRV_DONE_COUNT, 0, count);
  return true;
}
