/*
 * Loads each variant of the procedure library once, runs shell commands and the command-line host,
 * and drives one call of the procedure through host::Call into a CallRecord. RunCall,
 * RunAttendedCall and Call all end in Run, which sets the call's faults and attention flag,
 * watches each operation to note how far the fake server's log had got, and runs the call under a
 * time bound or on the calling thread. With a server, Run then waits for its connection to end
 * before splitting the server's log into login lines and requests.
 */
#include "tests/support/procedure.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testing_support {

// MQ_BUILD_DIR comes from the build, and names are joined under it with one slash, so
// "mailquarry-exec" becomes MQ_BUILD_DIR/mailquarry-exec.
std::string BuildPath(const std::string& name) { return std::string(MQ_BUILD_DIR) + "/" + name; }

const host::ProcedureLibrary& Procedure() {
  // As a function-local static the library is loaded on the first call only, and every later
  // caller gets the same object; ShortWaitProcedure keeps its own.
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
      // Each quote closes the quoted word, adds an escaped quote and reopens it: it's becomes
      // 'it'\''s', which /bin/sh reads back as the one word it's.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string RunCommand(const std::string& command, int* status) {
  FILE* pipe = popen(command.c_str(), "r");
  // Only a shell that cannot be started throws; a command that runs and fails is reported through
  // status.
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // All of stdout is read to end of file before pclose waits for the child; a child ended by a
  // signal gives a status of -1.
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

std::string RunExec(const std::vector<std::string>& args, int* status) {
  // The program's path is quoted as well, so a build folder with spaces still makes one shell
  // word.
  std::string command = ShellQuote(BuildPath("mailquarry-exec"));
  for (const std::string& arg : args) command += " " + ShellQuote(arg);
  return RunCommand(command, status);
}

int32_t CallRecord::Count() const { return dones.empty() ? -1 : dones.back().count; }

std::vector<std::pair<int32_t, std::string>> CallRecord::Pairs(bool delivered) const {
  std::vector<std::pair<int32_t, std::string>> pairs;
  for (const host::Row& row : rows) {
    if (!delivered || row.delivered) pairs.emplace_back(row.id, row.message);
  }
  return pairs;
}

std::vector<int32_t> CallRecord::Ids() const {
  std::vector<int32_t> ids;
  for (const host::Row& row : rows) ids.push_back(row.id);
  return ids;
}

std::vector<std::string> CallRecord::Texts() const {
  std::vector<std::string> texts;
  for (const host::Row& row : rows) texts.push_back(row.message);
  return texts;
}

std::vector<std::string> CallRecord::Notes() const {
  std::vector<std::string> texts;
  for (const host::Message& message : messages) texts.push_back(message.text);
  return texts;
}

int CallRecord::Described() const {
  int described = 0;
  for (const host::Event& event : transcript) {
    if (event.op == "srv_describe") ++described;
  }
  return described;
}

std::vector<host::Param> CallParams(const std::string& server, const std::string& user,
                                    const std::string& password, const std::string& command,
                                    int32_t message) {
  return {host::Param::Text(server), host::Param::Text(user), host::Param::Text(password),
          host::Param::Text(command), host::Param::Int(message)};
}

namespace {

CallRecord Run(const host::ProcedureLibrary& library, std::vector<host::Param> params,
               const FakePop3Server* server, int failRowsFrom, Attention attention,
               std::chrono::milliseconds bound,
               const std::function<void(const host::Event&)>& onEvent) {
  host::Call call(std::move(params));
  // The defaults leave each setting off: failRowsFrom 0, afterMs -1 and afterRows 0 mean no
  // failing rows and no attention flag, which is what RunCall's Attention() gives.
  if (failRowsFrom > 0) call.FailRowsFrom(failRowsFrom);
  if (attention.afterMs >= 0) call.AttentionAfterMs(attention.afterMs);
  if (attention.afterRows > 0) call.AttentionAfterRows(attention.afterRows);
  CallRecord record;
  call.Observe(
      [&](const host::Event& event) {
        // The callback runs as each operation happens, so the log size taken here is how many
        // lines the server had when this row was sent; linesAtRow gets one entry per srv_sendrow,
        // in row order.
        if (server != nullptr && event.op == "srv_sendrow") {
          record.linesAtRow.push_back(server->Log().size());
        }
        // Only the first srv_got_attention is recorded; later ones leave linesAtAttention as it
        // was.
        if (server != nullptr && event.op == "srv_got_attention" && record.linesAtAttention < 0) {
          record.linesAtAttention = static_cast<long long>(server->Log().size());
        }
        if (onEvent) onEvent(event);
      },
      true);
  // A bound of 0 runs Execute directly on this thread; any other bound goes through FinishWithin,
  // which stops the test binary if the call has not returned in time.
  if (bound.count() == 0) {
    record.returned = library.Execute(call);
  } else {
    FinishWithin(bound, "a call of the procedure",
                 [&] { record.returned = library.Execute(call); });
  }
  record.transcript = call.Transcript();
  record.rows = call.Rows();
  record.messages = call.Messages();
  record.dones = call.Dones();
  record.msAfterAttention = call.AttentionToReturnMs();
  if (server == nullptr) return record;
  // The procedure has closed its connection; wait until the server saw that.
  EXPECT_TRUE(server->WaitForEnded(server->Connections()));
  const std::vector<FakePop3Server::LoggedLine> log = server->Log();
  for (size_t i = 0; i < log.size(); ++i) {
    std::string line = log[i].bytes;
    // LF is removed and then CR, so lines ending in CR LF or in LF alone both lose their ending,
    // and a line with neither keeps all its bytes.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first two logged lines are the login; from the third on each line is a request, paired
    // by index with the receive that brought it.
    if (i < 2) {
      record.login.push_back(line);
    } else {
      record.requests.push_back(line);
      record.receives.push_back(log[i].receive);
    }
  }
  record.deleted = server->Deleted();
  return record;
}

}  // namespace

CallRecord RunCall(const host::ProcedureLibrary& library, std::vector<host::Param> params,
                   const FakePop3Server* server, int failRowsFrom,
                   std::chrono::milliseconds bound,
                   const std::function<void(const host::Event&)>& onEvent) {
  return Run(library, std::move(params), server, failRowsFrom, Attention(), bound, onEvent);
}

CallRecord RunAttendedCall(const host::ProcedureLibrary& library, std::vector<host::Param> params,
                           Attention attention, const FakePop3Server* server,
                           std::chrono::milliseconds bound, int failRowsFrom) {
  return Run(library, std::move(params), server, failRowsFrom, attention, bound, nullptr);
}

CallRecord Call(const std::string& server, const std::string& user, const std::string& secret,
                const std::string& command, int32_t message,
                const host::ProcedureLibrary& library) {
  // Runs with the default 60 s bound and no server, so only the host's side of the call is
  // recorded.
  return RunCall(library, CallParams(server, user, secret, command, message));
}

std::string TlsDir() {
  const char* dir = std::getenv("MQ_TLS_DIR");
  return dir != nullptr ? dir : "";
}

}  // namespace testing_support
