/*
 * Serves a POP3 mailbox to test clients on the listener's thread. The constructor numbers the
 * messages from 1 and starts the listener, which calls Serve for each connection; Serve sends the
 * greeting, cuts received bytes into lines, logs each, finds the fault scripted for it, asks
 * Answer for the reply unless a replacing fault stops the command, and has the listener deliver
 * it. Each connection keeps its own deletion marks and sign-in flags; the mailbox, log and
 * deletion list are shared, guarded by m_mutex, and the mailbox changes only at an authorized
 * QUIT.
 */
#include "tests/support/fake_pop3_server.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

// A client line longer than this without LF ends the connection.
constexpr size_t kMaxLine = 1024 * 1024;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A decimal number of 1 or more with nothing else around it; 0 otherwise.
long ParseNumber(const std::string& text) {
  // At most nine digits, so std::stol cannot overflow; "007" gives 7, and "0" gives 0, which
  // cannot be told from invalid text.
  if (text.empty() || text.size() > 9) return 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  return std::stol(text);
}

// Splits on spaces alone: runs of them collapse, so "RETR  2" gives RETR and 2, while a tab stays
// inside a word.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    const size_t end = line.find(' ', start);
    words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    at = end == std::string::npos ? line.size() : end;
  }
  return words;
}

// The part of a message that TOP n lines sends: the headers, the blank line
// after them, and the first `lines` lines of the body.
std::string TopOf(const std::string& text, long lines) {
  size_t end;
  // A message starting with CR LF has no headers, so its body starts at offset 2; one without a
  // blank line is all headers and is sent whole.
  if (text.compare(0, 2, "\r\n") == 0) {
    end = 2;
  } else {
    const size_t blank = text.find("\r\n\r\n");
    if (blank == std::string::npos) return text;
    end = blank + 4;
  }
  // Each pass takes one more body line through its CR LF, and a last line without one runs to the
  // end: for "A: b\r\n\r\nx\r\ny\r\n" and 1 line, the headers end at 8, "x\r\n" ends at 11, and y
  // is left out.
  for (long i = 0; i < lines && end < text.size(); ++i) {
    const size_t next = text.find("\r\n", end);
    end = next == std::string::npos ? text.size() : next + 2;
  }
  return text.substr(0, end);
}

}  // namespace

FakePop3Fault FakePop3Fault::Trickle(std::string at, unsigned everyMs, unsigned forMs) {
  return FakeFault::Trickle(std::move(at), "+OK trickling\r\n", everyMs, forMs);
}

// Doubles a dot that starts a line (a line starts after any LF), adds CR LF when the body does not
// end in LF, then the terminating ".\r\n": "a\r\n.b" becomes "a\r\n..b\r\n.\r\n", and an empty
// body becomes ".\r\n".
std::string FakePop3Server::Stuffed(const std::string& body) {
  std::string wire;
  wire.reserve(body.size() + body.size() / 64 + 8);
  bool lineStart = true;
  for (const char c : body) {
    if (lineStart && c == '.') wire += '.';
    wire += c;
    lineStart = c == '\n';
  }
  if (!body.empty() && !lineStart) wire += "\r\n";
  return wire + ".\r\n";
}

FakePop3Server::FakePop3Server(FakePop3Options options)
    : m_options(std::move(options)), m_listener(m_options.address, m_options.port) {
  for (size_t i = 0; i < m_options.messages.size(); ++i) {
    // The number is the message's first position and stays with it through deletions; Deleted
    // reports it and UidFor is given it.
    m_mailbox.push_back(Stored{static_cast<int>(i + 1), m_options.messages[i]});
  }
  // Started last, once the mailbox is filled, because Serve reads it on the listener's thread.
  m_listener.Start([this](int client, int connection) { Serve(client, connection); });
}

FakePop3Server::~FakePop3Server() { m_listener.Stop(); }

std::vector<FakePop3Server::LoggedLine> FakePop3Server::Log() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_log;
}

std::vector<std::string> FakePop3Server::Commands(int connection) const {
  return LoggedTexts(Log(), connection);
}

int FakePop3Server::Connections() const { return m_listener.Connections(); }

int FakePop3Server::EndedConnections() const { return m_listener.EndedConnections(); }

std::vector<std::string> FakePop3Server::Mailbox() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> texts;
  for (const Stored& stored : m_mailbox) texts.push_back(stored.text);
  return texts;
}

std::vector<int> FakePop3Server::Deleted() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_deleted;
}

