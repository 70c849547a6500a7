#include "procedure/run_command.h"

#include "pop3/answers.h"
#include "procedure/messages.h"
#include "procedure/notes.h"
#include "procedure/result_set.h"
#include "procedure/walk.h"

namespace {

#ifdef MAILQUARRY_IDLE_LIMIT_MS
// The library the tests build for servers that stay silent.
constexpr uint32_t kIdleLimitMs = MAILQUARRY_IDLE_LIMIT_MS;
#else
constexpr uint32_t kIdleLimitMs = CPop3Session::kIdleLimitMs;
#endif

using Request = CPop3Session::Request;

// Whether the server takes requests ahead of their answers (PIPELINING in
// CAPA), and if so how many messages it holds (STAT), so as never to ask
// far beyond the last one. A server that refuses either, or gives no count,
// gets the walk that waits.
bool AskPipelining(CPop3Session& session, CText& buffer, int32_t& messages) {
  const bool pipelines = session.Queue(Request::kCapa) && session.ReadBody(buffer) &&
                         ListsPipelining(buffer);
  buffer.Clear();
  if (!pipelines) return false;
  const bool counted = session.Queue(Request::kStat) && session.ReadStatus(buffer) &&
                       StatCount(buffer, messages);
  buffer.Clear();
  return counted;
}

// The end of a call the client cancelled. The client reads nothing more of
// it: SQL Server itself acknowledges the cancel to the client (a done token
// with its attention flag) and ends the batch. The call only closes its own
// results with a done status that counts nothing, as an extended procedure
// must close them (SRV_DONE_MORE: the final done is the server's), and the
// conversation is broken off without QUIT: rows the client will discard
// must not have their messages deleted.
bool EndAttended(SRV_PROC* srvproc, CPop3Session& session) {
  session.Close();
  srv_senddone(srvproc, SRV_DONE_MORE, 0, 0);
  return false;
}

}  // namespace

CommandState::CommandState() : session(kRowLimit, kIdleLimitMs, limits.Check()) {}

bool RunCommand(SRV_PROC* srvproc, const Endpoint& server, const CText& user,
                const CText& password, const Command& command, int32_t message,
                CommandState& state) {
  CCallLimits& limits = state.limits;
  limits.Arm(srvproc, server.timeoutSeconds);
  CPop3Session& session = state.session;
  if (!session.Login(server, user, password)) {
    if (limits.Attention()) return EndAttended(srvproc, session);
    // Why, before the one error that says the login failed.
    SendInfo(srvproc, kLoginFailureInfo,
             session.Stopped() ? TimeLimitReason(session.Where(), limits.BudgetSeconds())
                               : session.FailureReason());
    throw CText(messages::kNoConnection);
  }
  limits.SignedIn();
  DescribeColumns(srvproc, *command.columns);

  WalkPlan plan;
  plan.fetch = command.request;
  plan.uids = command.uids;
  if (message != 0 && plan.uids == Uids::kListing) plan.uids = Uids::kEach;
  plan.deliver = command.deliver;
  plan.columns = command.columns;
  plan.deleteAfterDelivery = command.deletes == Deletes::kAfterDelivery;
  // DEL n with uid=: UIDL n first, and DELE n only when it gives that id.
  if (server.guarded) {
    plan.uids = Uids::kEach;
    plan.guard = &server.uid;
  }
  if (message != 0) {
    plan.first = plan.last = message;
  } else if (command.requestForAll != command.request) {
    // One request for all messages, which takes no number.
    plan.first = plan.last = 0;
    plan.fetch = command.requestForAll;
  } else if (!limits.TimeUp()) {
    int32_t messages = 0;
    if (command.pipelines && AskPipelining(session, state.response, messages)) {
      plan.window = kWindow;
      plan.bound = static_cast<int64_t>(messages) + 1;
    }
  }
  CWalk walk(srvproc, session, state.response, plan, limits);
  walk.Run();
  WalkReport report = walk.Report();
  if (limits.Attention()) return EndAttended(srvproc, session);

  Notes notes;
  EndConversation(command.deletes != Deletes::kNo, report.deletions, session, notes);
  if (limits.Attention()) return EndAttended(srvproc, session);
  // First that the time ran out, if the walk or its ending stopped for it;
  // then what became of the conversation and its deletions; then what the
  // client should know about its rows.
  if (report.timeUp || session.Stopped()) {
    // One request for all messages gives a row for each.
    const int32_t handled = plan.first == 0 ? report.rows : report.messages;
    SendNote(srvproc, TimeLimitNote(limits.BudgetSeconds(), handled));
  }
  for (const CText& note : notes) SendNote(srvproc, note);
  if (report.guardFailed) {
    SendNote(srvproc, GuardNote(message, server.uid, report.guardUid, report.guardAnswer,
                                session.Secrets()));
  }
  if (report.cut > 0) {
    SendNote(srvproc, CutNote(report.cut, command.request == Request::kTop,
                              report.deletions.committed ? report.deletions.cutAccepted : 0));
  }
  if (report.withoutUid > 0) SendNote(srvproc, NoUidNote(report.withoutUid));
  if (report.uidsRefused) SendNote(srvproc, CText(messages::kNoUidList));
  if (const CDecoding* decoding = walk.DecodingUsed()) SendDecodingNotes(srvproc, *decoding);

  // DEL counts the deletions carried out; every other command its rows.
  int32_t count = report.rows;
  if (command.deletes == Deletes::kAsked) {
    count = report.deletions.committed ? static_cast<int32_t>(report.deletions.accepted) : 0;
  }
  srv_senddone(srvproc, SRV_DONE_COUNT, 0, count);
  return true;
}
