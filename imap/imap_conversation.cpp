#include "imap/imap_conversation.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "imap/mailbox_name.h"
#include "imap/sign_in.h"
#include "imap/words.h"
#include "wire/breakdown.h"

namespace {

using Kind = CImapEvent::Kind;

// How much of a server's answer a reason quotes.
constexpr size_t kMostOfServerLine = 400;
// A FETCH command's sequence set stays well within the longest line.
constexpr size_t kMostSetBytes = 6000;
// UIDs above this have no id column value: the column is an int.
constexpr uint64_t kMostId = 2147483647;

// The uid column's value, UIDVALIDITY:UID.
CText UidText(uint64_t validity, uint64_t uid) {
  char text[48];
  char* end = std::to_chars(text, text + 20, validity).ptr;
  *end++ = ':';
  end = std::to_chars(end, text + sizeof text - 1, uid).ptr;
  CText value;
  value.AppendNonZero(text, static_cast<size_t>(end - text));
  return value;
}

using imap_words::SameWord;
using imap_words::StartsWithWord;

std::string Decimal(uint64_t value) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, static_cast<size_t>(end - digits));
}

}  // namespace

CImapConversation::CImapConversation(size_t rowLimit, uint32_t idleLimitMs,
                                     const platform::StopCheck& stop)
    : m_session(idleLimitMs, stop), m_rowLimit(rowLimit) {
  m_ending.protocol = Protocol::kImap;
}

CImapConversation::~CImapConversation() = default;

void CImapConversation::Fail(const std::string& what) {
  m_failure = m_session.Where();
  m_failure.Append(": ", 2);
  m_failure.Append(what.data(), what.size());
}

bool CImapConversation::Login(const Endpoint& server, const CText& user, const CText& secret,
                              bool changes) {
  m_failure.Clear();
  if (!m_session.Open(server)) {
    Fail(m_session.ConnectFailure());
    return false;
  }
  CImapSignIn signIn(m_session, m_capabilities, server, user, secret);
  const bool signedIn = signIn.Run();
  m_secrets = signIn.Secrets();
  if (!signedIn) {
    Fail(signIn.Reason());
    return false;
  }
  return Examine(server, changes);
}

bool CImapConversation::EnableUtf8(bool& enabled) {
  enabled = false;
  if (!m_capabilities.Known()) {
    CImapStatus status;
    if (!ReadTagged(m_session, m_session.Command("CAPABILITY"), status, &m_capabilities)) {
      Fail(BreakdownReason(m_session.GetBreakdown(), "CAPABILITY", false,
                           m_session.IdleLimitMs()));
      return false;
    }
  }
  if (!m_capabilities.Has("UTF8=ACCEPT")) return true;
  const uint32_t tag = m_session.Command("ENABLE UTF8=ACCEPT");
  bool named = false;
  const auto untagged = [&](CImapEvent& event) {
    if (!m_session.Next(event)) return false;
    if (event.kind != Kind::kAtom || !SameWord(event.text, "ENABLED")) {
      return SkipUntaggedRest(m_session, event, &m_capabilities);
    }
    for (;;) {
      if (!m_session.Next(event)) return false;
      if (event.kind == Kind::kLineEnd) return true;
      if (event.kind == Kind::kAtom && SameWord(event.text, "UTF8=ACCEPT")) named = true;
    }
  };
  CImapStatus status;
  if (!ReadTagged(m_session, tag, status, &m_capabilities, untagged)) {
    Fail(BreakdownReason(m_session.GetBreakdown(), "ENABLE", false, m_session.IdleLimitMs()));
    return false;
  }
  // A server that refuses ENABLE, or leaves UTF8=ACCEPT out of its
  // ENABLED, gets the name in modified UTF-7, which every server takes.
  enabled = status.Ok() && named;
  return true;
}

