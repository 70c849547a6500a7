// Every text the procedure sends to the client.
#ifndef MAILQUARRY_PROCEDURE_MESSAGES_H
#define MAILQUARRY_PROCEDURE_MESSAGES_H

namespace messages {

constexpr const char* kUsage =
    "Usage:\n"
    "exec master..mailquarry 'server', 'user', 'password', 'command', message_id\n"
    "\tcommand:\n"
    "\t\tREAD\t\tread message\n"
    "\t\tREAD_TOP\tread message header only\n"
    "\t\tREAD_DEL\tread message and delete it from email box\n"
    "\t\tREAD_TOP_DEL\tread message header only and delete the message from email box\n"
    "\t\tLIST\t\tshow scan listing\n"
    "\t\tDEL\t\tdelete message from email box\n"
    "\t\tREAD_WHOLE\tread whole message, in rows of 8000 bytes (id, uid, part, last, message)\n"
    "\t\tREAD_WHOLE_DEL\tread whole message and delete it from email box\n"
    "\t\tUIDL\t\tshow unique-id listing\n"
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
constexpr const char* kWrongCommand =
    "Parameter 4 is wrong.\n"
    "Use anyone from the list: READ,READ_TOP,READ_DEL,READ_TOP_DEL,LIST,DEL,READ_WHOLE,"
    "READ_WHOLE_DEL,UIDL";
constexpr const char* kNegative = "Parameter 5 can not be negative.";
constexpr const char* kNull = "Parameter 5 can not be NULL.";
constexpr const char* kNoConnection = "Can not establish connection to POP3 server.";
constexpr const char* kUnknown = "Unknown error.";

// Informational notes (message 20003), sent after the rows and before the
// done status: the call succeeded, but the client should know something
// about its rows, or not all of what was asked was done.
constexpr const char* kCutOne = "1 %s was longer than a row (8000 bytes) and was cut";
constexpr const char* kCutMany = "%d %ss were longer than a row (8000 bytes) and were cut";
constexpr const char* kCutDeletedOne = "; it was deleted all the same";
constexpr const char* kCutDeletedMany = "; they were deleted all the same";
constexpr const char* kCutDeletedSome = "; %d of them were deleted all the same";
constexpr const char* kCutWhole = ". READ_WHOLE returns messages whole.";
constexpr const char* kNoUidList = "The server refused UIDL: it gives no unique ids.";
constexpr const char* kNoUidOne =
    "The server gave no unique id (UIDL) for 1 message; its uid is empty.";
constexpr const char* kNoUidMany =
    "The server gave no unique id (UIDL) for %d messages; their uid is empty.";
constexpr const char* kNotDeletedQuitRefused =
    "Nothing was deleted: the POP3 server refused QUIT: ";
constexpr const char* kNotDeletedNoQuitAnswer =
    "The deletions may not have been carried out: the connection to the POP3 server "
    "broke before it answered QUIT.";
constexpr const char* kNotDeletedBroken =
    "Nothing was deleted: the connection to the POP3 server broke before QUIT.";
constexpr const char* kBroken =
    "The connection to the POP3 server broke; the result may be incomplete.";
constexpr const char* kDeleRefusedOne =
    "1 delivered message was not deleted: the POP3 server refused its DELE. It remains in the "
    "mailbox, and the next call returns it again.";
constexpr const char* kDeleRefusedMany =
    "%d delivered messages were not deleted: the POP3 server refused their DELE. They remain "
    "in the mailbox, and the next call returns them again.";

}  // namespace messages

#endif