bool FakePop3Server::WaitForEnded(int connections, std::chrono::milliseconds limit) const {
  return m_listener.WaitForEnded(connections, limit);
}

void FakePop3Server::LogLine(int connection, const std::string& line) {
  const int receive = m_listener.Receives();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_log.push_back(LoggedLine{connection, line, receive});
}

void FakePop3Server::Serve(int client, int connection) {
  const FakeChunking chunking{m_options.chunkSize, m_options.chunkPauseMs, m_options.statusApart};
  const auto logLine = [&](const std::string& line) { LogLine(connection, line); };
  std::string pending;
  FakeListener::Outcome outcome =
      m_listener.Deliver(client, FindFault(m_options.faults, true, std::string(), connection),
                         m_options.greeting, chunking);
  // A silent fault still drains and logs what the client sends; the connection then ends, because
  // the outcome is not kGoOn.
  if (outcome == FakeListener::Outcome::kSilent) m_listener.DrainSilently(client, pending, logLine);
  if (outcome != FakeListener::Outcome::kGoOn) return;

  // Marks are indexed by mailbox position and sized from it when the connection starts; this
  // session's own QUIT changes the mailbox and then ends Serve.
  std::vector<bool> marked(m_mailbox.size(), false);
  bool authorized = false;
  bool userGiven = false;
  while (!m_listener.Stopping()) {
    const FakeListener::Received received = m_listener.ReceiveInto(client, pending);
    if (received == FakeListener::Received::kEnd) return;
    if (received == FakeListener::Received::kNothing) continue;
    size_t end;
    // Every complete line in the buffer is answered in turn, so pipelined commands are answered in
    // order; a partial line waits in pending for more bytes.
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      LogLine(connection, line);
      // The line without its LF and an optional CR is both what faults match and what Answer
      // parses.
      std::string key = line.substr(0, line.size() - 1);
      if (!key.empty() && key.back() == '\r') key.pop_back();
      bool quit = false;
      const FakePop3Fault* fault = FindFault(m_options.faults, false, key, connection);
      // A replacing fault without carryOut skips Answer, so the command changes nothing (a QUIT
      // deletes nothing); with carryOut, Answer still runs and updates the session.
      const std::string answer = fault != nullptr && fault->replace && !fault->carryOut
                                     ? std::string()
                                     : Answer(key, marked, authorized, userGiven, quit);
      outcome = m_listener.Deliver(client, fault, answer, chunking);
      if (outcome == FakeListener::Outcome::kSilent) m_listener.DrainSilently(client, pending, logLine);
      if (outcome != FakeListener::Outcome::kGoOn || quit) return;
    }
    if (pending.size() > kMaxLine) return;
  }
}

