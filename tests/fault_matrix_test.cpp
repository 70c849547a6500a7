// Every fault the fake POP3 server can play, and a client that goes away,
// against every command, for one message and for all messages, through the
// loaded library. Each cell has a fake server of its own on port 110 of a
// loopback address of its own, so the cells run in parallel; the cells with
// a silent server use the library built with a 1 s idle limit.
//
// Every cell must pass the checks every call must pass (CallProblems: one
// done status or one message then the error status, the connection closed
// when the call returns, no DELE without a delivered row before it). On top
// of that each fault says what it may do to the result: nothing at all, make
// the login fail, or only cut the result short (the rows are the first rows
// of the clean call, nothing deleted that the clean call keeps). A fault
// that breaks the conversation must end it there: no request after the
// broken one, no QUIT, nothing deleted, DEL counting nothing, and the note
// 20003; so must a refused QUIT, as far as deleting goes. A server that
// refuses every DELE keeps every message, and the deleting READ commands say
// so in a note. The test prints the table of cells and their outcomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_pop3_server.h"
#include "tests/support/procedure.h"
#include "tests/support/reliability.h"

namespace {

using testing_support::CallProblems;
using testing_support::CallRecord;

const std::string kOne =
    "From: bob@example.test\r\n"
    "Subject: one\r\n"
    "\r\n"
    "First body.\r\n";
const std::string kTwo =
    "Subject: two\r\n"
    "\r\n"
    ".leading dot\r\n"
    "..two dots\r\n"
    "last line\r\n";
const std::vector<std::string> kMailbox = {kOne, kTwo};
// The message that the one-message cells ask for, and at which the faults of
// a request strike: the last one, so that the all-messages cells have
// delivered a row before the fault.
constexpr int32_t kTarget = 2;

std::string Text(const std::string& message) { return message.substr(0, message.size() - 2); }
std::string Headers(const std::string& message) {
  return message.substr(0, message.find("\r\n\r\n") + 2);
}

struct Command {
  const char* name;
  const char* verb;  // the request it sends for each message
  bool deleting;
};
const Command kCommands[] = {
    {"READ", "RETR", false},    {"READ_TOP", "TOP", false}, {"READ_DEL", "RETR", true},
    {"READ_TOP_DEL", "TOP", true}, {"LIST", "LIST", false},  {"DEL", "DELE", true},
};

// The request line for message n, as the server logs it.
std::string Request(const Command& command, int32_t n) {
  const std::string line = std::string(command.verb) + " " + std::to_string(n);
  return std::string(command.verb) == "TOP" ? line + " 0" : line;
}

// The row text of a message for the command.
std::string RowText(const Command& command, int32_t n) {
  const std::string& message = kMailbox[static_cast<size_t>(n - 1)];
  const std::string verb = command.verb;
  if (verb == "RETR") return Text(message);
  if (verb == "TOP") return Headers(message);
  return std::to_string(message.size());
}

// The answer the fake server sends to a request, byte for byte.
std::string NormalAnswer(const std::string& verb, int32_t n) {
  if (n < 1 || n > static_cast<int32_t>(kMailbox.size())) return "-ERR no such message\r\n";
  const std::string& message = kMailbox[static_cast<size_t>(n - 1)];
  if (verb == "RETR") {
    return "+OK " + std::to_string(message.size()) + " octets\r\n" +
           FakePop3Server::Stuffed(message);
  }
  if (verb == "TOP") return "+OK\r\n" + FakePop3Server::Stuffed(Headers(message) + "\r\n");
  if (verb == "LIST") return "+OK " + std::to_string(n) + " " + std::to_string(message.size()) + "\r\n";
  return "+OK message " + std::to_string(n) + " deleted\r\n";
}

// A NUL byte after every two bytes.
std::string WithNuls(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    out += bytes[i];
    if (i % 2 == 1) out += '\0';
  }
  return out;
}

