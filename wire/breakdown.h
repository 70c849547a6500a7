// Why a conversation broke down: the session notes it when an exchange ends
// without a complete answer, and the sign-in puts it into words.
#ifndef MAILQUARRY_WIRE_BREAKDOWN_H
#define MAILQUARRY_WIRE_BREAKDOWN_H

enum class Breakdown {
  kNone,
  kNotSentInTime,  // the request found no room to go out within the wait limit
  kNotSent,        // the connection failed while the request went out
  kClosed,         // the server closed the connection before the answer was complete
  kSilent,         // no data within the idle limit
  kFailed,         // the connection failed (reset, error) while waiting
  kLineTooLong,    // a status line over the bound
  kOutOfStep,      // a read of another kind than the answer due: a fault of the caller
  kNotImap,        // bytes that cannot be IMAP: where the next response begins is unknown
  kBye,            // the server said BYE: it closes the connection
  kStopped         // the caller's stop check ended a wait: the conversation is broken off
};

#include <cstdint>
#include <string>

class CTcpSocket;

// Sends all `length` bytes, over as many sends as the connection takes:
// kNone when they went out, otherwise why not (part of them may have gone
// out: the conversation is out of step).
Breakdown SendWhole(CTcpSocket& transport, const char* data, size_t length);

// What a breakdown means for the exchange it ended, in words for a reason:
// "no answer to LOGIN within 20 seconds", "the server closed the connection
// before answering STLS", ... `what` names what was sent last ("the
// greeting" when nothing was: `greeting`); `idleLimitMs` is the wait a
// silent server outlasted.
std::string BreakdownReason(Breakdown breakdown, const std::string& what, bool greeting,
                            uint32_t idleLimitMs);

#endif