bool CImapConversation::Examine(const Endpoint& server, bool changes) {
  std::string encoded;
  if (!imap::EncodeMailboxName(server.folder, encoded)) {
    Fail("the folder is not UTF-8");
    return false;
  }
  imap::CImapArgument argument;
  if (!imap::WriteAstring(encoded, argument)) {
    Fail("the folder cannot be named on a command line");
    return false;
  }
  // A name beyond ASCII goes as UTF-8 where the server takes it so (RFC
  // 6855): a server may list such folders only under their UTF-8 names.
  // This costs a round trip, and only for such names.
  const bool beyondAscii =
      std::any_of(server.folder.begin(), server.folder.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (beyondAscii) {
    bool utf8 = false;
    if (!EnableUtf8(utf8)) return false;
    imap::CImapArgument quoted;
    if (utf8 && imap::WriteUtf8Mailbox(server.folder, quoted) &&
        quoted.form != imap::CImapArgument::Form::kLiteral) {
      argument = quoted;
    }
  }
  const char* verb = changes ? "SELECT" : "EXAMINE";
  std::string line = verb;
  // A modified UTF-7 name is printable US-ASCII: an atom or a quoted
  // string, never a literal.
  line += " " + argument.text;
  // The capabilities of the signed-in state, where the sign-in's answer did
  // not name them, are asked with the folder: one round trip for both.
  uint32_t capabilityTag = 0;
  if (!m_capabilities.Known()) capabilityTag = m_session.Command("CAPABILITY");
  const uint32_t tag = m_session.Command(line);
  CImapStatus status;
  if (capabilityTag != 0 && !ReadTagged(m_session, capabilityTag, status, &m_capabilities)) {
    Fail(BreakdownReason(m_session.GetBreakdown(), "CAPABILITY", false, m_session.IdleLimitMs()));
    return false;
  }
  const auto untagged = [&](CImapEvent& event) {
    if (!m_session.Next(event)) return false;
    if (event.kind == Kind::kStatus) {
      CImapStatus code;
      code.word = event.text;
      if (!ReadStatusRest(m_session, event, code, &m_capabilities)) return false;
      if (code.word == "BYE") {
        m_session.Break(Breakdown::kBye);
        return false;
      }
      if (code.code == "UIDVALIDITY" && !code.arguments.empty()) {
        uint32_t value = 0;
        const std::string& digits = code.arguments[0];
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        m_uidValidity = value;
      }
      return true;
    }
    if (event.kind == Kind::kNumber) {
      const uint64_t number = event.number;
      if (!m_session.Next(event)) return false;
      if (event.kind == Kind::kAtom && SameWord(event.text, "EXISTS")) m_exists = number;
      return m_session.SkipResponse(event);
    }
    return SkipUntaggedRest(m_session, event, &m_capabilities);
  };
  if (!ReadTagged(m_session, tag, status, &m_capabilities, untagged)) {
    Fail(BreakdownReason(m_session.GetBreakdown(), verb, false, m_session.IdleLimitMs()));
    return false;
  }
  if (!status.Ok()) {
    const std::string answer = status.Shown();
    const CText shown = ShownServerText(answer.data(), answer.size(), m_secrets, kMostOfServerLine);
    Fail(std::string(verb) + " refused: " + std::string(shown.Data(), shown.Length()));
    return false;
  }
  return true;
}

void CImapConversation::Begin(const WalkRequest& request, const WalkLimits& limits) {
  m_request = request;
  m_limits = limits;
  if (request.message != 0) {
    m_uids.Add(static_cast<uint32_t>(request.message));
    AskAhead();
    return;
  }
  // An empty folder needs no search.
  if (m_exists == 0 || !m_limits.MayAsk() || !Search()) {
    StopWalk();
    return;
  }
  AskAhead();
}

bool CImapConversation::Search() {
  // Some servers answer a search with at most so many UIDs (Yahoo: 1,000).
  // While the folder holds more than were found, the search goes on above
  // the highest UID found, until a search finds nothing new.
  uint32_t from = 1;
  for (;;) {
    const uint64_t before = m_uids.Count();
    // A later search refused: the walk takes what was found, and the note
    // says that the result may be incomplete.
    if (!SearchFrom(from)) return from != 1 && !m_session.Broken();
    const uint64_t found = m_uids.Count();
    if (m_ending.searchBound || found >= m_exists || found == before) return true;
    const uint32_t highest = m_uids.Ranges().back().last;
    if (highest == UINT32_MAX || !m_limits.MayAsk()) return true;
    from = highest + 1;
  }
}

bool CImapConversation::SearchFrom(uint32_t from) {
  const bool esearch = m_capabilities.Has("ESEARCH");
  const std::string keys = from == 1 ? "ALL" : "UID " + Decimal(from) + ":*";
  const uint32_t tag = m_session.Command(esearch ? "UID SEARCH RETURN (ALL) " + keys
                                                 : "UID SEARCH " + keys);
  bool full = false;
  // "UID n:*" always holds the last message, even below n: what lies below
  // `from` was found before.
  const auto add = [&](uint32_t first, uint32_t last) {
    if (first > last) std::swap(first, last);
    first = std::max(first, from);
    if (first > last) return;
    if (!m_uids.AddRange(first, last)) full = true;
  };
  const auto untagged = [&](CImapEvent& event) {
    if (!m_session.Next(event)) return false;
    if (event.kind == Kind::kAtom && SameWord(event.text, "SEARCH")) {
      // "* SEARCH 1 2 3 ...": one number after the other, however many.
      for (;;) {
        if (!m_session.Next(event)) return false;
        if (event.kind == Kind::kLineEnd) return true;
        if (event.kind == Kind::kNumber && event.number > 0 && event.number <= UINT32_MAX) {
          const uint32_t uid = static_cast<uint32_t>(event.number);
          add(uid, uid);
        }
      }
    }
    if (event.kind == Kind::kAtom && SameWord(event.text, "ESEARCH")) {
      // "* ESEARCH (TAG "A5") UID ALL 1:5,9": the set after ALL.
      bool all = false;
      for (;;) {
        if (!m_session.Next(event)) return false;
        if (event.kind == Kind::kLineEnd) return true;
        if (event.kind == Kind::kAtom && SameWord(event.text, "ALL")) {
          all = true;
          continue;
        }
        if (!all || (event.kind != Kind::kAtom && event.kind != Kind::kNumber)) continue;
        all = false;
        const std::string& set = event.text;
        size_t at = 0;
        while (at < set.size()) {
          size_t end = set.find(',', at);
          if (end == std::string::npos) end = set.size();
          const std::string item = set.substr(at, end - at);
          const size_t colon = item.find(':');
          uint32_t first = 0;
          uint32_t last = 0;
          std::from_chars(item.data(), item.data() + (colon == std::string::npos ? item.size()
                                                                                  : colon),
                          first);
          last = first;
          if (colon != std::string::npos) {
            std::from_chars(item.data() + colon + 1, item.data() + item.size(), last);
          }
          if (first > 0 && last > 0) add(first, last);
          at = end + 1;
        }
      }
    }
    return SkipUntaggedRest(m_session, event, &m_capabilities);
  };
  CImapStatus status;
  if (!ReadTagged(m_session, tag, status, &m_capabilities, untagged)) return false;
  if (!status.Ok()) {
    m_ending.fetchRefused = true;
    m_ending.refusedCommand = CText("UID SEARCH");
    m_ending.fetchAnswer = CText(status.Shown().c_str());
    return false;
  }
  // More runs of UIDs than a call keeps: the walk takes those it kept.
  if (full) m_ending.searchBound = true;
  return true;
}

void CImapConversation::AskAhead() {
  while (m_asking && m_batches.size() < kBatchesAhead) {
    if (!m_limits.MayAsk()) {
      StopWalk();
      return;
    }
    std::string set;
    const bool fromSearch = m_request.message == 0;
    // UIDL 0 and DEL 0 need nothing but the UIDs the search found.
    if (fromSearch &&
        (m_request.fetch == Fetch::kUid || m_request.fetch == Fetch::kDeletion)) {
      m_asking = false;
      return;
    }
    if (!m_uids.TakeSet(m_cursor, kBatch, kMostSetBytes, set)) {
      m_asking = false;
      return;
    }
    std::string items;
    switch (m_request.fetch) {
      case Fetch::kMessage:
        items = m_request.whole
                    ? "UID RFC822.SIZE BODY.PEEK[]<0." + Decimal(m_rowLimit + 2) + ">"
                    : "UID BODY.PEEK[]";
        break;
      case Fetch::kHeader:
        items = "UID BODY.PEEK[HEADER]";
        break;
      case Fetch::kSize:
        items = "UID RFC822.SIZE";
        break;
      case Fetch::kUid:
      case Fetch::kDeletion:
        items = "UID";
        break;
    }
    m_batches.push_back(Batch{m_session.Command("UID FETCH " + set + " (" + items + ")")});
  }
}

void CImapConversation::StopWalk() { m_asking = m_taking = false; }

bool CImapConversation::Ours(uint64_t uid) const {
  return uid > m_lastTaken && uid <= UINT32_MAX && m_uids.Contains(static_cast<uint32_t>(uid));
}

void CImapConversation::FillMessage(uint64_t uid, WalkMessage& message) {
  m_current = uid;
  m_lastTaken = uid;
  message.hasId = uid <= kMostId;
  message.nullableId = true;
  message.id = message.hasId ? static_cast<int32_t>(uid) : 0;
  message.uid = UidText(m_uidValidity, uid);
  message.hasUid = true;
}

bool CImapConversation::Next(WalkMessage& message) {
  // The rest of the response of the message given last.
  if (m_fetched.open && !FinishFetch()) return false;
  // UIDL 0 and DEL 0: the messages are the UIDs the search found.
  if (m_request.message == 0 &&
      (m_request.fetch == Fetch::kUid || m_request.fetch == Fetch::kDeletion)) {
    if (!m_taking || m_limits.Cancelled()) return false;
    std::string set;
    CUidSet::Cursor before = m_cursor;
    if (!m_uids.TakeSet(m_cursor, 1, 32, set)) return false;
    const CUidSet::Range& range = m_uids.Ranges()[before.range];
    FillMessage(before.next == 0 ? range.first : before.next, message);
    return true;
  }
  CImapEvent event;
  while ((m_taking || !m_batches.empty()) && !m_limits.Cancelled()) {
    AskAhead();
    if (m_batches.empty()) return false;
    if (!m_session.Next(event)) return false;
    switch (event.kind) {
      case Kind::kUntagged: {
        if (!m_session.Next(event)) return false;
        if (event.kind == Kind::kNumber) {
          if (!m_session.Next(event)) return false;
          if (event.kind == Kind::kAtom && SameWord(event.text, "FETCH")) {
            if (ReadFetch(event, message)) return true;
            if (m_session.Broken()) return false;
            continue;
          }
          if (!m_session.SkipResponse(event)) return false;
          continue;
        }
        if (event.kind == Kind::kStatus) {
          CImapStatus status;
          status.word = event.text;
          if (!ReadStatusRest(m_session, event, status, &m_capabilities)) return false;
          if (status.word == "BYE") {
            m_session.Break(Breakdown::kBye);
            return false;
          }
          continue;
        }
        if (!m_session.SkipResponse(event)) return false;
        continue;
      }
      case Kind::kTagged: {
        const std::string tag = event.text;
        if (!m_session.Next(event)) return false;
        CImapStatus status;
        status.word = event.text;
        if (event.kind != Kind::kStatus ||
            !ReadStatusRest(m_session, event, status, &m_capabilities)) {
          if (!m_session.Broken()) m_session.Break(Breakdown::kNotImap);
          return false;
        }
        const auto batch = std::find_if(m_batches.begin(), m_batches.end(), [&](const Batch& b) {
          return CImapSession::TagOf(b.tag) == tag;
        });
        if (batch != m_batches.end()) m_batches.erase(batch);
        // A message another client expunged in the meantime gives no row
        // and ends nothing; any other refusal ends the walk.
        if (!status.Ok() && status.code != "EXPUNGEISSUED" && m_taking) {
          m_ending.fetchRefused = true;
          m_ending.refusedCommand = CText("a FETCH");
          m_ending.fetchAnswer = CText(status.Shown().c_str());
          StopWalk();
        }
        continue;
      }
      default:
        // A continuation request nobody asked for: out of step.
        m_session.Break(Breakdown::kNotImap);
        return false;
    }
  }
  return false;
}

bool CImapConversation::ReadFetch(CImapEvent& event, WalkMessage& message) {
  m_fetched = Fetched();
  if (!m_session.Next(event)) return false;
  if (event.kind != Kind::kListStart) return m_session.SkipResponse(event) && false;
  m_fetched.open = true;
  for (;;) {
    if (!m_session.Next(event)) return false;
    if (event.kind == Kind::kListEnd) {
      if (!m_session.Next(event) || !m_session.SkipResponse(event)) return false;
      m_fetched.open = false;
      // A response without content: ours when the walk asked for no content
      // (its UID, or its size) and it names a message of the walk.
      const bool wanted = m_fetched.uid != 0 && Ours(m_fetched.uid) && m_taking &&
                          (m_request.fetch == Fetch::kUid ||
                           m_request.fetch == Fetch::kDeletion ||
                           (m_request.fetch == Fetch::kSize && m_fetched.hasSize));
      if (!wanted) return false;
      FillMessage(m_fetched.uid, message);
      return true;
    }
    if (event.kind != Kind::kAtom) {
      if (!SkipValue(event)) return false;
      continue;
    }
    const std::string item = event.text;
    if (!m_session.Next(event)) return false;
    if (SameWord(item, "UID") && event.kind == Kind::kNumber) {
      m_fetched.uid = event.number;
    } else if (SameWord(item, "RFC822.SIZE") && event.kind == Kind::kNumber) {
      m_fetched.size = event.number;
      m_fetched.hasSize = true;
    } else if (StartsWithWord(item, "BODY[") &&
               (event.kind == Kind::kLiteral || event.kind == Kind::kQuoted ||
                event.kind == Kind::kNil)) {
      m_fetched.content = true;
      m_contentOpen = event.kind == Kind::kLiteral;
      m_contentLeft = event.kind == Kind::kLiteral ? event.number : 0;
      DropPending();
      if (event.kind == Kind::kQuoted) m_pending = event.text;
      // The content's UID must come before it: a message is never held to
      // wait for its UID. A server that sends it after is read past.
      if (m_fetched.uid != 0 && Ours(m_fetched.uid) && m_taking) {
        FillMessage(m_fetched.uid, message);
        return true;
      }
      while (PullContent()) DropPending();
      DropPending();
      if (m_session.Broken()) return false;
    } else if (!SkipValue(event)) {
      return false;
    }
  }
}

bool CImapConversation::SkipValue(CImapEvent& event) {
  int depth = 0;
  for (;;) {
    switch (event.kind) {
      case Kind::kListStart:
        ++depth;
        break;
      case Kind::kListEnd:
        --depth;
        break;
      case Kind::kLiteral:
        for (;;) {
          if (!m_session.Next(event)) return false;
          if (event.kind == Kind::kLiteralEnd) break;
        }
        break;
      case Kind::kLineEnd:
        m_session.Break(Breakdown::kNotImap);
        return false;
      default:
        break;
    }
    if (depth <= 0) return true;
    if (!m_session.Next(event)) return false;
  }
}

bool CImapConversation::FinishFetch() {
  // Whatever of the content was not read is read and dropped first.
  while (PullContent()) DropPending();
  DropPending();
  if (m_session.Broken()) return false;
  CImapEvent event;
  for (;;) {
    if (!m_session.Next(event)) return false;
    if (event.kind == Kind::kListEnd) break;
    if (event.kind == Kind::kAtom) {
      const std::string item = event.text;
      if (!m_session.Next(event)) return false;
      if (SameWord(item, "RFC822.SIZE") && event.kind == Kind::kNumber) {
        m_fetched.size = event.number;
        m_fetched.hasSize = true;
        continue;
      }
    }
    if (!SkipValue(event)) return false;
  }
  m_fetched.open = false;
  return m_session.Next(event) && m_session.SkipResponse(event);
}

namespace {

// Drops the NUL bytes of `bytes` from `from` on (the bytes before it have
// none already); most content has none, and a scan finds that fast.
void DropZeros(std::string& bytes, size_t from) {
  if (from >= bytes.size() || std::memchr(bytes.data() + from, '\0', bytes.size() - from) == nullptr) {
    return;
  }
  bytes.erase(std::remove(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), '\0'),
              bytes.end());
}

}  // namespace

