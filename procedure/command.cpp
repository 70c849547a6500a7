#include <climits>

#include "procedure/messages.h"
#include "procedure/procedure.h"

#ifndef MAILQUARRY_IDLE_LIMIT_MS
#define MAILQUARRY_IDLE_LIMIT_MS 20000
#endif

namespace {

constexpr uint32_t kIdleLimitMs = MAILQUARRY_IDLE_LIMIT_MS;
// The informational messages (SendInfo): why the login failed, and that
// deletions did not happen or the connection broke; and how much of the
// server's answer the second one quotes.
constexpr int32_t kLoginFailureInfo = 20002;
constexpr int32_t kIncompleteInfo = 20003;
constexpr size_t kNoteAnswerLimit = 200;
// Requests sent ahead of the answer being read, at most, when the server
// pipelines. Measured at a 40 ms round trip over 200 messages of 4 KB: 32
// ahead took 0.68 s, 256 ahead 0.27 s (one round trip for the whole
// batch). The lines stay small (256 fetches are about 3 KB, far below any
// socket buffer), so sending never waits for a server that is itself
// waiting to be read.
constexpr int kWindow = 256;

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

// What became of a conversation's deletions, for the note that says they
// did not happen.
struct Deletions {
  bool sent = false;  // a DELE went out
  int64_t accepted = 0;
  bool committed = false;
};

// Sends DELE n; false when the exchange broke down (a refusal is no reason
// to stop).
bool Delete(int32_t number, CommandState& state, Deletions& deletions) {
  deletions.sent = true;
  if (state.session.Dele(number)) {
    ++deletions.accepted;
    return true;
  }
  return !state.session.Broken();
}

// Ends a conversation: QUIT for the deleting commands, unless the
// conversation has broken down (a POP3 server then deletes nothing), and the
// note when deletions were not carried out or the connection broke.
void Finish(SRV_PROC* srvproc, bool deleting, Deletions& deletions, CommandState& state) {
  const bool broke = state.session.Broken();
  CText note;
  if (!deleting) {
    if (broke) note = CText(messages::kBroken);
  } else if (broke) {
    note = CText(deletions.sent ? messages::kNotDeletedBroken : messages::kBroken);
  } else {
    CText answer;
    deletions.committed = state.session.Quit(answer);
    if (!deletions.committed && deletions.accepted > 0) {
      if (state.session.Broken()) {
        note = CText(messages::kNotDeletedNoQuitAnswer);
      } else {
        // The server's own words, without the line end and kept short.
        size_t end = answer.Find("\r\n");
        if (end == CText::npos) end = answer.Length();
        if (end > kNoteAnswerLimit) end = kNoteAnswerLimit;
        answer.Truncate(end);
        note = CText(messages::kNotDeletedQuitRefused);
        note.Append(answer.Data(), answer.Length());
      }
    }
  }
  if (!note.Empty()) SendInfo(srvproc, kIncompleteInfo, note);
}

// Returns the count: the rows delivered.
int32_t ReadMessages(SRV_PROC* srvproc, const CText& command, int32_t message,
                     CommandState& state) {
  const bool deleting = command.Find("DEL") != CText::npos;
  const bool headers = command.Find("TOP") != CText::npos;
  auto fetch = [&](int32_t number) {
    return headers ? state.session.Top(state.response, number)
                   : state.session.Retr(state.response, number);
  };

  Deletions deletions;
  if (message == 0) {
    while (fetch(state.counter)) {
      const bool delivered = SendRow(state.response, state.counter, srvproc);
      state.response.Clear();
      // When the client has gone, the walk ends: nothing more is asked for,
      // and the message is not deleted.
      if (!delivered) break;
      const bool goOn = !deleting || Delete(state.counter, state, deletions);
      if (state.counter == INT32_MAX) break;
      ++state.counter;
      if (!goOn) break;
    }
  } else if (fetch(message)) {
    const bool delivered = SendRow(state.response, message, srvproc);
    state.response.Clear();
    if (delivered) {
      state.counter = 2;
      if (deleting) Delete(message, state, deletions);
    }
  }
  Finish(srvproc, deleting, deletions, state);
  return state.counter - 1;
}

// The all-messages walk of the READ family and LIST against a server that
// pipelines: up to kWindow requests go out ahead of the answer being read,
// and DELE n goes out with the next requests once row n was delivered, never
// before. The rows, the count and the deletions are those of the walk that
// waits for each answer: the walk ends at the first refused request or
// undelivered row, and the answers to the requests already sent beyond it
// are read and dropped. It asks for no message beyond `messages` + 1, the
// one the walk that waits would be refused: servers end a conversation that
// brings too many refused requests (Dovecot after 20). Returns the count:
// the rows delivered.
int32_t PipelinedWalk(SRV_PROC* srvproc, CPop3Session::Request fetch, bool deleting,
                      int32_t messages, CommandState& state) {
  CPop3Session& session = state.session;
  // The requests whose answers are due, oldest first: at most kWindow
  // fetches and, between them, the DELEs of rows already delivered.
  struct Due {
    bool dele;
    int32_t number;
  };
  constexpr int kCapacity = 2 * kWindow + 2;
  Due due[kCapacity];
  int first = 0;
  int count = 0;
  auto push = [&](bool dele, int32_t number) {
    due[(first + count) % kCapacity] = Due{dele, number};
    ++count;
  };

  Deletions deletions;
  int32_t rows = 0;
  int32_t next = 1;       // the next message to ask for
  int fetches = 0;        // fetches due
  bool asking = true;     // more messages are asked for
  bool taking = true;     // answers still become rows
  auto askAhead = [&] {
    while (asking && fetches < kWindow) {
      if (!session.Queue(fetch, next)) {
        asking = false;
        return;
      }
      push(false, next);
      ++fetches;
      if (next == INT32_MAX || next > messages) asking = false;
      else ++next;
    }
  };

  askAhead();
  while (count > 0 && !session.Broken()) {
    const Due answer = due[first];
    first = (first + 1) % kCapacity;
    --count;
    if (answer.dele) {
      CText status;
      if (session.ReadStatusAnswer(status)) ++deletions.accepted;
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
      push(true, answer.number);
    }
    askAhead();
  }
  Finish(srvproc, deleting, deletions, state);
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
    Delete(message, state, deletions);
  }
  Finish(srvproc, true, deletions, state);
  return deletions.committed ? static_cast<int32_t>(deletions.accepted) : 0;
}

}  // namespace

CommandState::CommandState() : session(kRowLimit, kIdleLimitMs) {}

void SendInfo(SRV_PROC* srvproc, int32_t number, const CText& text) {
  srv_sendmsg(srvproc, SRV_MSG_INFO, number, 0, 1, nullptr, 0, 0, const_cast<char*>(text.Data()),
              SRV_NULLTERM);
}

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
  DescribeColumns(srvproc);
  // A walk over all messages asks whether the server takes requests ahead
  // of their answers; DEL asks nothing, as it deletes one at a time (a DELE
  // sent beyond the first refused one could still be carried out at QUIT).
  // It also needs the number of messages (STAT), so as never to ask far
  // beyond the last one.
  bool pipelining = false;
  int32_t messages = 0;
  if (message == 0 && !command.Equals("DEL") && state.session.Capabilities(pipelining) &&
      pipelining) {
    pipelining = state.session.Stat(messages);
  }
  int32_t count = 0;
  if (pipelining && command.StartsWith("READ")) {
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
