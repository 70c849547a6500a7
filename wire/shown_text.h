// What a server said, made fit for a message to the client (the reason for
// a failed login, a note): the call's secret hidden wherever the server
// quoted it back, and no byte that a terminal would act on. Pure functions
// on bytes; no sockets.
#ifndef MAILQUARRY_WIRE_SHOWN_TEXT_H
#define MAILQUARRY_WIRE_SHOWN_TEXT_H

#include <cstddef>
#include <string>
#include <vector>

#include "platform/text.h"

// The forms in which a call's secret (the password or token) may come back
// from the server: as given, in base64, and the base64 of a SASL response
// that holds it.
class CSecretForms {
 public:
  // An empty form is ignored.
  void Add(const std::string& form);
  void Clear() { m_forms.clear(); }
  // The length of the longest form that the `length` bytes at `data` begin
  // with; 0 when none does.
  size_t MatchAt(const char* data, size_t length) const;

 private:
  std::vector<std::string> m_forms;
};

// `length` bytes from the server (NUL bytes too), as a message shows them:
// without the line end at their end, every form of the secret replaced with
// "(hidden)", every byte below 0x20 and 0x7F with '?', and at most `most`
// bytes. The secret is hidden before the cut, so no part of it shows.
CText ShownServerText(const char* data, size_t length, const CSecretForms& secrets, size_t most);

#endif
