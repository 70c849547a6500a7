/*
 * Turns a Breakdown into a sentence that names the exchange it ended. It also sends a buffer
 * through a CTcpSocket until every byte has gone out, and maps a failed send to the Breakdown that
 * explains it. The results of SendWhole are the same values that BreakdownReason puts into words.
 */
#include "wire/breakdown.h"

#include "wire/tcp_socket.h"

std::string BreakdownReason(Breakdown breakdown, const std::string& what, bool greeting,
                            uint32_t idleLimitMs) {
  switch (breakdown) {
    case Breakdown::kNotSentInTime:
      return what + " could not be sent (no room within the time limit)";
    case Breakdown::kNotSent:
      return what + " could not be sent (the connection failed)";
    case Breakdown::kLineTooLong:
      return "the answer to " + what + " is a line too long";
    case Breakdown::kClosed:
      return "the server closed the connection before " + (greeting ? what : "answering " + what);
    case Breakdown::kSilent: {
      // The limit is rounded up to whole seconds: 1500 ms gives 2 and 1000 gives 1. Only exactly 1
      // takes the singular.
      const uint32_t seconds = (idleLimitMs + 999) / 1000;
      return "no " + (greeting ? std::string("greeting") : "answer to " + what) + " within " +
             std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    }
    case Breakdown::kStopped:
      return "stopped while waiting for " + (greeting ? what : "the answer to " + what);
    case Breakdown::kNotImap:
      return "the answer to " + what + " is not IMAP";
    case Breakdown::kBye:
      return "the server said BYE and closed the connection before " +
             (greeting ? what : "answering " + what);
    // These three have no wording of their own, so they fall through to the general
    // connection-failed sentence after the switch.
    case Breakdown::kNone:
    case Breakdown::kFailed:
    case Breakdown::kOutOfStep:
      break;
  }
  return "the connection failed while waiting for " + (greeting ? what : "the answer to " + what);
}

Breakdown SendWhole(CTcpSocket& transport, const char* data, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    const int now = transport.Send(data + sent, static_cast<int>(length - sent));
    // A send that moves no bytes ends the loop. Stopped is checked before TimedOut, so a stop wins
    // over a timeout. Bytes already sent stay sent.
    if (now < 1) {
      return transport.Stopped()    ? Breakdown::kStopped
             : transport.TimedOut() ? Breakdown::kNotSentInTime
                                    : Breakdown::kNotSent;
    }
    sent += static_cast<size_t>(now);
  }
  return Breakdown::kNone;
}
