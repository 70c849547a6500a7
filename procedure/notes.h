// The informational messages (severity 0): why a login failed (20002,
// before the error), and the notes (20003) that tell the client something
// about the rows it got, sent after the rows and before the done status;
// and the end of a conversation, which decides the notes on deletions.
#ifndef MAILQUARRY_PROCEDURE_NOTES_H
#define MAILQUARRY_PROCEDURE_NOTES_H

#include <cstdint>
#include <vector>

#include "platform/ods.h"
#include "platform/text.h"
#include "procedure/decoding.h"
#include "wire/conversation.h"
#include "wire/shown_text.h"

// The informational message that says why the login failed.
constexpr int32_t kLoginFailureInfo = 20002;

// Sends one informational message (type SRV_MSG_INFO, class 0, state 1, no
// procedure name, line 0): the client shows its text; it is no error.
void SendInfo(SRV_PROC* srvproc, int32_t number, const CText& text);
// Sends a note (message 20003).
void SendNote(SRV_PROC* srvproc, const CText& text);

// The notes of a call, in the order they are to be sent.
using Notes = std::vector<CText>;

// The notes on the end of a conversation: what became of it and its
// deletions (the server's words shown without the secret), the note on
// refused deletions unless the first one says nothing was deleted, and what
// ended an IMAP walk early; `messages` is how many the walk handled.
Notes EndingNotes(const Ending& ending, const CSecretForms& secrets, int32_t messages);

// The note for a call whose time budget of `seconds` ran out, after
// `messages` messages.
CText TimeLimitNote(uint32_t seconds, int32_t messages);
// The reason for a sign-in the budget cut: "host:port: the time limit of S
// seconds ran out".
CText TimeLimitReason(const CText& where, uint32_t seconds);

// The note for `count` messages (or header blocks) cut to fit a row, of
// which `deleted` were deleted all the same.
CText CutNote(int32_t count, bool headers, int32_t deleted);
// The note for a guarded DEL of `message` that deleted nothing, since the
// message had the unique id `found`, not `expected`; or, with `found`
// empty, gave none in `answer` (its answer to UIDL n).
CText GuardNote(int32_t message, const CText& expected, const CText& found, const CText& answer,
                const CSecretForms& secrets);
// The note for `count` messages delivered without a unique id.
CText NoUidNote(int32_t count);

// The notes on decoded values: how many were cut to fit their columns, the
// charsets nobody knows and those the platform cannot convert (both read
// as windows-1252), with how many values each was in.
void SendDecodingNotes(SRV_PROC* srvproc, const CDecoding& decoding);

#endif
