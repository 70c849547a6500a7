// The commands, in one table: the keyword, what the usage text says of it,
// its result set, its requests and what each answer gives, whether it
// deletes, and whether its walk over all messages may pipeline. The
// intake's keyword check, the usage text, the message for a wrong command
// and the dispatch all read it.
#ifndef MAILQUARRY_PROCEDURE_COMMANDS_H
#define MAILQUARRY_PROCEDURE_COMMANDS_H

#include "platform/text.h"
#include "procedure/result_set.h"
#include "procedure/walk.h"
#include "wire/conversation.h"

enum class Deletes {
  kNo,
  kAfterDelivery,  // each message once its rows were delivered, then QUIT
  kAsked           // the request itself deletes (DEL), then QUIT
};

struct Command {
  const char* keyword;
  const char* purpose;  // its line in the usage text
  const ResultSet* columns;
  // What is fetched of each message (for message 0, of each in turn).
  Fetch fetch;
  // Where a POP3 conversation takes each message's unique id from (UIDL n
  // for one message when the walk over all reads the listing).
  UidSource uids;
  Deletes deletes;
  // The walk over all messages may keep requests ahead of the answer being
  // read, where the server allows it.
  bool pipelines;
  DeliverFn deliver;
};

// The command with this keyword (upper-cased already); null for none.
const Command* FindCommand(const CText& keyword);
// The text for a call without five parameters.
CText UsageText();
// The message for a command that is none of the table's.
CText WrongCommandText();

#endif
