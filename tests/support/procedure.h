// Calls the procedure through the loaded library, as the database server
// does, and runs the command-line host.
#ifndef MAILQUARRY_TESTS_SUPPORT_PROCEDURE_H
#define MAILQUARRY_TESTS_SUPPORT_PROCEDURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/call.h"
#include "host/procedure_library.h"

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

// What one call of the procedure gave: its return value, its rows, the
// texts of its messages and the count of its last done status.
struct CallOutcome {
  int value = -1;
  std::vector<int32_t> ids;
  std::vector<std::string> texts;
  std::vector<std::string> messages;
  int32_t count = -1;
};

// Calls the procedure with the five parameters (texts and the message number).
CallOutcome Call(const std::string& server, const std::string& user, const std::string& secret,
                 const std::string& command, int32_t message,
                 const host::ProcedureLibrary& library = Procedure());

// The folder of the test certificates that scripts/tls-env made
// (MQ_TLS_DIR), or "" outside it.
std::string TlsDir();

}  // namespace testing_support

#endif