// What the clean call of a cell gives.
struct Clean {
  std::vector<std::string> requests;  // after USER and PASS
  std::vector<std::pair<int32_t, std::string>> rows;
  int32_t count = 0;
  std::vector<int> deleted;
};

Clean CleanOutcome(const Command& command, int32_t message) {
  Clean clean;
  const bool rows = std::string(command.verb) != "DELE";
  const std::vector<int32_t> numbers =
      message == 0 ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{message};
  // A walk over all messages first asks what the server can do (this one
  // refuses CAPA, so the walk waits for each answer); DEL does not ask.
  if (message == 0 && rows) clean.requests.push_back("CAPA");
  for (const int32_t n : numbers) {
    clean.requests.push_back(Request(command, n));
    if (rows) clean.rows.emplace_back(n, RowText(command, n));
    if (command.deleting && rows) clean.requests.push_back("DELE " + std::to_string(n));
    if (command.deleting) clean.deleted.push_back(n);
  }
  // The walk over all messages ends at the first refused request.
  if (message == 0) clean.requests.push_back(Request(command, 3));
  if (command.deleting) clean.requests.push_back("QUIT");
  clean.count = static_cast<int32_t>(numbers.size());
  return clean;
}

enum class Effect {
  kNone,        // the same result as the clean call
  kLoginFails,  // the login message, no request after the login
  kCutShort,    // the first rows of the clean call, or fewer deletions
  kAny,         // the content may differ (odd answers); only the common checks
};

struct Fault {
  const char* name;
  Effect effect;
  bool silent;  // the server stays silent somewhere: the 1 s library
  // Scripts the server for a command whose requests use `verb`.
  std::function<void(FakePop3Options&, const std::string& verb)> script;
  int failRowsFrom = 0;
  // Where the conversation breaks down, as the server's fault is scripted
  // ("RETR 2", or "DELE" for the first DELE); none when it does not.
  std::function<std::string(const std::string& verb)> breaksAt = nullptr;
  // The server refuses QUIT: it deletes nothing.
  bool quitRefused = false;
  // Nothing here breaks or goes undeleted: no note may come.
  bool quiet = false;
  // The server refuses every DELE: nothing is deleted, and the deleting
  // READ commands say so in a note (DEL's count says it).
  bool delesRefused = false;
};

std::string At(const std::string& verb) { return verb + " " + std::to_string(kTarget); }
std::string AtFirstDele(const std::string&) { return "DELE"; }
// A fault 20 bytes into answer 2: a LIST answer is shorter, so it is whole
// and the conversation goes on to the next request (if any) before it breaks.
std::string InBody(const std::string& verb) { return verb == "LIST" ? std::string() : At(verb); }

// Whether a logged request line is the one a fault's place names.
bool Matches(const std::string& line, const std::string& at) {
  return line == at || (line.size() > at.size() && line.compare(0, at.size(), at) == 0 &&
                        line[at.size()] == ' ');
}

