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
  kStopped         // the caller's stop check ended a wait: the conversation is broken off
};

#endif