void CImapConversation::DropPending() {
  m_pending.clear();
  m_taken = 0;
}

bool CImapConversation::PullContent() {
  if (!m_contentOpen) return false;
  CImapEvent event;
  if (!m_session.Next(event)) {
    m_contentOpen = false;
    return false;
  }
  if (event.kind == Kind::kLiteralData) {
    m_contentLeft -= std::min<uint64_t>(m_contentLeft, event.text.size());
    if (m_pending.empty()) {
      m_pending.swap(event.text);
    } else {
      m_pending += event.text;
    }
    return true;
  }
  if (event.kind == Kind::kLiteralEnd) {
    m_contentOpen = false;
    return false;
  }
  m_session.Break(Breakdown::kNotImap);
  m_contentOpen = false;
  return false;
}

bool CImapConversation::ReadWhole(CText& text) {
  // All of it arrives (it is at most a row and its line break where the
  // fetch was partial); what goes beyond a row is counted and dropped.
  std::string content = m_pending;
  DropPending();
  uint64_t length = content.size();
  while (PullContent()) {
    length += m_pending.size();
    if (content.size() < m_rowLimit + 2) content += m_pending;
    DropPending();
  }
  if (m_session.Broken()) return false;
  if (!FinishFetch()) return false;
  // As the message is read whole elsewhere: NUL bytes dropped, and the CR
  // LF that ends the last line is not part of it.
  DropZeros(content, 0);
  const bool whole = !m_request.whole || m_request.fetch != Fetch::kMessage ||
                     !m_fetched.hasSize || m_fetched.size <= m_rowLimit + 2;
  if (whole && content.size() >= 2 && content.compare(content.size() - 2, 2, "\r\n") == 0) {
    content.resize(content.size() - 2);
    length -= 2;
  }
  m_wholeLength = whole ? length : m_fetched.size;
  if (content.size() > m_rowLimit) content.resize(m_rowLimit);
  text.Assign(content.data(), content.size());
  return true;
}

