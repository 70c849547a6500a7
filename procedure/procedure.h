// The procedure body and its parts. Failures inside the body are raised: a
// parameter or login failure as a CText holding the message, anything else
// as whatever exception arose; RunProcedure reports either kind.
#ifndef MAILQUARRY_PROCEDURE_PROCEDURE_H
#define MAILQUARRY_PROCEDURE_PROCEDURE_H

#include <cstdint>

#include "platform/ods.h"
#include "platform/text.h"
#include "pop3/endpoint.h"
#include "pop3/pop3_session.h"

// The longest text a result row carries.
constexpr int kRowLimit = 8000;

// The command step's state: created with the rest of the call state, so that
// the exit releases it on every path (the response text, then the session,
// which closes the connection).
struct CommandState {
  CommandState();
  CPop3Session session;
  CText response;
  int32_t counter = 1;
};

// Runs one call; true when the command ended normally, false when a failure
// was reported. Never lets an exception out.
bool RunProcedure(SRV_PROC* srvproc);

// Intake of parameters 1 to 4 (texts) and 5 (the message number): whole,
// through the host's srv_paraminfo when `paramInfo` is not null and the host
// describes the parameter, otherwise through the legacy operations.
bool GetStringParam(CText& text, int param, SRV_PROC* srvproc, SrvParamInfoFn paramInfo);
bool GetIntParam(int32_t& value, int param, SRV_PROC* srvproc, SrvParamInfoFn paramInfo);

// Logs in (when that fails: the message 20002 with the reason, then the
// login error), describes the columns, runs the command, sends the note 20003
// when deletions did not happen or the connection broke, and sends the done
// status with its count.
void RunCommand(SRV_PROC* srvproc, const Pop3Endpoint& server, const CText& user, const CText& password,
                const CText& command, int32_t message, CommandState& state);

// Sends one informational message (type SRV_MSG_INFO, class 0, state 1, no
// procedure name, line 0): the client shows its text; it is no error.
void SendInfo(SRV_PROC* srvproc, int32_t number, const CText& text);

// Sends one row (id, first 8000 bytes of text); true when the host took it.
bool SendRow(const CText& text, int32_t message, SRV_PROC* srvproc);

// Requests sent ahead of the answer being read, at most, when the server
// pipelines. Measured at a 40 ms round trip over 200 messages of 4 KB: 32
// ahead took 0.68 s, 256 ahead 0.27 s (one round trip for the whole
// batch). The lines stay small (256 fetches are about 3 KB, far below any
// socket buffer), so sending never waits for a server that is itself
// waiting to be read.
constexpr int kWindow = 256;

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

// Sends DELE n for the delivered row n (`cut`: cut to fit) and counts the
// answer; false when the exchange broke down (a refusal is no reason to
// stop).
bool Delete(int32_t number, bool cut, CommandState& state, Deletions& deletions);
// Ends a conversation: QUIT for the deleting commands, unless the
// conversation has broken down (a POP3 server then deletes nothing), the
// note when deletions were not carried out or the connection broke, and the
// note on refused DELEs unless the first one says nothing was deleted.
void Finish(SRV_PROC* srvproc, bool deleting, Deletions& deletions, CommandState& state);
// Sends an informational note (message 20003) to the client.
void SendNote(SRV_PROC* srvproc, const CText& text);
// The note for `count` messages (or header blocks) cut to fit a row, of
// which `deleted` were deleted all the same.
CText CutNote(int32_t count, bool headers, int32_t deleted);

// READ_WHOLE and READ_WHOLE_DEL, and UIDL: each describes its own columns,
// runs its walk and returns the done count (the rows delivered). With
// `pipelining` (the server lists it and holds `messages` messages), the
// walk over all messages keeps requests ahead of the answer being read.
int32_t ReadWholeMessages(SRV_PROC* srvproc, bool deleting, int32_t message, bool pipelining,
                          int32_t messages, CommandState& state);
int32_t ListUniqueIds(SRV_PROC* srvproc, int32_t message, CommandState& state);

#endif
