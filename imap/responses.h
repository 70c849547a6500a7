// What the session's events say, read one response at a time: the
// capabilities a server names, a status response (its word, its code and
// the text to quote in a reason), and the reading of responses up to the
// tagged one that completes a command, the others passed to a handler.
#ifndef MAILQUARRY_IMAP_RESPONSES_H
#define MAILQUARRY_IMAP_RESPONSES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imap/imap_session.h"
#include "imap/response_reader.h"

// The capabilities a server named last (in a CAPABILITY response or a
// [CAPABILITY ...] code), upper-cased; unknown until it named them.
class CImapCapabilities {
 public:
  void Forget();
  // Takes the atoms of a CAPABILITY response or code, in place of those
  // before.
  void Start();
  void Add(const std::string& name);
  bool Known() const { return m_known; }
  // Whether the server named `name` (upper case, as "UIDPLUS" or
  // "AUTH=PLAIN").
  bool Has(const char* name) const;

 private:
  std::vector<std::string> m_names;
  bool m_known = false;
};

// A status response: tagged, or untagged OK, NO, BAD, PREAUTH or BYE.
struct CImapStatus {
  std::string word;  // OK, NO, BAD, PREAUTH or BYE, upper-cased
  std::string code;  // the response code's atom, upper-cased; empty without one
  std::vector<std::string> arguments;  // the code's arguments as sent
  std::string text;
  bool Ok() const { return word == "OK"; }
  // The response as the server sent it, near enough to quote: the word,
  // the code and its arguments in brackets, and the text.
  std::string Shown() const;
};

// Reads the rest of a status response, from the event after its kStatus
// (which `status.word` already holds) through its kLineEnd. A CAPABILITY
// code goes into `capabilities` where one is given. False when the session
// broke.
bool ReadStatusRest(CImapSession& session, CImapEvent& event, CImapStatus& status,
                    CImapCapabilities* capabilities = nullptr);

// What to do with a response that is not the tagged one awaited: its first
// event (kUntagged or kContinuation) is given, and the handler reads the
// response through its kLineEnd, or answers false to stop the reading.
using ResponseHandler = std::function<bool(CImapEvent& first)>;

// Reads responses until the tagged one of command `tag`, which goes into
// `status`. An untagged response goes to `untagged` (null: read and
// dropped, a CAPABILITY response noted in `capabilities`), a continuation
// request to `continuation` (null: the reading stops, as the exchange is
// out of step). An untagged BYE breaks the session (the server closes the
// connection). False when the session broke or a handler stopped the
// reading.
bool ReadTagged(CImapSession& session, uint32_t tag, CImapStatus& status,
                CImapCapabilities* capabilities, const ResponseHandler& untagged = nullptr,
                const ResponseHandler& continuation = nullptr);

// Reads the rest of an untagged response whose first event (kUntagged) was
// read into `event`: a CAPABILITY response goes into `capabilities`; a BYE
// breaks the session; anything else is dropped. False when the session
// broke.
bool SkipUntagged(CImapSession& session, CImapEvent& event, CImapCapabilities* capabilities);
// The same, where the event after kUntagged was read into `event` too.
bool SkipUntaggedRest(CImapSession& session, CImapEvent& event,
                      CImapCapabilities* capabilities);

#endif
