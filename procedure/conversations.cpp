#include "procedure/conversations.h"

#include "pop3/pop3_conversation.h"

std::unique_ptr<CConversation> MakeConversation(const Endpoint& /*server*/, size_t rowLimit,
                                                uint32_t idleLimitMs,
                                                const platform::StopCheck& stop) {
  return std::make_unique<CPop3Conversation>(rowLimit, idleLimitMs, stop);
}
