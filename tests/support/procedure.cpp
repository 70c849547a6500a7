#include "tests/support/procedure.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {

std::string BuildPath(const std::string& name) { return std::string(MQ_BUILD_DIR) + "/" + name; }

const host::ProcedureLibrary& Procedure() {
  static const host::ProcedureLibrary library(BuildPath("libmailquarry.so"));
  return library;
}

const host::ProcedureLibrary& ShortWaitProcedure() {
  static const host::ProcedureLibrary library(BuildPath("libmailquarry-shortwait.so"));
  return library;
}

std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string RunCommand(const std::string& command, int* status) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

std::string RunExec(const std::vector<std::string>& args, int* status) {
  std::string command = ShellQuote(BuildPath("mailquarry-exec"));
  for (const std::string& arg : args) command += " " + ShellQuote(arg);
  return RunCommand(command, status);
}

CallOutcome Call(const std::string& server, const std::string& user, const std::string& secret,
                 const std::string& command, int32_t message, const host::ProcedureLibrary& library) {
  host::Call call({host::Param::Text(server), host::Param::Text(user), host::Param::Text(secret),
                   host::Param::Text(command), host::Param::Int(message)});
  CallOutcome outcome;
  outcome.value = library.Execute(call);
  for (const host::Row& row : call.Rows()) {
    outcome.ids.push_back(row.id);
    outcome.texts.push_back(row.message);
  }
  for (const host::Message& m : call.Messages()) outcome.messages.push_back(m.text);
  if (!call.Dones().empty()) outcome.count = call.Dones().back().count;
  return outcome;
}

std::string TlsDir() {
  const char* dir = std::getenv("MQ_TLS_DIR");
  return dir != nullptr ? dir : "";
}

}  // namespace testing_support
