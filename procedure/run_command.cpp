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

}  // namespace

CommandState::CommandState() : session(kRowLimit, kIdleLimitMs) {}

void RunCommand(SRV_PROC* srvproc, const Pop3Endpoint& server, const CText& user,
                const CText& password, const Command& command, int32_t message,
                CommandState& state) {
  CPop3Session& session = state.session;
  if (!session.Login(server, user, password)) {
    // Why, before the one error that says the login failed.
    SendInfo(srvproc, kLoginFailureInfo, session.FailureReason());
    throw CText(messages::kNoConnection);
  }
  DescribeColumns(srvproc, *command.columns);

  WalkPlan plan;
  plan.fetch = command.request;
  plan.uidFirst = command.uidFirst;
  plan.deliver = command.deliver;
  plan.columns = command.columns;
  plan.deleteAfterDelivery = command.deletes == Deletes::kAfterDelivery;
  if (message != 0) {
    plan.first = plan.last = message;
  } else if (command.requestForAll != command.request) {
    // One request for all messages, which takes no number.
    plan.first = plan.last = 0;
    plan.fetch = command.requestForAll;
  } else {
    int32_t messages = 0;
    if (command.pipelines && AskPipelining(session, state.response, messages)) {
      plan.window = kWindow;
      plan.bound = static_cast<int64_t>(messages) + 1;
    }
  }
  CWalk walk(srvproc, session, state.response, plan);
  walk.Run();
  WalkReport report = walk.Report();

  EndConversation(srvproc, command.deletes != Deletes::kNo, report.deletions, session);
  // Then what the client should know about its rows.
  if (report.cut > 0) {
    SendNote(srvproc, CutNote(report.cut, command.request == Request::kTop,
                              report.deletions.committed ? report.deletions.cutAccepted : 0));
  }
  if (report.withoutUid > 0) SendNote(srvproc, NoUidNote(report.withoutUid));
  if (report.uidsRefused) SendNote(srvproc, CText(messages::kNoUidList));

  // DEL counts the deletions carried out; every other command its rows.
  int32_t count = report.rows;
  if (command.deletes == Deletes::kAsked) {
    count = report.deletions.committed ? static_cast<int32_t>(report.deletions.accepted) : 0;
  }
  srv_senddone(srvproc, SRV_DONE_COUNT, 0, count);
}