bool CImapConversation::ReadParts(const PartForm& form) {
  m_form = form;
  m_parts = true;
  if (!m_form.keepZeros) DropZeros(m_pending, m_taken);
  return true;
}

template <typename Part>
bool CImapConversation::TakeContentPart(Part& part, bool& last) {
  if (!m_parts) return false;
  const size_t hold = m_form.keepLastLineBreak ? 0 : 2;
  // A part goes out once it cannot be the last (bytes beyond it, and the
  // line break that may end the content, are here) or once all came. The
  // parts are taken from the front of `m_pending` by moving `m_taken`; what
  // is left is moved to the front only before more is read, when it is
  // less than a part.
  for (;;) {
    if (!m_contentOpen) break;
    const size_t have = m_pending.size() - m_taken;
    if (m_form.keepZeros ? have > hold : have >= m_form.partSize + hold + 1) {
      const size_t size =
          m_form.keepZeros ? std::min(have - hold, m_form.partSize) : m_form.partSize;
      part.assign(m_pending.data() + m_taken, size);
      m_taken += size;
      last = false;
      return true;
    }
    m_pending.erase(0, m_taken);
    m_taken = 0;
    const size_t before = m_pending.size();
    if (!PullContent() && m_session.Broken()) {
      m_parts = false;
      return false;
    }
    if (!m_form.keepZeros) DropZeros(m_pending, before);
  }
  // All came: the line break that ends the content goes unless kept.
  const size_t have = m_pending.size() - m_taken;
  if (hold != 0 && have >= 2 && m_pending.compare(m_pending.size() - 2, 2, "\r\n") == 0) {
    m_pending.resize(m_pending.size() - 2);
  }
  const size_t size = std::min(m_pending.size() - m_taken, m_form.partSize);
  part.assign(m_pending.data() + m_taken, size);
  m_taken += size;
  last = m_taken == m_pending.size();
  if (last) {
    m_parts = false;
    DropPending();
  }
  return true;
}

