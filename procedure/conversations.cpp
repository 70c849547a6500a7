/*
 * Builds the unconnected conversation for a server, passing the row limit, idle limit and stop
 * check unchanged to the chosen class.
 */
#include "procedure/conversations.h"

#include "imap/imap_conversation.h"
#include "pop3/pop3_conversation.h"

std::unique_ptr<CConversation> MakeConversation(const Endpoint& server, size_t rowLimit,
                                                uint32_t idleLimitMs,
                                                const platform::StopCheck& stop) {
  if (server.protocol == Protocol::kImap) {
    return std::make_unique<CImapConversation>(rowLimit, idleLimitMs, stop);
  }
  // Every protocol value other than kImap gets a POP3 conversation.
  return std::make_unique<CPop3Conversation>(rowLimit, idleLimitMs, stop);
}
