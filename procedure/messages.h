// Every text the procedure sends to the client.
#ifndef MAILQUARRY_PROCEDURE_MESSAGES_H
#define MAILQUARRY_PROCEDURE_MESSAGES_H

namespace messages {

// The usage text is these two around a line for each command (commands.h).
constexpr const char* kUsageHead =
    "Usage:\n"
    "exec master..mailquarry 'server', 'user', 'password', 'command', message_id\n"
    "\tcommand:\n";
constexpr const char* kUsageTail =
    "\tmess_id:\n"
    "\t\t0 - all messages\n"
    "\t\t>0 - message-number\n";

constexpr const char* kWrongType = "Parameter data type is wrong.";
constexpr const char* kTooLong = "Parameter too long.";
constexpr const char* kEmpty[] = {"Parameter 1 can not be empty.", "Parameter 2 can not be empty.",
                                  "Parameter 3 can not be empty."};
constexpr const char* kUserLineBreak = "Parameter 2 can not contain line breaks.";
constexpr const char* kPasswordLineBreak = "Parameter 3 can not contain line breaks.";
constexpr const char* kBadServer = "Parameter 1 is not a valid server address.";
// Followed by the keywords of the commands, joined by commas.
constexpr const char* kWrongCommand = "Parameter 4 is wrong.\nUse anyone from the list: ";
constexpr const char* kNegative = "Parameter 5 can not be negative.";
constexpr const char* kNull = "Parameter 5 can not be NULL.";
constexpr const char* kNoConnection = "Can not establish connection to POP3 server.";
constexpr const char* kNoImapConnection = "Can not establish connection to IMAP server.";
// Why parameter 1 was refused (message 20002, before kBadServer), where
// there is more to tell than that it fits no form.
constexpr const char* kUidValueReason =
    "Parameter 1: uid= takes a unique id of 1 to 70 bytes from 0x21 to 0x7E, percent-decoded "
    "(%25 for %, %26 for &).";
constexpr const char* kUidOnImapReason =
    "Parameter 1: uid= is for POP3; on IMAP, message_id is the message's UID.";
constexpr const char* kFolderReason =
    "Parameter 1: the folder is not UTF-8 once percent-decoded.";
constexpr const char* kUidCommandReason =
    "Parameter 1: uid= is for DEL of one message (message_id above 0), which then deletes that "
    "message only when its unique id is the one given.";
constexpr const char* kUnknown = "Unknown error.";

// Informational notes (message 20003), sent after the rows and before the
// done status: the call succeeded, but the client should know something
// about its rows, or not all of what was asked was done.

// A note's text for one thing and for several (%d: how many).
struct CountedText {
  const char* one;
  const char* many;
  const char* For(long long count) const { return count == 1 ? one : many; }
};

constexpr const char* kCutOne = "1 %s was longer than a row (8000 bytes) and was cut";
constexpr const char* kCutMany = "%d %ss were longer than a row (8000 bytes) and were cut";
constexpr CountedText kCutDeleted = {"; it was deleted all the same",
                                     "; they were deleted all the same"};
constexpr const char* kCutDeletedSome = "; %d of them were deleted all the same";
constexpr const char* kCutWhole = ". READ_WHOLE returns messages whole.";
constexpr const char* kNoUidList = "The server refused UIDL: it gives no unique ids.";
constexpr CountedText kNoUid = {
    "The server gave no unique id (UIDL) for 1 message; its uid is empty.",
    "The server gave no unique id (UIDL) for %d messages; their uid is empty."};
constexpr CountedText kDeleRefused = {
    "1 delivered message was not deleted: the POP3 server refused its DELE. It remains in the "
    "mailbox, and the next call returns it again.",
    "%d delivered messages were not deleted: the POP3 server refused their DELE. They remain "
    "in the mailbox, and the next call returns them again."};

// Decoded values (ENVELOPE, HEADERS): how many were cut to fit their
// columns, and the charsets that could not be read, each as "name in N
// values" (the rest of a long list as "others in N values"), joined by
// ", ", after the head and before a full stop.
constexpr CountedText kValuesCut = {"1 value was longer than its column and was cut.",
                                    "%d values were longer than their columns and were cut."};
constexpr const char* kUnknownCharsets = "Charsets nobody knows, read as windows-1252: ";
constexpr const char* kLackingCharsets =
    "Charsets without a code page on this server, read as windows-1252: ";
constexpr CountedText kCharsetValues = {"%s in 1 value", "%s in %u values"};
constexpr CountedText kOtherCharsetValues = {"others in 1 value", "others in %u values"};

// What became of a deleting command's deletions, or of a conversation that
// broke down.
constexpr const char* kNotDeletedQuitRefused =
    "Nothing was deleted: the POP3 server refused QUIT: ";
constexpr const char* kNotDeletedNoQuitAnswer =
    "The deletions may not have been carried out: the connection to the POP3 server "
    "broke before it answered QUIT.";
constexpr const char* kNotDeletedBroken =
    "Nothing was deleted: the connection to the POP3 server broke before QUIT.";
constexpr const char* kBroken =
    "The connection to the POP3 server broke; the result may be incomplete.";
// The same, where the call broke the conversation off at its time limit.
constexpr const char* kNotDeletedStopped =
    "Nothing was deleted: the conversation with the POP3 server was broken off at the time "
    "limit, before QUIT.";
constexpr const char* kNotDeletedNoQuitAnswerStopped =
    "The deletions may not have been carried out: the POP3 server had not answered QUIT when "
    "the time limit ran out.";

// A guarded DEL n (uid=) that deleted nothing: %d the message, then its id
// and the id given; or the server's answer to UIDL n after the head.
constexpr const char* kGuardOtherUid =
    "Nothing was deleted: message %d has the unique id %s, not %s.";
constexpr const char* kGuardNoUid =
    "Nothing was deleted: the POP3 server gave no unique id for message %d: ";

// The same for an IMAP server, whose deletions are flags and an expunge at
// the end of the walk.
constexpr const char* kImapNotDeletedQuitRefused =
    "Nothing was deleted: the IMAP server refused UID STORE: ";
constexpr const char* kImapNotDeletedNoQuitAnswer =
    "The deletions may not have been carried out: the connection to the IMAP server broke "
    "before it answered UID EXPUNGE.";
constexpr const char* kImapNotDeletedBroken =
    "Nothing was deleted: the connection to the IMAP server broke before the deletions.";
constexpr const char* kImapBroken =
    "The connection to the IMAP server broke; the result may be incomplete.";
constexpr const char* kImapNotDeletedStopped =
    "Nothing was deleted: the conversation with the IMAP server was broken off at the time "
    "limit, before the deletions.";
constexpr const char* kImapNotDeletedNoQuitAnswerStopped =
    "The deletions may not have been carried out: the IMAP server had not answered UID "
    "EXPUNGE when the time limit ran out.";
constexpr const char* kImapFlaggedBroken =
    "The deletions may not have been carried out: the connection to the IMAP server broke "
    "before it answered UID STORE.";
constexpr CountedText kImapFlaggedNotRemoved = {
    "1 delivered message was flagged \\Deleted but not removed: the IMAP server has no UID "
    "EXPUNGE (UIDPLUS), and EXPUNGE would also remove what other clients flagged.",
    "%d delivered messages were flagged \\Deleted but not removed: the IMAP server has no "
    "UID EXPUNGE (UIDPLUS), and EXPUNGE would also remove what other clients flagged."};
constexpr CountedText kImapExpungeRefused = {
    "1 delivered message was flagged \\Deleted but not removed: the IMAP server refused UID "
    "EXPUNGE: ",
    "%d delivered messages were flagged \\Deleted but not removed: the IMAP server refused "
    "UID EXPUNGE: "};
// %s: what was refused ("a FETCH", "UID SEARCH"), before the server's answer.
constexpr const char* kImapRefused = "The IMAP server refused %s: ";
constexpr const char* kImapRefusedTail = "; the result may be incomplete.";
constexpr const char* kImapDeletionBound =
    "The walk stopped after %d messages: their UIDs are as many runs as one call deletes. The "
    "next call goes on.";
constexpr const char* kImapSearchBound =
    "The folder's UIDs are more runs than one call keeps: the call took the first %d "
    "messages.";

// A call whose time budget (timeout=S) ran out: %u the seconds, %d the
// messages it handled (delivered whole; for DEL, deletions the server
// accepted), each followed by its plural ending.
constexpr const char* kTimeLimit =
    "The call stopped at its time limit of %u second%s, after %d message%s.";
// A sign-in the budget cut, after "host:port" (the reason 20002).
constexpr const char* kTimeLimitReason = ": the time limit of %u second%s ran out";

}  // namespace messages

#endif
