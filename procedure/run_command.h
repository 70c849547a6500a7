// The command step: signs in, describes the result set, walks the messages
// and ends the conversation, with the notes and the done status.
#ifndef MAILQUARRY_PROCEDURE_RUN_COMMAND_H
#define MAILQUARRY_PROCEDURE_RUN_COMMAND_H

#include <cstdint>

#include <memory>

#include "platform/ods.h"
#include "platform/text.h"
#include "procedure/call_limits.h"
#include "procedure/commands.h"
#include "wire/conversation.h"
#include "wire/endpoint.h"

// The command step's state: created with the rest of the call state, so that
// the exit releases it on every path (the response text, then the
// conversation, which closes the connection, then the limits its waits
// ask).
struct CommandState {
  // What may stop the call; its time counts from here, the start of the
  // call.
  CCallLimits limits;
  // Made for the server's protocol once parameter 1 was read.
  std::unique_ptr<CConversation> conversation;
  // The one text of the call that answers pass through, reused for each.
  CText response;
};

// Logs in (when that fails: the message 20002 with the reason, then the
// login error raised as its text), describes the columns, runs the command,
// sends the notes and the done status with its count, and answers true.
//
// When the client cancels (the host's attention), the call ends within a
// wait slice wherever it is: no further request or row, no message, the
// conversation broken off without its goodbye (so the server deletes
// nothing of the call), and one done status without a count; it answers
// false.
bool RunCommand(SRV_PROC* srvproc, const Endpoint& server, const CText& user,
                const CText& password, const Command& command, int32_t message,
                CommandState& state);

#endif
