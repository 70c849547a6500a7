// What to do with the answer of a message, for each kind of command: read it
// from the conversation, whole or in parts as it arrives, and send its rows
// through the walk.
#ifndef MAILQUARRY_PROCEDURE_DELIVERIES_H
#define MAILQUARRY_PROCEDURE_DELIVERIES_H

#include <cstdint>

#include "procedure/walk.h"

// READ, READ_TOP and their deleting forms: the message (or its header
// lines) whole, in one row, cut to fit it.
Delivery DeliverText(CWalk& walk, const WalkMessage& message);
// LIST: the message's size.
Delivery DeliverSize(CWalk& walk, const WalkMessage& message);
// READ_WHOLE and READ_WHOLE_DEL: the message in parts as it arrives, a row
// for each, with its unique id.
Delivery DeliverParts(CWalk& walk, const WalkMessage& message);
// UIDL: the unique id of message n; for message 0, the listing, a row for
// each of its lines.
Delivery DeliverUniqueIds(CWalk& walk, const WalkMessage& message);
// DEL: the answer to DELE n, which gives no row.
Delivery DeliverDeletion(CWalk& walk, const WalkMessage& message);
// ENVELOPE: the header block (TOP n 0) read as it arrives, one row of the
// fields decoded, with the message's unique id.
Delivery DeliverEnvelope(CWalk& walk, const WalkMessage& message);
// HEADERS: the header block read as it arrives, a row for each field as it
// is complete, its value decoded.
Delivery DeliverHeaderFields(CWalk& walk, const WalkMessage& message);
// READ_TEXT and ATTACHMENTS: the message read as it arrives through a MIME
// reader, a row for each row it cuts from a text body or an attachment,
// with the message's unique id.
Delivery DeliverTextBodies(CWalk& walk, const WalkMessage& message);
Delivery DeliverAttachments(CWalk& walk, const WalkMessage& message);

#endif
