/*
 * Turns the reader's events, pulled through a session, into what a command needs: the status that
 * ends it, the capabilities the server announces, and the skipping of responses nobody asked for.
 * ReadTagged loops until the tagged response with the command's tag, passing untagged responses
 * and continuation requests to handlers or skipping them. A status response is read to its line
 * end by ReadStatusRest, which also refills the capability list from a CAPABILITY code. Status
 * words, codes and capability names are kept upper-cased so that comparisons ignore case.
 */
#include "imap/responses.h"

#include <algorithm>
#include <cctype>

namespace {

std::string Upper(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

using Kind = CImapEvent::Kind;

}  // namespace

// Forget leaves the list unknown, so a caller can tell a server that announced nothing from one
// never asked; Start begins a fresh announced list.
void CImapCapabilities::Forget() {
  m_names.clear();
  m_known = false;
}

void CImapCapabilities::Start() {
  m_names.clear();
  m_known = true;
}

void CImapCapabilities::Add(const std::string& name) { m_names.push_back(Upper(name)); }

// Compares exactly with the stored upper-case names, so Has("IDLE") matches an announced "idle",
// and Has("idle") never matches.
bool CImapCapabilities::Has(const char* name) const {
  return std::find(m_names.begin(), m_names.end(), name) != m_names.end();
}

// Example: word NO, code ALERT, no arguments, text "Quota" gives "NO [ALERT] Quota"; list
// parentheses stored as arguments come out spaced, as "[PERMANENTFLAGS ( \Seen )]".
std::string CImapStatus::Shown() const {
  std::string shown = word;
  if (!code.empty()) {
    shown += " [" + code;
    for (const std::string& argument : arguments) shown += " " + argument;
    shown += "]";
  }
  if (!text.empty()) shown += " " + text;
  return shown;
}

// Expects the status word already in status.word and reads to kLineEnd, leaving that event in
// `event`; false when the session yields no more events.
bool ReadStatusRest(CImapSession& session, CImapEvent& event, CImapStatus& status,
                    CImapCapabilities* capabilities) {
  status.word = Upper(status.word);
  status.code.clear();
  status.arguments.clear();
  status.text.clear();
  bool inCode = false;
  bool capabilityCode = false;
  for (;;) {
    if (!session.Next(event)) return false;
    switch (event.kind) {
      case Kind::kCodeStart:
        inCode = true;
        status.code = Upper(event.text);
        // The list is reset as the code begins, so a CAPABILITY code replaces the whole list.
        capabilityCode = status.code == "CAPABILITY" && capabilities != nullptr;
        if (capabilityCode) capabilities->Start();
        break;
      case Kind::kCodeEnd:
        inCode = false;
        break;
      case Kind::kText:
        status.text = event.text;
        break;
      case Kind::kLineEnd:
        return true;
      case Kind::kListStart:
        if (inCode) status.arguments.push_back("(");
        break;
      case Kind::kListEnd:
        if (inCode) status.arguments.push_back(")");
        break;
      default:
        if (inCode) {
          status.arguments.push_back(event.text);
          // Only atoms count as capability names; other tokens in the code are kept as arguments
          // alone.
          if (capabilityCode && event.kind == Kind::kAtom) capabilities->Add(event.text);
        }
        break;
    }
  }
}

bool SkipUntagged(CImapSession& session, CImapEvent& event, CImapCapabilities* capabilities) {
  return session.Next(event) && SkipUntaggedRest(session, event, capabilities);
}

bool SkipUntaggedRest(CImapSession& session, CImapEvent& event,
                      CImapCapabilities* capabilities) {
  // The word is upper-cased by ReadStatusRest, so "* bye" ends the session as well.
  if (event.kind == Kind::kStatus) {
    CImapStatus status;
    status.word = event.text;
    if (!ReadStatusRest(session, event, status, capabilities)) return false;
    // The server is closing the connection: nothing more will come.
    if (status.word == "BYE") {
      session.Break(Breakdown::kBye);
      return false;
    }
    return true;
  }
  if (event.kind == Kind::kAtom && Upper(event.text) == "CAPABILITY" && capabilities != nullptr) {
    capabilities->Start();
    for (;;) {
      if (!session.Next(event)) return false;
      if (event.kind == Kind::kLineEnd) return true;
      if (event.kind == Kind::kAtom) capabilities->Add(event.text);
    }
  }
  return session.SkipResponse(event);
}

bool ReadTagged(CImapSession& session, uint32_t tag, CImapStatus& status,
                CImapCapabilities* capabilities, const ResponseHandler& untagged,
                const ResponseHandler& continuation) {
  CImapEvent event;
  for (;;) {
    if (!session.Next(event)) return false;
    switch (event.kind) {
      case Kind::kTagged: {
        // Taken now, because the next call overwrites `event` with the status word.
        const bool ours = CImapSession::IsTag(event, tag);
        if (!session.Next(event)) return false;
        // Always false, but only after the rest of that line is read past.
        if (event.kind != Kind::kStatus) return session.SkipResponse(event) && false;
        status.word = event.text;
        if (!ReadStatusRest(session, event, status, capabilities)) return false;
        // A tag of another command is the answer to one sent before: it
        // was read past, and is dropped.
        if (ours) return true;
        break;
      }
      case Kind::kUntagged:
        if (untagged ? !untagged(event) : !SkipUntagged(session, event, capabilities)) {
          return false;
        }
        break;
      case Kind::kContinuation:
        // Without a continuation handler, a "+" from the server fails the command.
        if (!continuation || !continuation(event)) return false;
        break;
      default:
        // Only the first event of a response comes here.
        if (!session.SkipResponse(event)) return false;
        break;
    }
  }
}
