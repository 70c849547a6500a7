// What to do with the answer of a message, for each kind of command: read it
// from the session, whole or in parts as it arrives, and send its rows
// through the walk.
#ifndef MAILQUARRY_PROCEDURE_DELIVERIES_H
#define MAILQUARRY_PROCEDURE_DELIVERIES_H

#include <cstdint>

#include "procedure/walk.h"

// READ, READ_TOP and their deleting forms: the message (or its header
// lines) whole, in one row, cut to fit it.
Delivery DeliverText(CWalk& walk, int32_t message);
// LIST: the message's size.
Delivery DeliverSize(CWalk& walk, int32_t message);
// READ_WHOLE and READ_WHOLE_DEL: the message in parts as it arrives, a row
// for each, with its unique id.
Delivery DeliverParts(CWalk& walk, int32_t message);
// UIDL: the unique id of message n; for message 0, the listing, a row for
// each of its lines.
Delivery DeliverUniqueIds(CWalk& walk, int32_t message);
// DEL: the answer to DELE n, which gives no row.
Delivery DeliverDeletion(CWalk& walk, int32_t message);
// ENVELOPE: the header block (TOP n 0) read as it arrives, one row of the
// fields decoded, with the message's unique id.
Delivery DeliverEnvelope(CWalk& walk, int32_t message);
// HEADERS: the header block read as it arrives, a row for each field as it
// is complete, its value decoded.
Delivery DeliverHeaderFields(CWalk& walk, int32_t message);

#endif
