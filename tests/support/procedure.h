// Calls the procedure through the loaded library, as the database server
// does, and runs the command-line host. What one call gave is recorded in
// one type, CallRecord, whichever way it was made.
#ifndef MAILQUARRY_TESTS_SUPPORT_PROCEDURE_H
#define MAILQUARRY_TESTS_SUPPORT_PROCEDURE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/call.h"
#include "host/procedure_library.h"
#include "tests/support/fake_pop3_server.h"

namespace testing_support {

// The library as built (shipped idle limit of 20 s), and the same library
// built with an idle limit of 1 s, for servers that stay silent.
const host::ProcedureLibrary& Procedure();
const host::ProcedureLibrary& ShortWaitProcedure();

std::string BuildPath(const std::string& name);

// One word quoted for /bin/sh.
std::string ShellQuote(const std::string& word);

// Runs a shell command; `status` gets its exit status (-1 when it did not
// exit normally). Returns what it wrote to stdout.
std::string RunCommand(const std::string& command, int* status);

// Runs build/mailquarry-exec with the arguments (each one shell word);
// `status` gets its exit status. Returns what it wrote to stdout.
std::string RunExec(const std::vector<std::string>& args, int* status);

// What one call of the procedure gave and, when it talked to the fake
// server, what the server saw of it.
struct CallRecord {
  int returned = -1;
  std::vector<host::Event> transcript;  // every operation, in order
  std::vector<host::Row> rows;  // every row tried, with whether it was delivered
  std::vector<host::Message> messages;
  std::vector<host::Done> dones;
  // For each row, how many command lines the server had received when the
  // procedure sent it.
  std::vector<size_t> linesAtRow;
  // The server's lines, without CR LF: the first two (USER and PASS, or
  // what came of them), and the requests after them with the receive that
  // brought each; and the messages it deleted.
  std::vector<std::string> login;
  std::vector<std::string> requests;
  std::vector<int> receives;
  std::vector<int> deleted;
  // With the attention flag set while the call ran: the milliseconds from
  // the flag to the return, as the host measured them, and how many of the
  // server's lines it had received when the procedure saw the flag (the
  // srv_got_attention that answered TRUE); -1 otherwise.
  long long msAfterAttention = -1;
  long long linesAtAttention = -1;

  // The count of the last done status; -1 without one.
  int32_t Count() const;
  // Each row's id and its message column; with `delivered`, only the rows
  // the host took.
  std::vector<std::pair<int32_t, std::string>> Pairs(bool delivered = false) const;
  std::vector<int32_t> Ids() const;
  std::vector<std::string> Texts() const;
  // The texts of the messages.
  std::vector<std::string> Notes() const;
  // The columns described.
  int Described() const;
};

// The five parameters of an ordinary call.
std::vector<host::Param> CallParams(const std::string& server, const std::string& user,
                                    const std::string& password, const std::string& command,
                                    int32_t message);

// Runs one call; a call that has not returned after `bound` has hung, and
// the test binary stops at once (FinishWithin). A bound of 0 runs the call
// on the calling thread, as the database server's thread would, with no
// bound of its own. With a server, its log is read at every row, and once
// the call has closed its connection. `onEvent`, when given, sees every
// operation as the procedure makes it, on the thread that runs the call.
CallRecord RunCall(const host::ProcedureLibrary& library, std::vector<host::Param> params,
                   const FakePop3Server* server = nullptr, int failRowsFrom = 0,
                   std::chrono::milliseconds bound = std::chrono::seconds(60),
                   const std::function<void(const host::Event&)>& onEvent = nullptr);

// When the host sets the attention flag during a call: `afterMs` after the
// procedure was called (-1: not by time), or once `afterRows` rows were sent
// (0: not by rows), whichever comes first.
struct Attention {
  int afterMs = -1;
  int afterRows = 0;
};

// As RunCall, with the host setting the attention flag.
CallRecord RunAttendedCall(const host::ProcedureLibrary& library, std::vector<host::Param> params,
                           Attention attention, const FakePop3Server* server = nullptr,
                           std::chrono::milliseconds bound = std::chrono::seconds(60),
                           int failRowsFrom = 0);

// An ordinary call with the five parameters (texts and the message number).
CallRecord Call(const std::string& server, const std::string& user, const std::string& secret,
                const std::string& command, int32_t message,
                const host::ProcedureLibrary& library = Procedure());

// The folder of the test certificates that scripts/tls-env made
// (MQ_TLS_DIR), or "" outside it.
std::string TlsDir();

}  // namespace testing_support

#endif