std::vector<Fault> Faults() {
  using F = FakePop3Fault;
  using O = FakePop3Options;
  const std::string endless = "an endless answer goes on and on\r\n";
  return {
      {"none", Effect::kNone, false, [](O&, const std::string&) {}},
      {"negative greeting", Effect::kLoginFails, false,
       [](O& o, const std::string&) { o.greeting = "-ERR not now\r\n"; }},
      {"refused user", Effect::kLoginFails, false, [](O& o, const std::string&) { o.user = "bob"; }},
      {"refused password", Effect::kLoginFails, false,
       [](O& o, const std::string&) { o.refusePassword = true; }},
      {"refused message 2", Effect::kCutShort, false,
       [](O& o, const std::string&) { o.refusedMessages = {kTarget}; }, 0, nullptr, false, true},
      {"-ERR quoting +OK to request 2", Effect::kCutShort, false,
       [](O& o, const std::string& verb) {
         o.faults = {F::Refused(At(verb), "-ERR no such message (+OK)\r\n")};
       },
       0, nullptr, false, true},
      {"close before the greeting", Effect::kLoginFails, false,
       [](O& o, const std::string&) { o.faults = {F::CloseAt("", 0)}; }},
      {"close in the greeting", Effect::kLoginFails, false,
       [](O& o, const std::string&) { o.faults = {F::CloseAt("", 4)}; }},
      {"close in the answer to PASS", Effect::kLoginFails, false,
       [](O& o, const std::string&) { o.faults = {F::CloseAt("PASS", 3)}; }},
      {"close in the status line of request 2", Effect::kCutShort, false,
       [](O& o, const std::string& verb) { o.faults = {F::CloseAt(At(verb), 3)}; }, 0, At},
      {"close in the body of request 2", Effect::kCutShort, false,
       [](O& o, const std::string& verb) { o.faults = {F::CloseAt(At(verb), 20)}; }, 0, InBody},
      {"close after answering the first DELE", Effect::kCutShort, false,
       [](O& o, const std::string&) { o.faults = {F::CloseAt("DELE", F::kWhole)}; }, 0,
       AtFirstDele},
      {"reset at request 2", Effect::kCutShort, false,
       [](O& o, const std::string& verb) { o.faults = {F::ResetAt(At(verb))}; }, 0, At},
      {"reset in the body of request 2", Effect::kCutShort, false,
       [](O& o, const std::string& verb) { o.faults = {F::ResetAt(At(verb), 20)}; }, 0, InBody},
      {"reset at the first DELE", Effect::kCutShort, false,
       [](O& o, const std::string&) { o.faults = {F::ResetAt("DELE")}; }, 0, AtFirstDele},
      {"late answer to request 2", Effect::kCutShort, true,
       [](O& o, const std::string& verb) { o.faults = {F::Late(At(verb), 1500)}; }, 0, At},
      {"late answer to the first DELE", Effect::kCutShort, true,
       [](O& o, const std::string&) { o.faults = {F::Late("DELE", 1500)}; }, 0, AtFirstDele},
      {"QUIT refused", Effect::kCutShort, false,
       [](O& o, const std::string&) {
         o.faults = {F::Refused("QUIT", "-ERR some deleted messages not removed\r\n")};
       },
       0, nullptr, true},
      {"every DELE refused", Effect::kCutShort, false,
       [](O& o, const std::string&) { o.faults = {F::Refused("DELE", "-ERR read-only\r\n")}; },
       0, nullptr, false, false, true},
      {"text after the size in LIST answers", Effect::kNone, false,
       [](O& o, const std::string&) {
         for (int32_t n = 1; n <= 2; ++n) {
           o.faults.push_back(F::Canned("LIST " + std::to_string(n),
                                        "+OK " + std::to_string(n) + " " +
                                            std::to_string(kMailbox[static_cast<size_t>(n - 1)].size()) +
                                            " octets\r\n"));
         }
       }},
      {"silent at the greeting", Effect::kLoginFails, true,
       [](O& o, const std::string&) { o.faults = {F::SilentAt("")}; }},
      {"silent at USER", Effect::kLoginFails, true,
       [](O& o, const std::string&) { o.faults = {F::SilentAt("USER")}; }},
      {"silent at PASS", Effect::kLoginFails, true,
       [](O& o, const std::string&) { o.faults = {F::SilentAt("PASS")}; }},
      {"silent at request 2", Effect::kCutShort, true,
       [](O& o, const std::string& verb) { o.faults = {F::SilentAt(At(verb))}; }, 0, At},
      {"silent in the body of request 2", Effect::kCutShort, true,
       [](O& o, const std::string& verb) { o.faults = {F::SilentAt(At(verb), 20)}; }, 0, InBody},
      {"silent at the first DELE", Effect::kCutShort, true,
       [](O& o, const std::string&) { o.faults = {F::SilentAt("DELE")}; }, 0, AtFirstDele},
      // The fake server deletes, then never answers: DEL cannot count what
      // it did not see confirmed.
      {"silent at QUIT", Effect::kCutShort, true,
       [](O& o, const std::string&) { o.faults = {F::SilentAt("QUIT")}; }},
      {"status lines in pieces", Effect::kNone, false,
       [](O& o, const std::string&) {
         o.chunkSize = 3;
         o.chunkPauseMs = 2;
       }},
      {"status line apart from the body", Effect::kNone, false,
       [](O& o, const std::string&) { o.statusApart = true; }},
      {"byte at a time", Effect::kNone, false,
       [](O& o, const std::string&) {
         o.chunkSize = 1;
         o.chunkPauseMs = 1;
       }},
      {"NUL bytes in every answer", Effect::kNone, false,
       [](O& o, const std::string&) {
         o.greeting = WithNuls(o.greeting);
         o.faults = {F::Canned("USER", WithNuls("+OK send PASS\r\n")),
                     F::Canned("PASS", WithNuls("+OK logged in\r\n")),
                     F::Canned("QUIT", WithNuls("+OK bye\r\n"))};
         for (const char* verb : {"RETR", "TOP", "LIST", "DELE"}) {
           for (int32_t n = 1; n <= 3; ++n) {
             o.faults.push_back(
                 F::Canned(std::string(verb) + " " + std::to_string(n), WithNuls(NormalAnswer(verb, n))));
           }
         }
       }},
      {"+OK in the middle of the greeting", Effect::kNone, false,
       [](O& o, const std::string&) { o.greeting = "* hello, +OK, go on\r\n"; }},
      {"lower-case +ok to request 2", Effect::kCutShort, false,
       [](O& o, const std::string& verb) { o.faults = {F::Canned(At(verb), "+ok\r\n")}; }},
      {"LF-only line ends in answer 2", Effect::kCutShort, true,
       [](O& o, const std::string& verb) { o.faults = {F::Canned(At(verb), "+OK\n.\n")}; }, 0,
       At},
      {"empty answer with end marker to 2", Effect::kAny, false,
       [](O& o, const std::string& verb) { o.faults = {F::Canned(At(verb), "+OK\r\n.\r\n")}; }},
      {"stray line after answer 1", Effect::kAny, false,
       [](O& o, const std::string& verb) {
         o.faults = {F::Canned(verb + " 1", NormalAnswer(verb, 1) + "+OK stray\r\n")};
       }},
      {"endless status line to request 2", Effect::kCutShort, false,
       [](O& o, const std::string& verb) {
         o.faults = {F::Endless(At(verb), "+OK ", "0123456789", 500)};
       },
       0, At},
      {"endless body to request 2", Effect::kAny, false,
       [endless](O& o, const std::string& verb) {
         o.faults = {F::Endless(At(verb), "+OK\r\n", endless, 500)};
       }},
      {"client gone at the first row", Effect::kAny, false, [](O&, const std::string&) {}, 1},
      {"client gone at the second row", Effect::kAny, false, [](O&, const std::string&) {}, 2},
  };
}

