#include "wire/breakdown.h"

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
    case Breakdown::kNone:
    case Breakdown::kFailed:
    case Breakdown::kOutOfStep:
      break;
  }
  return "the connection failed while waiting for " + (greeting ? what : "the answer to " + what);
}
