/*
 * Checks one finished call of the procedure against the rules every call must keep, returning each
 * broken rule as a short text and nothing when all hold. CallProblems reads the CallRecord's done
 * statuses, transcript and messages, judging either the attended ending or the ordinary one. With
 * a fake server it also checks the connections and the command lines received, matching each DELE
 * against a row delivered before it.
 */
#include "tests/support/reliability.h"

#include <algorithm>
#include <utility>

#include "platform/ods.h"

namespace testing_support {

std::string LoopbackAddress(int index) {
  return "127.0." + std::to_string(1 + index / 250) + "." + std::to_string(1 + index % 250);
}

namespace {

bool Deleting(const std::string& command) {
  return command == "READ_DEL" || command == "READ_TOP_DEL" || command == "DEL" ||
         command == "READ_WHOLE_DEL";
}

// The message number of a "DELE n" line, or -1.
long DeletedNumber(const std::string& line) {
  if (line.compare(0, 5, "DELE ") != 0) return -1;
  try {
    // std::stol reads the leading number and ignores what follows, so "DELE 7 x" gives 7; text
    // with no number throws and gives -1.
    return std::stol(line.substr(5));
  } catch (...) {
    return -1;
  }
}

// A row that ends its message: any row of the two-column result set, the
// last part of a whole message.
bool EndsMessage(const host::Row& row) {
  // The first column named last decides; a row with no such column counts as ending its message.
  for (const host::Field& field : row.columns) {
    if (field.name == "last") return field.number == 1;
  }
  return true;
}

}  // namespace

std::vector<std::string> CallProblems(const CallRecord& record, const std::string& command,
                                      const FakePop3Server* server) {
  std::vector<std::string> problems;
  auto problem = [&](std::string text) { problems.push_back(std::move(text)); };

  // Exactly one done status is required, and it must be the last operation.
  if (record.dones.size() != 1) {
    problem(std::to_string(record.dones.size()) + " done statuses");
  } else if (record.transcript.empty() || record.transcript.back().op != "srv_senddone") {
    problem("operations after the done status");
  }
  // The attended ending: the flag seen once, then at once the done status.
  size_t attended = 0;
  for (const host::Event& event : record.transcript) {
    if (event.op == "srv_got_attention") ++attended;
  }
  // Any srv_got_attention makes this an attended call, which must ask once, answer right before
  // srv_senddone, and end with SRV_DONE_MORE, count 0 and XP_ERROR.
  if (attended > 0) {
    const size_t n = record.transcript.size();
    if (attended > 1) problem("the attention flag asked again after it answered TRUE");
    if (n < 2 || record.transcript[n - 2].op != "srv_got_attention") {
      problem("an operation between the attention flag and the done status");
    }
    if (record.dones.size() == 1 &&
        (record.dones[0].status != SRV_DONE_MORE || record.dones[0].count != 0)) {
      problem("an attended call whose done status is not SRV_DONE_MORE without a count");
    }
    if (record.returned != XP_ERROR) problem("an attended call that returned success");
  } else {
    // Informational messages: a failed login's error comes after one, 20002,
    // with the reason; the notes 20003 come after the rows, right before the
    // done status, of a call that ended normally. Neither is the error.
    std::vector<host::Message> errors;
    size_t reasons = 0;
    // Every message that is not informational counts as an error; an informational 20002 is a
    // login reason only with class 0, state 1 and some text, so an empty 20002 is reported as a
    // stray message.
    for (const host::Message& message : record.messages) {
      if (message.type != SRV_MSG_INFO) {
        errors.push_back(message);
      } else if (message.number == 20002 && message.msgClass == 0 && message.state == 1 &&
                 !message.text.empty()) {
        ++reasons;
      } else if (message.number != 20003 || message.msgClass != 0 || message.state != 1) {
        problem("an informational message that is neither 20002 nor 20003, class 0, state 1");
      }
    }
    // A failed login is exactly one error with one of the two connection texts, and then the
    // messages must be just that error and its one reason.
    const bool loginFailed =
        errors.size() == 1 && (errors[0].text == "Can not establish connection to POP3 server." ||
                               errors[0].text == "Can not establish connection to IMAP server.");
    if (loginFailed && (record.messages.size() != 2 || reasons != 1)) {
      problem("a failed login without its reason");
    }
    if (!loginFailed && reasons > 0) problem("a login reason, though the login did not fail");
    bool noteSeen = false;
    // Once a 20003 note has been sent, each later srv_sendrow is reported, one problem per row.
    for (const host::Event& event : record.transcript) {
      if (event.op == "srv_sendmsg" && event.Number("type") == SRV_MSG_INFO &&
          event.Number("number") == 20003) {
        noteSeen = true;
      }
      if (noteSeen && event.op == "srv_sendrow") problem("a row after a note");
    }
    if (errors.size() > 1) problem(std::to_string(errors.size()) + " messages");
    // With an error present, every other message must be a login reason; a note beside the error
    // makes the counts differ.
    if (!errors.empty() && errors.size() + reasons != record.messages.size()) {
      problem("a note and an error");
    }
    if (errors.size() == 1 && record.dones.size() == 1) {
      const host::Message& message = errors[0];
      if (message.number != 20001 || message.type != SRV_MSG_ERROR) problem("not message 20001");
      const size_t n = record.transcript.size();
      if (n < 2 || record.transcript[n - 2].op != "srv_sendmsg") {
        problem("the message does not come right before the done status");
      }
      if (record.dones[0].status != (SRV_DONE_MORE | SRV_DONE_ERROR) ||
          record.dones[0].count != 0) {
        problem("a message without the error done status");
      }
      if (record.returned != XP_ERROR) problem("a message, but the procedure returned success");
    }
    if (errors.empty() && !record.messages.empty() && record.dones.size() == 1) {
      const size_t n = record.transcript.size();
      if (n < 2 || record.transcript[n - 2].op != "srv_sendmsg") {
        problem("the notes do not come right before the done status");
      }
    }
    // A call with no error must end with exactly SRV_DONE_COUNT and return XP_NOERROR, with notes
    // or without.
    if (errors.empty() && record.dones.size() == 1) {
      if (record.dones[0].status != SRV_DONE_COUNT) {
        problem("no message, but not the count status");
      }
      if (record.returned != XP_NOERROR) {
        problem("no message, but the procedure returned failure");
      }
    }
  }
  if (command == "DEL" && !record.rows.empty()) problem("DEL sent rows");
  if (server == nullptr) return problems;

  const int connections = server->Connections();
  if (connections > 1) problem(std::to_string(connections) + " connections");
  // The procedure is given up to 10 s after returning for the server to see its connection end.
  if (connections > 0 && !server->WaitForEnded(connections, std::chrono::seconds(10))) {
    problem("the connection was still open after the call returned");
  }
  const std::vector<std::string> lines = server->Commands();
  const bool deleting = Deleting(command);
  for (size_t at = 0; at < lines.size(); ++at) {
    const std::string& line = lines[at];
    if (!deleting && (DeletedNumber(line) >= 0 || line.compare(0, 4, "QUIT") == 0)) {
      problem(command + " sent " + line);
    }
    const long number = DeletedNumber(line);
    // DEL sends no rows, so its DELE lines are not matched against rows; lines that are not DELE
    // are skipped too.
    if (command == "DEL" || number < 0) continue;
    // The row of this message must have been delivered before the server
    // received the DELE.
    bool deliveredBefore = false;
    // A row matches when it has the DELE's number, was delivered, ends its message, and its
    // linesAtRow entry is no more than at, the DELE's index among the commands: with the DELE at
    // index 3, a row noted at 3 lines passes and one noted at 4 does not.
    for (size_t row = 0; row < record.rows.size(); ++row) {
      if (record.rows[row].id == number && record.rows[row].delivered &&
          EndsMessage(record.rows[row]) &&
          row < record.linesAtRow.size() && record.linesAtRow[row] <= at) {
        deliveredBefore = true;
      }
    }
    if (!deliveredBefore) problem(line + " without a delivered row before it");
  }
  return problems;
}

}  // namespace testing_support
