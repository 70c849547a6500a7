#include "procedure/commands.h"

#include <cstring>

#include "procedure/deliveries.h"
#include "procedure/messages.h"

namespace {

// keyword, usage line, columns, what is fetched of each message, where
// POP3 takes the unique ids from, deletes, pipelines, what each answer
// gives.
constexpr Command kCommands[] = {
    {"READ", "read message", &kMessageColumns, Fetch::kMessage, UidSource::kNone,
     Deletes::kNo, true, DeliverText},
    {"READ_TOP", "read message header only", &kMessageColumns, Fetch::kHeader, UidSource::kNone,
     Deletes::kNo, true, DeliverText},
    {"READ_DEL", "read message and delete it from email box", &kMessageColumns, Fetch::kMessage,
     UidSource::kNone, Deletes::kAfterDelivery, true, DeliverText},
    {"READ_TOP_DEL", "read message header only and delete the message from email box",
     &kMessageColumns, Fetch::kHeader, UidSource::kNone, Deletes::kAfterDelivery, true,
     DeliverText},
    {"LIST", "show scan listing", &kMessageColumns, Fetch::kSize, UidSource::kNone,
     Deletes::kNo, true, DeliverSize},
    // DEL asks nothing first: it deletes one message at a time, since a DELE
    // sent beyond the first refused one could still be carried out at QUIT.
    {"DEL", "delete message from email box", &kMessageColumns, Fetch::kDeletion,
     UidSource::kNone, Deletes::kAsked, false, DeliverDeletion},
    {"READ_WHOLE", "read whole message, in rows of 8000 bytes (id, uid, part, last, message)",
     &kWholeMessageColumns, Fetch::kMessage, UidSource::kEach, Deletes::kNo, true,
     DeliverParts},
    {"READ_WHOLE_DEL", "read whole message and delete it from email box",
     &kWholeMessageColumns, Fetch::kMessage, UidSource::kEach,
     Deletes::kAfterDelivery, true, DeliverParts},
    // One request gives the whole listing: nothing to keep on its way.
    {"UIDL", "show unique-id listing", &kUniqueIdColumns, Fetch::kUid, UidSource::kNone,
     Deletes::kNo, false, DeliverUniqueIds},
    // The header block alone (TOP n 0), decoded: no body is downloaded. The
    // ids of all messages come in one listing, which costs the server far
    // less than a UIDL n beside each small TOP.
    {"ENVELOPE",
     "read sender, recipients, subject and date, decoded, one row per message (id, uid, sent, "
     "sender, sender_address, recipients, cc, subject, message_id)",
     &kEnvelopeColumns, Fetch::kHeader, UidSource::kListing, Deletes::kNo, true,
     DeliverEnvelope},
    {"HEADERS", "read header fields, decoded, one row per field (id, uid, position, name, value)",
     &kHeaderFieldColumns, Fetch::kHeader, UidSource::kListing, Deletes::kNo, true,
     DeliverHeaderFields},
    // The whole message (RETR n), its parts decoded as they arrive.
    {"READ_TEXT",
     "read the text of each message, decoded, in rows of 4000 characters (id, uid, section, "
     "content_type, part, last, text)",
     &kTextBodyColumns, Fetch::kMessage, UidSource::kEach, Deletes::kNo, true,
     DeliverTextBodies},
    {"ATTACHMENTS",
     "read the attached files of each message, decoded, in rows of 8000 bytes (id, uid, "
     "section, filename, content_type, part, last, data)",
     &kAttachmentColumns, Fetch::kMessage, UidSource::kEach, Deletes::kNo, true,
     DeliverAttachments},
};

// The usage text's keywords and purposes line up at the fourth tab stop.
constexpr size_t kTabStop = 8;

}  // namespace

const Command* FindCommand(const CText& keyword) {
  for (const Command& command : kCommands) {
    if (keyword.Equals(command.keyword)) return &command;
  }
  return nullptr;
}

CText UsageText() {
  CText text(messages::kUsageHead);
  for (const Command& command : kCommands) {
    const size_t length = std::strlen(command.keyword);
    text.Append("\t\t", 2);
    text.Append(command.keyword, length);
    text.Append("\t\t", length < kTabStop ? 2 : 1);
    text.Append(command.purpose, std::strlen(command.purpose));
    text.Append("\n", 1);
  }
  text.Append(messages::kUsageTail, std::strlen(messages::kUsageTail));
  return text;
}

CText WrongCommandText() {
  CText text(messages::kWrongCommand);
  for (const Command& command : kCommands) {
    if (&command != kCommands) text.Append(",", 1);
    text.Append(command.keyword, std::strlen(command.keyword));
  }
  return text;
}