// The command columns, and the two that stop the call.
enum class Column { kCommand, kAttention, kBudget };
// What the call is held to: the promise is 0.5 s after the flag, and the
// budget's 1 s plus its ending's 5 s; these bounds on top only catch a call
// that did not stop, on a machine that runs every cell at once.
constexpr long long kAttentionBoundMs = 2000;
constexpr double kBudgetBoundSeconds = 8.0;
const Command kReadDel = {"READ_DEL", "RETR", true};

struct Cell {
  const Fault* fault;
  const Command* command;
  int32_t message;
  std::string address;
  Column column = Column::kCommand;
  // Filled in by the run.
  CallRecord record;
  double seconds = 0;
  std::vector<std::string> requests;
  std::vector<int> deleted;
  std::vector<std::string> problems;
};

void RunCell(Cell& cell) {
  FakePop3Options options;
  options.address = cell.address;
  options.messages = kMailbox;
  cell.fault->script(options, cell.command->verb);
  FakePop3Server server(options);
  // The columns that stop the call wait as long as the shipped library.
  const host::ProcedureLibrary& library =
      cell.fault->silent && cell.column == Column::kCommand ? testing_support::ShortWaitProcedure()
                                                            : testing_support::Procedure();
  const std::string where =
      cell.column == Column::kBudget ? "pop3://" + cell.address + "?timeout=1" : cell.address;
  testing_support::Attention attention;
  if (cell.column == Column::kAttention) attention = {300, 1};
  const auto start = std::chrono::steady_clock::now();
  cell.record = testing_support::RunAttendedCall(
      library, testing_support::CallParams(where, "alice", "secret", cell.command->name, cell.message),
      attention, &server, std::chrono::seconds(30), cell.fault->failRowsFrom);
  cell.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cell.problems = CallProblems(cell.record, cell.command->name, &server);
  const std::vector<std::string> lines = server.Commands();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, 5, "USER ") != 0 && lines[i].compare(0, 5, "PASS ") != 0) {
      cell.requests.push_back(lines[i]);
    }
  }
  cell.deleted = server.Deleted();
}

