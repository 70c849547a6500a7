#include "procedure/run_procedure.h"

#include "platform/library.h"
#include "wire/endpoint.h"
#include "procedure/commands.h"
#include "procedure/intake.h"
#include "procedure/messages.h"
#include "procedure/notes.h"
#include "procedure/run_command.h"

namespace {

constexpr int32_t kErrorNumber = 20001;
constexpr unsigned short kLineOfMessage = 304;
constexpr unsigned short kLineOfUnknown = 312;

[[noreturn]] void Raise(const char* message) { throw CText(message); }

// Parameter 1 refused, after the informational message that says why.
[[noreturn]] void RaiseBadServer(SRV_PROC* srvproc, const char* why) {
  SendInfo(srvproc, kLoginFailureInfo, CText(why));
  Raise(messages::kBadServer);
}

bool HasLineBreak(const CText& text) {
  return text.Find("\r") != CText::npos || text.Find("\n") != CText::npos;
}

void Report(SRV_PROC* srvproc, unsigned short line, const char* text) {
  srv_sendmsg(srvproc, SRV_MSG_ERROR, kErrorNumber, 1, 1, nullptr, 0, line,
              const_cast<char*>(text), SRV_NULLTERM);
  srv_senddone(srvproc, SRV_DONE_MORE | SRV_DONE_ERROR, 0, 0);
}

}  // namespace

bool RunProcedure(SRV_PROC* srvproc) {
  bool success = false;
  CText server;
  CText user;
  CText password;
  CText command;
  int32_t message = 0;
  Endpoint endpoint;
  CommandState state;

  try {
    if (srv_rpcparams(srvproc) != 5) throw UsageText();

    // Looked up at each call, so that a host without it is read through the
    // legacy operations, and nothing outlives the call.
    const SrvParamInfoFn paramInfo =
        reinterpret_cast<SrvParamInfoFn>(platform::FindHostExport(MQ_SRV_PARAMINFO_NAME));
    // All five are read before any is judged.
    GetStringParam(server, 1, srvproc, paramInfo);
    GetStringParam(user, 2, srvproc, paramInfo);
    GetStringParam(password, 3, srvproc, paramInfo);
    GetStringParam(command, 4, srvproc, paramInfo);
    GetIntParam(message, 5, srvproc, paramInfo);
    command.UpperCase();

    if (server.Empty()) Raise(messages::kEmpty[0]);
    if (user.Empty()) Raise(messages::kEmpty[1]);
    if (password.Empty()) Raise(messages::kEmpty[2]);
    // A line break would go to the server as a command line of its own.
    if (HasLineBreak(user)) Raise(messages::kUserLineBreak);
    if (HasLineBreak(password)) Raise(messages::kPasswordLineBreak);
    EndpointProblem problem = EndpointProblem::kNone;
    if (!ParseEndpoint(server.Data(), endpoint, &problem)) {
      if (problem == EndpointProblem::kUidValue) {
        RaiseBadServer(srvproc, messages::kUidValueReason);
      }
      if (problem == EndpointProblem::kUidOnImap) {
        RaiseBadServer(srvproc, messages::kUidOnImapReason);
      }
      if (problem == EndpointProblem::kFolderEncoding) {
        RaiseBadServer(srvproc, messages::kFolderReason);
      }
      Raise(messages::kBadServer);
    }
    const Command* const found = FindCommand(command);
    if (found == nullptr) throw WrongCommandText();
    if (message < 0) Raise(messages::kNegative);
    // A guarded deletion checks one message's id before it deletes it.
    if (endpoint.guarded && (found->deletes != Deletes::kAsked || message == 0)) {
      RaiseBadServer(srvproc, messages::kUidCommandReason);
    }

    success = RunCommand(srvproc, endpoint, user, password, *found, message, state);
  } catch (const CText& text) {
    Report(srvproc, kLineOfMessage, text.Data());
  } catch (...) {
    Report(srvproc, kLineOfUnknown, messages::kUnknown);
  }
  return success;
}
