// What the reliability tests share: the fake servers' own addresses, and the
// checks that every call must pass whatever the server did.
#ifndef MAILQUARRY_TESTS_SUPPORT_RELIABILITY_H
#define MAILQUARRY_TESTS_SUPPORT_RELIABILITY_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/call.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/procedure.h"

namespace testing_support {

// A loopback address of its own for the index (0, 1, ...): 127.0.1.1,
// 127.0.1.2, ... Every address of 127.0.0.0/8 is on the namespace's lo, so
// each fake server can listen on port 110 of its own address.
std::string LoopbackAddress(int index);

// What must hold for every call, whatever the server did: exactly one done
// status, and right before it either at most one message, 20001, with the
// error status and return value 1, or informational notes (20003, class 0,
// state 1) after the rows, with the count status and return value 0; no
// operation after the done status. A call the client cancelled (the host's
// srv_got_attention answered TRUE) ends right there: the done status without
// a count and without the error flag comes next, nothing is sent after the
// flag was seen, and the return value is 1. For a call that
// talked to `server` (which must have served nothing else): it made at most
// one connection, which is closed (the server sees its end within a
// generous bound); the deleting READ commands sent DELE n only for a row n
// that was delivered (for whole messages, its last part), and only after
// that row; the other READ commands and
// LIST sent neither DELE nor QUIT; DEL sent no row. Returns the problems
// found, empty when there are none.
std::vector<std::string> CallProblems(const CallRecord& record, const std::string& command,
                                      const FakePop3Server* server);

}  // namespace testing_support

#endif
