// The one place that knows which protocol a server form names: it makes the
// conversation for it. The walk, the deliveries and the table of commands
// know only wire/conversation.h.
#ifndef MAILQUARRY_PROCEDURE_CONVERSATIONS_H
#define MAILQUARRY_PROCEDURE_CONVERSATIONS_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/stop_check.h"
#include "wire/conversation.h"
#include "wire/endpoint.h"

// A conversation, unconnected, for the server's protocol. `rowLimit`: how
// much of a message read whole is kept; `idleLimitMs`: how long any wait
// may go without data; `stop`: the check every wait asks, which must
// outlive the conversation.
std::unique_ptr<CConversation> MakeConversation(const Endpoint& server, size_t rowLimit,
                                                uint32_t idleLimitMs,
                                                const platform::StopCheck& stop);

#endif