std::string FakePop3Server::Answer(const std::string& line, std::vector<bool>& marked,
                                   bool& authorized, bool& userGiven, bool& quit) {
  const std::vector<std::string> words = Words(line);
  const std::string command = words.empty() ? std::string() : Upper(words[0]);
  // Everything after the command word and one byte, kept verbatim: "USER  bob" yields " bob",
  // which does not match a configured "bob".
  const std::string argument = line.size() > command.size() + 1 ? line.substr(command.size() + 1)
                                                                  : std::string();

  if (command == "QUIT") {
    // As Cyrus does: QUIT takes nothing after it, not even a blank.
    if (line.size() != command.size()) return "-ERR Syntax error\r\n";
    quit = true;
    if (!authorized) return "+OK bye\r\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Stored> kept;
    // Under the lock that Mailbox and Deleted take, marked messages go to m_deleted by their first
    // numbers, and the rest keep their order.
    for (size_t i = 0; i < m_mailbox.size(); ++i) {
      if (marked[i]) {
        m_deleted.push_back(m_mailbox[i].number);
      } else {
        kept.push_back(m_mailbox[i]);
      }
    }
    m_mailbox.swap(kept);
    return "+OK bye\r\n";
  }
  if (command == "USER") {
    if (authorized) return "-ERR already logged in\r\n";
    if (!m_options.user.empty() && argument != m_options.user) return "-ERR unknown user\r\n";
    userGiven = true;
    return "+OK send PASS\r\n";
  }
  if (command == "PASS") {
    if (authorized) return "-ERR already logged in\r\n";
    if (!userGiven) return "-ERR USER first\r\n";
    if (m_options.refusePassword ||
        (!m_options.password.empty() && argument != m_options.password)) {
      // A failed password clears userGiven, so USER has to be sent again before the next PASS.
      userGiven = false;
      return "-ERR invalid password\r\n";
    }
    authorized = true;
    return "+OK logged in\r\n";
  }
  // Every command below needs sign-in, so an unknown command sent before it is answered "not
  // logged in".
  if (!authorized) return "-ERR not logged in\r\n";

  // The message a request names, when it may be served: its index, or -1.
  auto lookup = [&](size_t word) -> long {
    if (words.size() <= word) return -1;
    const long number = ParseNumber(words[word]);
    if (number < 1 || static_cast<size_t>(number) > m_mailbox.size()) return -1;
    if (m_options.refusedMessages.count(static_cast<int>(number)) != 0) return -1;
    if (marked[static_cast<size_t>(number - 1)]) return -1;
    return number - 1;
  };
  const std::string noSuchMessage = "-ERR no such message\r\n";

  if (command == "CAPA" && !m_options.capabilities.empty()) {
    std::string list = "+OK capability list follows\r\n";
    for (const std::string& capability : m_options.capabilities) list += capability + "\r\n";
    return list + ".\r\n";
  }
  if (command == "NOOP") return "+OK\r\n";
  if (command == "RSET") {
    std::fill(marked.begin(), marked.end(), false);
    return "+OK\r\n";
  }
  // Marked messages are left out, and sizes are of the stored text, CR LF included, not of the
  // stuffed form RETR sends.
  if (command == "STAT") {
    size_t count = 0;
    size_t octets = 0;
    for (size_t i = 0; i < m_mailbox.size(); ++i) {
      if (marked[i]) continue;
      ++count;
      octets += m_mailbox[i].text.size();
    }
    return "+OK " + std::to_string(count) + " " + std::to_string(octets) + "\r\n";
  }
  if (command == "LIST") {
    if (words.size() == 1) {
      std::string listing;
      size_t count = 0;
      for (size_t i = 0; i < m_mailbox.size(); ++i) {
        if (marked[i]) continue;
        ++count;
        listing += std::to_string(i + 1) + " " + std::to_string(m_mailbox[i].text.size()) + "\r\n";
      }
      return "+OK " + std::to_string(count) + " messages\r\n" + listing + ".\r\n";
    }
    const long index = lookup(1);
    if (index < 0) return noSuchMessage;
    return "+OK " + std::to_string(index + 1) + " " +
           std::to_string(m_mailbox[static_cast<size_t>(index)].text.size()) + "\r\n";
  }
  if (command == "RETR") {
    const long index = lookup(1);
    if (index < 0) return noSuchMessage;
    const std::string& text = m_mailbox[static_cast<size_t>(index)].text;
    return "+OK " + std::to_string(text.size()) + " octets\r\n" + Stuffed(text);
  }
  if (command == "TOP") {
    const long index = lookup(1);
    if (index < 0) return noSuchMessage;
    // The count must be "0" or a number ParseNumber accepts, so "00", "-1" and a missing count are
    // refused.
    if (words.size() < 3 || (words[2] != "0" && ParseNumber(words[2]) == 0)) {
      return "-ERR bad line count\r\n";
    }
    const long lines = words[2] == "0" ? 0 : ParseNumber(words[2]);
    return "+OK\r\n" + Stuffed(TopOf(m_mailbox[static_cast<size_t>(index)].text, lines));
  }
  if (command == "UIDL" && m_options.uidl) {
    if (words.size() == 1) {
      std::string listing;
      for (size_t i = 0; i < m_mailbox.size(); ++i) {
        // Unlisted messages are left out of the full listing only; UIDL with their number still
        // answers.
        if (marked[i] || m_options.unlisted.count(static_cast<int>(i + 1)) != 0) continue;
        listing += std::to_string(i + 1) + " " + UidFor(m_mailbox[i].number) + "\r\n";
      }
      return "+OK\r\n" + listing + ".\r\n";
    }
    const long index = lookup(1);
    if (index < 0) return noSuchMessage;
    return "+OK " + std::to_string(index + 1) + " " +
           UidFor(m_mailbox[static_cast<size_t>(index)].number) + "\r\n";
  }
  if (command == "DELE") {
    const long index = lookup(1);
    if (index < 0) return noSuchMessage;
    // DELE only marks; the message stays in the mailbox until QUIT, and a second DELE of it gets
    // "no such message".
    marked[static_cast<size_t>(index)] = true;
    return "+OK message " + std::to_string(index + 1) + " deleted\r\n";
  }
  return "-ERR unknown command\r\n";
}

