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
#include "pop3/pop3_session.h"
#include "procedure/decoding.h"

// The informational message that says why the login failed.
constexpr int32_t kLoginFailureInfo = 20002;

// Sends one informational message (type SRV_MSG_INFO, class 0, state 1, no
// procedure name, line 0): the client shows its text; it is no error.
void SendInfo(SRV_PROC* srvproc, int32_t number, const CText& text);
// Sends a note (message 20003).
void SendNote(SRV_PROC* srvproc, const CText& text);

// The notes of a call, in the order they are to be sent. They are kept until
// the conversation is over and sent together, so that a call the client
// cancelled meanwhile sends none.
using Notes = std::vector<CText>;

// What became of a conversation's deletions, for the notes that say they
// did not happen.
struct Deletions {
  bool sent = false;  // a DELE went out
  int64_t accepted = 0;
  // Delivered rows whose DELE the server refused: those messages stay.
  int32_t refused = 0;
  // Accepted deletions of messages whose row was cut to fit.
  int32_t cutAccepted = 0;
  bool committed = false;

  // Counts the answer to the DELE of a delivered row (`cut`: cut to fit);
  // one that never came (the conversation broke) counts as neither.
  void Count(bool positive, bool broken, bool cut);
};

// Ends a conversation: QUIT for the deleting commands, unless the
// conversation has broken down (a POP3 server then deletes nothing), the
// note when deletions were not carried out or the connection broke (or was
// broken off at the time limit), and the note on refused DELEs unless the
// first one says nothing was deleted. The notes are added to `notes`.
void EndConversation(bool deleting, Deletions& deletions, CPop3Session& session, Notes& notes);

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