bool CImapConversation::NextPart(CText& part, bool& last) {
  std::string bytes;
  if (!TakeContentPart(bytes, last)) return false;
  part.Assign(bytes.data(), bytes.size());
  return true;
}

bool CImapConversation::NextPart(std::string& part, bool& last) {
  return TakeContentPart(part, last);
}

bool CImapConversation::ReadSize(CText& size) {
  size = CText(Decimal(m_fetched.size).c_str());
  return true;
}

bool CImapConversation::ReadUid(CText& uid, bool& valid) {
  uid = UidText(m_uidValidity, m_current);
  valid = true;
  return true;
}

void CImapConversation::Taken(Delivery delivery, bool cut) {
  switch (delivery) {
    case Delivery::kDelivered:
      if (m_request.deleteAfterDelivery || m_request.fetch == Fetch::kDeletion) {
        if (cut) ++m_cutDelivered;
        if (!m_delivered.Add(static_cast<uint32_t>(m_current))) {
          // More runs of UIDs than a call keeps: the walk ends, and what it
          // owes is deleted.
          m_ending.deletionBound = true;
          StopWalk();
        }
      }
      break;
    case Delivery::kRowNotTaken:
    case Delivery::kRefused:
      StopWalk();
      break;
    case Delivery::kBrokenOff:
      break;
  }
}