bool Attended(const CallRecord& record) {
  return std::any_of(record.transcript.begin(), record.transcript.end(),
                     [](const host::Event& event) { return event.op == "srv_got_attention"; });
}

// The checks of the fault's effect, against the clean outcome.
void CheckEffect(Cell& cell) {
  const Clean clean = CleanOutcome(*cell.command, cell.message);
  const CallRecord& record = cell.record;
  auto problem = [&](const std::string& text) { cell.problems.push_back(text); };
  if (cell.column == Column::kAttention && Attended(record)) {
    // Whatever the fault, a cancelled call deletes nothing and ends at once.
    if (std::find(cell.requests.begin(), cell.requests.end(), "QUIT") != cell.requests.end()) {
      problem("QUIT after the attention flag");
    }
    if (!cell.deleted.empty()) problem("deleted after the attention flag");
    if (record.msAfterAttention < 0 || record.msAfterAttention > kAttentionBoundMs) {
      problem("returned " + std::to_string(record.msAfterAttention) + " ms after the flag");
    }
    return;
  }
  if (cell.column == Column::kBudget) {
    if (cell.seconds > kBudgetBoundSeconds) {
      problem("took " + std::to_string(cell.seconds) + " s with a budget of 1 s");
    }
    // The faults that a silent server breaks were scripted for the 1 s idle
    // limit; here the budget ends them first, as a refused request would.
    if (cell.fault->silent || cell.fault->effect == Effect::kNone) {
      const bool failed = record.returned != 0;
      const bool prefix = record.rows.size() <= clean.rows.size();
      if (!failed && !prefix) problem("more rows than the clean call");
      for (const int number : cell.deleted) {
        if (std::find(clean.deleted.begin(), clean.deleted.end(), number) == clean.deleted.end()) {
          problem("deleted " + std::to_string(number) + ", which the clean call keeps");
        }
      }
      return;
    }
  }
  std::vector<std::pair<int32_t, std::string>> rows;
  int delivered = 0;
  for (const host::Row& row : record.rows) {
    rows.emplace_back(row.id, row.message);
    if (row.delivered) ++delivered;
  }
  const int32_t count = record.dones.empty() ? -1 : record.dones[0].count;
  const bool failed = record.returned != 0;
  // Every walk ends at a row that could not be sent: the count is the rows
  // delivered.
  if (!failed && std::string(cell.command->verb) != "DELE" && count != delivered) {
    problem("count " + std::to_string(count) + " for these rows");
  }
  bool noted = false;
  for (const host::Message& message : record.messages) noted |= message.number == 20003;
  const bool quit = std::find(cell.requests.begin(), cell.requests.end(), "QUIT") !=
                    cell.requests.end();
  if (cell.fault->quiet && noted) problem("a note, though nothing broke");

  // A conversation that broke down ends there: no request after it, no
  // QUIT, nothing deleted, and a note says so.
  if (cell.fault->breaksAt && !failed) {
    const std::string at = cell.fault->breaksAt(cell.command->verb);
    const auto hit = at.empty() ? cell.requests.end()
                                : std::find_if(cell.requests.begin(), cell.requests.end(),
                                               [&](const std::string& line) {
                                                 return Matches(line, at);
                                               });
    if (hit != cell.requests.end()) {
      if (hit + 1 != cell.requests.end()) problem("a request after the broken " + *hit);
      if (quit) problem("QUIT after a broken exchange");
      if (!cell.deleted.empty()) problem("deleted after a broken exchange");
      if (!noted) problem("no note after a broken exchange");
      if (std::string(cell.command->verb) == "DELE" && count != 0) problem("DEL counted");
    }
  }
  // A refused QUIT deletes nothing; DEL counts nothing; a note says so.
  if (cell.fault->quitRefused && cell.command->deleting && !failed) {
    if (!cell.deleted.empty()) problem("deleted, though QUIT was refused");
    if (!noted) problem("no note for the refused QUIT");
    if (std::string(cell.command->verb) == "DELE" && count != 0) problem("DEL counted");
  }

  if (cell.fault->delesRefused && cell.command->deleting && !failed) {
    if (!cell.deleted.empty()) problem("deleted, though every DELE was refused");
    const bool rowsCame = std::string(cell.command->verb) != "DELE" && delivered > 0;
    if (rowsCame && !noted) problem("no note for the refused DELEs");
    if (!rowsCame && noted) problem("a note, though no row was to be deleted");
  }

  switch (cell.fault->effect) {
    case Effect::kNone:
      if (record.returned != 0) problem("failed");
      if (noted) problem("a note, though the clean call has none");
      if (rows != clean.rows) problem("rows differ from the clean call");
      if (count != clean.count) problem("count differs from the clean call");
      if (cell.requests != clean.requests) problem("requests differ from the clean call");
      if (cell.deleted != clean.deleted) problem("deletions differ from the clean call");
      break;
    case Effect::kLoginFails:
      if (record.messages.empty() ||
          record.messages.back().text != "Can not establish connection to POP3 server.") {
        problem("no login message");
      }
      if (!rows.empty() || !cell.requests.empty()) problem("requests after a failed login");
      break;
    case Effect::kCutShort: {
      if (record.returned != 0) problem("failed");
      const bool prefix = rows.size() <= clean.rows.size() &&
                          std::equal(rows.begin(), rows.end(), clean.rows.begin());
      if (!prefix) problem("rows are not the first rows of the clean call");
      if (count > clean.count) problem("count above the clean call's");
      for (const int number : cell.deleted) {
        if (std::find(clean.deleted.begin(), clean.deleted.end(), number) == clean.deleted.end()) {
          problem("deleted " + std::to_string(number) + ", which the clean call keeps");
        }
      }
      break;
    }
    case Effect::kAny:
      break;
  }
}

