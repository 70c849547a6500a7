#include <climits>

#include "procedure/due_requests.h"
#include "procedure/messages.h"
#include "procedure/procedure.h"

#ifndef MAILQUARRY_IDLE_LIMIT_MS
#define MAILQUARRY_IDLE_LIMIT_MS 20000
#endif

namespace {

constexpr uint32_t kIdleLimitMs = MAILQUARRY_IDLE_LIMIT_MS;
// The informational message that says why the login failed.
constexpr int32_t kLoginFailureInfo = 20002;

void DescribeColumns(SRV_PROC* srvproc) {
  char id[] = "id";
  char message[] = "message";
  srv_describe(srvproc, 1, id, SRV_NULLTERM, SRVINT4, 1, SRVINT4, 1, nullptr);
  srv_describe(srvproc, 2, message, SRV_NULLTERM, SRVBIGVARCHAR, kRowLimit, SRVBIGVARCHAR, 0,
               nullptr);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The size in a LIST answer. For "+OK n size" followed by a space or the
// line end (RFC 1939 allows more after the size), the size; any other answer
// keeps the older rule: what follows the last space, less its CR LF.
void ShortenListing(CText& text) {
  const char* data = text.Data();
  const size_t length = text.Length();
  if (text.StartsWith("+OK ")) {
    size_t at = 4;
    while (at < length && IsDigit(data[at])) ++at;
    if (at > 4 && at < length && data[at] == ' ') {
      const size_t size = ++at;
      while (at < length && IsDigit(data[at])) ++at;
      const bool ends = at < length && (data[at] == ' ' || (at + 2 == length && data[at] == '\r' &&
                                                             data[at + 1] == '\n'));
      if (at > size && ends) {
        text.Keep(size, at - size);
        return;
      }
    }
  }
  const size_t space = text.FindLast(' ');
  if (space == CText::npos) return;
  const long long count = static_cast<long long>(length) - static_cast<long long>(space) - 3;
  if (count <= 0) {
    text.Clear();
    return;
  }
  text.Keep(space + 1, static_cast<size_t>(count));
}

// Returns the count: the rows delivered.
int32_t ReadMessages(SRV_PROC* srvproc, const CText& command, int32_t message,
                     CommandState& state) {
  const bool deleting = command.Find("DEL") != CText::npos;
  const bool headers = command.Find("TOP") != CText::npos;
  int32_t cut = 0;
  bool wasCut = false;  // the message fetched last was cut to fit its row
  auto fetch = [&](int32_t number) {
    const bool fetched = headers ? state.session.Top(state.response, number)
                                 : state.session.Retr(state.response, number);
    wasCut = fetched && state.session.LastBodyLength() > static_cast<uint64_t>(kRowLimit);
    if (wasCut) ++cut;
    return fetched;
  };

  Deletions deletions;
  if (message == 0) {
    while (fetch(state.counter)) {
      const bool delivered = SendRow(state.response, state.counter, srvproc);
      state.response.Clear();
      // When the client has gone, the walk ends: nothing more is asked for,
      // and the message is not deleted.
      if (!delivered) break;
      const bool goOn = !deleting || Delete(state.counter, wasCut, state, deletions);
      if (state.counter == INT32_MAX) break;
      ++state.counter;
      if (!goOn) break;
    }
  } else if (fetch(message)) {
    const bool delivered = SendRow(state.response, message, srvproc);
    state.response.Clear();
    if (delivered) {
      state.counter = 2;
      if (deleting) Delete(message, wasCut, state, deletions);
    }
  }
  Finish(srvproc, deleting, deletions, state);
  if (cut > 0) {
    SendNote(srvproc, CutNote(cut, headers, deletions.committed ? deletions.cutAccepted : 0));
  }
  return state.counter - 1;
}

// The all-messages walk of the READ family and LIST against a server that
// pipelines: up to kWindow requests go out ahead of the answer being read,
// and DELE n goes out with the next requests once row n was delivered, never
// before. The rows, the count and the deletions are those of the walk that
// waits for each answer: the walk ends at the first refused request or
// undelivered row, and the answers to the requests already sent beyond it
// are read and dropped. Returns the count: the rows delivered.
int32_t PipelinedWalk(SRV_PROC* srvproc, CPop3Session::Request fetch, bool deleting,
                      int32_t messages, CommandState& state) {
  CPop3Session& session = state.session;
  // The requests whose answers are due: at most kWindow fetches and,
  // between them, the DELEs of rows already delivered (of a row cut to fit,
  // or not).
  enum class Kind { kFetch, kDele, kDeleOfCut };
  CDueRequests<Kind, 2 * kWindow + 2> due;

  Deletions deletions;
  int32_t rows = 0;
  int32_t cut = 0;
  int32_t next = 1;       // the next message to ask for
  int fetches = 0;        // fetches due
  bool asking = true;     // more messages are asked for
  bool taking = true;     // answers still become rows
  // The last message asked for ahead: STAT's count plus one, the first one
  // the server should refuse, so that the walk asks for none beyond it that
  // the walk that waits would not (servers end a conversation that brings
  // too many refused requests: Dovecot after 20). STAT bounds only how far
  // ahead the walk asks: while the server gives messages beyond it, the
  // walk goes on one request at a time, as the walk that waits does.
  int64_t bound = static_cast<int64_t>(messages) + 1;
  auto askAhead = [&] {
    while (asking && fetches < kWindow && next <= bound) {
      if (!session.Queue(fetch, next)) {
        asking = false;
        return;
      }
      due.Push(Kind::kFetch, next);
      ++fetches;
      if (next == INT32_MAX) asking = false;
      else ++next;
    }
  };

  askAhead();
  while (!due.Empty() && !session.Broken()) {
    const auto answer = due.Pop();
    if (answer.kind != Kind::kFetch) {
      CText status;
      const bool positive = session.ReadStatusAnswer(status);
      deletions.Count(positive, session.Broken(), answer.kind == Kind::kDeleOfCut);
      continue;
    }
    --fetches;
    const bool positive = fetch == CPop3Session::Request::kList
                              ? session.ReadStatusAnswer(state.response)
                              : session.ReadBodyAnswer(state.response);
    if (!taking || !positive) {
      // The end of the walk, or an answer to a request beyond it.
      taking = asking = false;
      state.response.Clear();
      continue;
    }
    if (fetch == CPop3Session::Request::kList) ShortenListing(state.response);
    const bool wasCut = fetch != CPop3Session::Request::kList &&
                        session.LastBodyLength() > static_cast<uint64_t>(kRowLimit);
    if (wasCut) ++cut;
    const bool delivered = SendRow(state.response, answer.number, srvproc);
    state.response.Clear();
    if (!delivered) {
      taking = asking = false;
      continue;
    }
    ++rows;
    if (deleting) {
      deletions.sent = true;
      if (!session.Queue(CPop3Session::Request::kDele, answer.number)) break;
      due.Push(wasCut ? Kind::kDeleOfCut : Kind::kDele, answer.number);
    }
    if (answer.number >= bound) bound = static_cast<int64_t>(answer.number) + 1;
    askAhead();
  }
  Finish(srvproc, deleting, deletions, state);
  if (cut > 0) {
    SendNote(srvproc, CutNote(cut, fetch == CPop3Session::Request::kTop,
                              deletions.committed ? deletions.cutAccepted : 0));
  }
  return rows;
}

int32_t ListMessages(SRV_PROC* srvproc, int32_t message, CommandState& state) {
  Deletions none;
  if (message == 0) {
    while (state.session.List(state.response, state.counter)) {
      ShortenListing(state.response);
      const bool delivered = SendRow(state.response, state.counter, srvproc);
      state.response.Clear();
      if (!delivered) break;
      if (state.counter == INT32_MAX) break;
      ++state.counter;
    }
  } else if (state.session.List(state.response, message)) {
    ShortenListing(state.response);
    if (SendRow(state.response, message, srvproc)) state.counter = 2;
  }
  Finish(srvproc, false, none, state);
  return state.counter - 1;
}

// Returns the count: the deletions the server accepted and then carried out
// at QUIT.
int32_t DeleteMessages(SRV_PROC* srvproc, int32_t message, CommandState& state) {
  Deletions deletions;
  if (message == 0) {
    // The walk ends at the first DELE that is refused or breaks down.
    for (;;) {
      deletions.sent = true;
      if (!state.session.Dele(state.counter)) break;
      ++deletions.accepted;
      if (state.counter == INT32_MAX) break;
      ++state.counter;
    }
  } else {
    // Its count says whether the deletion happened: a refusal needs no note.
    deletions.sent = true;
    if (state.session.Dele(message)) ++deletions.accepted;
  }
  Finish(srvproc, true, deletions, state);
  return deletions.committed ? static_cast<int32_t>(deletions.accepted) : 0;
}

}  // namespace

CommandState::CommandState() : session(kRowLimit, kIdleLimitMs) {}

bool SendRow(const CText& text, int32_t message, SRV_PROC* srvproc) {
  const int length = text.Length() > static_cast<size_t>(kRowLimit) ? kRowLimit
                                                                     : static_cast<int>(text.Length());
  int32_t id = message;
  srv_setcoldata(srvproc, 1, &id);
  srv_setcoldata(srvproc, 2, const_cast<char*>(text.Data()));
  srv_setcollen(srvproc, 2, length);
  return srv_sendrow(srvproc) != FAIL;
}

void RunCommand(SRV_PROC* srvproc, const Pop3Endpoint& server, const CText& user, const CText& password,
                const CText& command, int32_t message, CommandState& state) {
  if (!state.session.Login(server, user, password)) {
    // Why, before the one error that says the login failed.
    SendInfo(srvproc, kLoginFailureInfo, state.session.FailureReason());
    throw CText(messages::kNoConnection);
  }
  // The whole-message commands and UIDL describe result sets of their own.
  const bool ownColumns = command.StartsWith("READ_WHOLE") || command.Equals("UIDL");
  if (!ownColumns) DescribeColumns(srvproc);
  // A walk over all messages asks whether the server takes requests ahead
  // of their answers; DEL asks nothing, as it deletes one at a time (a DELE
  // sent beyond the first refused one could still be carried out at QUIT),
  // nor does UIDL, which is one request. It also needs the number of
  // messages (STAT), so as never to ask far beyond the last one; a server
  // that refuses STAT, or gives no count, gets the walk that waits.
  bool pipelining = false;
  int32_t messages = 0;
  if (message == 0 && !command.Equals("DEL") && !command.Equals("UIDL") &&
      state.session.Capabilities(pipelining) && pipelining) {
    pipelining = state.session.Stat(messages);
  }
  int32_t count = 0;
  if (command.StartsWith("READ_WHOLE")) {
    count = ReadWholeMessages(srvproc, command.Equals("READ_WHOLE_DEL"), message, pipelining,
                              messages, state);
  } else if (command.Equals("UIDL")) {
    count = ListUniqueIds(srvproc, message, state);
  } else if (pipelining && command.StartsWith("READ")) {
    const bool headers = command.Find("TOP") != CText::npos;
    count = PipelinedWalk(srvproc, headers ? CPop3Session::Request::kTop
                                           : CPop3Session::Request::kRetr,
                          command.Find("DEL") != CText::npos, messages, state);
  } else if (pipelining && command.Equals("LIST")) {
    count = PipelinedWalk(srvproc, CPop3Session::Request::kList, false, messages, state);
  } else if (command.StartsWith("READ")) {
    count = ReadMessages(srvproc, command, message, state);
  } else if (command.Equals("LIST")) {
    count = ListMessages(srvproc, message, state);
  } else if (command.Equals("DEL")) {
    count = DeleteMessages(srvproc, message, state);
  }
  srv_senddone(srvproc, SRV_DONE_COUNT, 0, count);
}