void CImapConversation::End(bool deleting, Ending& ending) {
  using Note = Ending::Note;
  // What is still on its way is read to its end before the deletion: the
  // server answers the commands in order.
  if (!m_session.Broken()) {
    StopWalk();
    WalkMessage ignored;
    while (!m_batches.empty() && Next(ignored)) {
    }
  }
  const bool broke = m_session.Broken();
  const bool stopped = m_session.Stopped();
  const bool owes = deleting && !m_delivered.Empty();
  if (broke) {
    if (owes) {
      m_ending.note = stopped ? Note::kNotDeletedStopped : Note::kNotDeletedBroken;
    } else if (!stopped) {
      m_ending.note = Note::kBroken;
    }
    ending = m_ending;
    return;
  }
  if (owes) {
    const bool expunges = m_capabilities.Has("UIDPLUS");
    std::deque<uint32_t> stores;
    std::deque<uint32_t> expunges_tags;
    CUidSet::Cursor cursor;
    std::string set;
    while (m_delivered.TakeSet(cursor, UINT64_MAX, kMostSetBytes, set)) {
      stores.push_back(m_session.Command("UID STORE " + set + " +FLAGS.SILENT (\\Deleted)"));
    }
    if (expunges) {
      cursor = CUidSet::Cursor();
      while (m_delivered.TakeSet(cursor, UINT64_MAX, kMostSetBytes, set)) {
        expunges_tags.push_back(m_session.Command("UID EXPUNGE " + set));
      }
    }
    const int64_t owed = static_cast<int64_t>(m_delivered.Count());
    int64_t removed = 0;
    bool stored = true;
    CImapStatus refusal;
    bool expunged = true;
    const auto untagged = [&](CImapEvent& event) {
      if (!m_session.Next(event)) return false;
      if (event.kind == Kind::kNumber) {
        if (!m_session.Next(event)) return false;
        if (event.kind == Kind::kAtom && SameWord(event.text, "EXPUNGE")) ++removed;
        return m_session.SkipResponse(event);
      }
      return SkipUntaggedRest(m_session, event, &m_capabilities);
    };
    for (const uint32_t tag : stores) {
      CImapStatus status;
      if (!ReadTagged(m_session, tag, status, &m_capabilities, untagged)) break;
      if (!status.Ok() && stored) {
        stored = false;
        refusal = status;
      }
    }
    if (!m_session.Broken() && stored) {
      for (const uint32_t tag : expunges_tags) {
        CImapStatus status;
        if (!ReadTagged(m_session, tag, status, &m_capabilities, untagged)) break;
        if (!status.Ok() && expunged) {
          expunged = false;
          refusal = status;
        }
      }
    }
    m_ending.accepted = removed;
    if (m_session.Broken()) {
      m_ending.note = m_session.Stopped() ? Note::kMayNotBeDeletedStopped : Note::kMayNotBeDeleted;
      if (!expunges) m_ending.note = Note::kFlaggedBroken;
    } else if (!stored) {
      m_ending.note = Note::kNotDeletedRefused;
      m_ending.answer = CText(refusal.Shown().c_str());
    } else if (!expunges) {
      m_ending.note = Note::kFlaggedNotRemoved;
      m_ending.flagged = owed;
    } else if (!expunged && removed < owed) {
      // (A refusal after every message was reported removed loses nothing.)
      m_ending.note = Note::kExpungeRefused;
      m_ending.answer = CText(refusal.Shown().c_str());
      m_ending.flagged = owed - removed;
    } else {
      m_ending.committed = true;
      m_ending.cutAccepted = m_cutDelivered;
    }
  }
  // The goodbye goes out; its answer is not waited for.
  if (!m_session.Broken()) {
    m_session.Command("LOGOUT");
    m_session.Flush();
  }
  ending = m_ending;
}