// A short word for the table: "ERR" for a failed call, "A" for one that
// ended at the attention flag, otherwise the rows delivered (r), the count
// (c) and the messages deleted (d); "t" when the budget ran out.
std::string Summary(const Cell& cell) {
  if (Attended(cell.record)) {
    return "A " + std::to_string(cell.record.rows.size()) + "r" + (cell.problems.empty() ? "" : "!");
  }
  if (cell.record.returned != 0) return cell.problems.empty() ? "ERR" : "ERR!";
  int delivered = 0;
  for (const host::Row& row : cell.record.rows) delivered += row.delivered ? 1 : 0;
  std::string text = std::string(cell.command->verb) == "DELE"
                         ? "c" + std::to_string(cell.record.dones.empty() ? -1 : cell.record.dones[0].count)
                         : std::to_string(delivered) + "r";
  if (cell.command->deleting) text += " d" + std::to_string(cell.deleted.size());
  for (const host::Message& message : cell.record.messages) {
    if (message.number != 20003) continue;
    text += message.text.compare(0, 36, "The call stopped at its time limit o") == 0 ? " t" : " n";
  }
  return cell.problems.empty() ? text : text + "!";
}

TEST(FaultMatrix, EveryFaultAgainstEveryCommand) {
  const std::vector<Fault> faults = Faults();
  std::vector<Cell> cells;
  for (const Fault& fault : faults) {
    for (const Command& command : kCommands) {
      for (const int32_t message : {kTarget, 0}) {
        Cell cell;
        cell.fault = &fault;
        cell.command = &command;
        cell.message = message;
        cell.address = testing_support::LoopbackAddress(static_cast<int>(cells.size()));
        cells.push_back(cell);
      }
    }
    for (const Column column : {Column::kAttention, Column::kBudget}) {
      Cell cell;
      cell.fault = &fault;
      cell.command = &kReadDel;
      cell.message = 0;
      cell.column = column;
      cell.address = testing_support::LoopbackAddress(static_cast<int>(cells.size()));
      cells.push_back(cell);
    }
  }

  // Load both libraries before the workers share them.
  testing_support::Procedure();
  testing_support::ShortWaitProcedure();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const size_t kWorkers = 24;
  for (size_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < cells.size(); i = next++) RunCell(cells[i]);
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  size_t passed = 0;
  for (Cell& cell : cells) {
    CheckEffect(cell);
    if (cell.problems.empty()) {
      ++passed;
      continue;
    }
    std::string all;
    for (const std::string& problem : cell.problems) all += "\n  " + problem;
    const char* column = cell.column == Column::kAttention ? " (attention)"
                         : cell.column == Column::kBudget  ? " (budget)"
                                                           : "";
    ADD_FAILURE() << cell.fault->name << ", " << cell.command->name << " " << cell.message << column
                  << ":" << all;
  }
  long long slowest = -1;
  for (const Cell& cell : cells) {
    if (cell.column == Column::kAttention) slowest = std::max(slowest, cell.record.msAfterAttention);
  }

  // The table: one line per fault, a column per command and message number,
  // then the attention and the budget.
  const size_t perFault = 2 * (sizeof kCommands / sizeof kCommands[0]) + 2;
  std::printf("\n%-40s", "fault \\ command, message");
  for (const Command& command : kCommands) std::printf(" %-19s", command.name);
  std::printf(" %-9s %-9s", "attention", "budget");
  std::printf("\n%-40s", "");
  for (size_t c = 0; c < sizeof kCommands / sizeof kCommands[0]; ++c) {
    std::printf(" %-9d %-9d", kTarget, 0);
  }
  std::printf(" %-9s %-9s\n", "READ_DEL 0", "READ_DEL 0");
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i % perFault == 0) std::printf("%-40s", cells[i].fault->name);
    std::printf(" %-9s", Summary(cells[i]).c_str());
    if (i % perFault == perFault - 1) std::printf("\n");
  }
  std::printf(
      "r rows delivered, c count, d messages deleted, n the note 20003, t the note that the\n"
      "time limit ran out, A ended at the attention flag, ERR the error message; ! a failed check\n"
      "attention: the flag once the first row was sent or after 300 ms; budget: timeout=1\n"
      "fault matrix: %zu cells, %zu passed, %zu failed, %zu workers, %.1f s; the slowest return\n"
      "after the attention flag: %lld ms\n",
      cells.size(), passed, cells.size() - passed, kWorkers, seconds, slowest);
}

}  // namespace
