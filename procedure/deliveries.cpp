#include "procedure/deliveries.h"

#include "mime/envelope.h"
#include "mime/mime_reader.h"
#include "platform/charset.h"
#include "procedure/decoding.h"

namespace {

// A request that brought no answer to deliver: refused, or the
// conversation broke down.
Delivery Undelivered(const CConversation& conversation) {
  return conversation.Broken() ? Delivery::kBrokenOff : Delivery::kRefused;
}

// The message's id as its column takes it.
RowValue IdOf(const WalkMessage& message) {
  return message.nullableId ? RowValue::NullableInt(message.id, !message.hasId)
                            : RowValue::Int(message.id);
}

Delivery SendOne(CWalk& walk, const WalkMessage& message, const CText& text) {
  const RowValue row[] = {IdOf(message), RowValue::Text(text)};
  return walk.Deliver(row) ? Delivery::kDelivered : Delivery::kRowNotTaken;
}

// Reads the rest of the answer begun with ReadParts and hands each part to
// `take` (the part, and whether it is the last), which answers false when a
// row was not taken. The deliveries that feed a reader take the answer
// this way, so that none of them holds a whole message.
template <typename Take>
Delivery FeedParts(CWalk& walk, Take take) {
  CText& part = walk.Buffer();
  bool last = false;
  while (!last) {
    if (!walk.Conversation().NextPart(part, last)) return Delivery::kBrokenOff;
    const bool taken = take(static_cast<const CText&>(part), last);
    part.Clear();
    if (!taken) return Delivery::kRowNotTaken;
  }
  return Delivery::kDelivered;
}

// The header block of the answer begun with ReadParts, through the call's
// header reader: each field that `kindOf` gives a kind (every one, when
// null) goes to `take` once it is complete, and `take` answers false when a
// row was not taken.
template <typename Take>
Delivery FeedHeaderFields(CWalk& walk, int (*kindOf)(const char*, size_t), Take take) {
  CHeaderReader& reader = walk.Decoding().headers;
  reader.Reset();
  reader.Want(kindOf);
  return FeedParts(walk, [&](const CText& part, bool last) {
    const char* data = part.Data();
    size_t left = part.Length();
    while (left > 0 && !reader.Done()) {
      const size_t used = reader.Feed(data, left);
      data += used;
      left -= used;
      while (CHeaderField* field = reader.NextField()) {
        if (!take(*field)) return false;
      }
    }
    if (!last) return true;
    reader.Finish();
    while (CHeaderField* field = reader.NextField()) {
      if (!take(*field)) return false;
    }
    return true;
  });
}

// Sends a row of decoded values; the values cut to fit their columns are
// counted for the note.
bool SendDecoded(CWalk& walk, const RowValue* values) {
  const int cut = ValuesCut(walk.Columns(), values);
  if (!walk.Deliver(values)) return false;
  walk.Decoding().valuesCut += cut;
  return true;
}

// The sender's address in the server's code page. The decoder gives UTF-8,
// which an address of ASCII (nearly every one) already is in any code page.
const std::string& AddressInCodePage(const std::string& utf8, std::string& converted) {
  if (platform::IsAscii(utf8.data(), utf8.size())) return utf8;
  std::u16string wide;
  platform::AppendUtf8(utf8.data(), utf8.size(), &wide);
  // What the code page cannot hold becomes the server's own substitute, as
  // when it converts nvarchar to varchar itself.
  platform::WideToText(wide.data(), wide.size(), false, &converted);
  return converted;
}

// The bytes of a message taken from the conversation at a time: about one
// receive, so that handing them on moves little more than they are.
constexpr size_t kMessagePiece = 32 * 1024;

// Sends the rows of the parts that `reader` has cut, each with its part's
// section, content type and (`withFileName`) file name; false when a row
// was not taken.
bool SendMimeRows(CWalk& walk, const WalkMessage& message, CMimeReader& reader,
                  CMimeEvent& event,
                  CMimeLeaf& leaf, bool withFileName, bool& anyRow) {
  while (reader.Next(event)) {
    if (event.kind == CMimeEvent::Kind::kLeaf) {
      std::swap(leaf, event.leaf);
      continue;
    }
    if (!anyRow) {
      anyRow = true;
      if (!walk.HasUid()) walk.NoteWithoutUid();
    }
    const CMimeRow& row = event.row;
    const RowValue part = RowValue::Int(static_cast<int32_t>(row.number));
    const RowValue last = RowValue::Int(row.last ? 1 : 0);
    const RowValue texts[] = {IdOf(message),                 RowValue::Text(walk.Uid()),
                              RowValue::Bytes(leaf.section), RowValue::Bytes(leaf.contentType),
                              part, last, RowValue::Wide(row.text)};
    const RowValue files[] = {IdOf(message),                 RowValue::Text(walk.Uid()),
                              RowValue::Bytes(leaf.section), RowValue::Wide(leaf.fileName),
                              RowValue::Bytes(leaf.contentType), part, last,
                              RowValue::Bytes(row.bytes)};
    const RowValue* values = withFileName ? files : texts;
    // A value cut to fit its column is counted once for its part.
    if (!(row.number == 1 ? SendDecoded(walk, values) : walk.Deliver(values))) return false;
  }
  return true;
}

// The message (RETR n) as it arrives, NUL bytes included, through a MIME
// reader that hands out the parts `want` asks for, in rows. The message
// keeps the CR LF that ends its last line: at the end of a message that is
// not multipart it is the content's own. An answer that breaks off gives no
// last row for the part being read.
Delivery DeliverMimeRows(CWalk& walk, const WalkMessage& walked, unsigned want) {
  CConversation& conversation = walk.Conversation();
  const WalkMessage& message = walked;
  PartForm form;
  form.partSize = kMessagePiece;
  form.keepZeros = true;
  form.keepLastLineBreak = true;
  if (!conversation.ReadParts(form)) return Undelivered(conversation);
  CDecoding& decoding = walk.Decoding();
  CMimeReader reader(decoding.decoder, want, kNVarcharUnits, kRowLimit);
  CMimeEvent event;
  CMimeLeaf leaf;
  const bool withFileName = want == CMimeReader::kAttachments;
  bool anyRow = false;
  std::string& piece = decoding.piece;
  bool last = false;
  while (!last) {
    if (!conversation.NextPart(piece, last)) return Delivery::kBrokenOff;
    for (size_t at = 0; at < piece.size();) {
      at += reader.Feed(piece.data() + at, piece.size() - at);
      if (!SendMimeRows(walk, message, reader, event, leaf, withFileName, anyRow)) {
        return Delivery::kRowNotTaken;
      }
    }
  }
  reader.Finish();
  return SendMimeRows(walk, message, reader, event, leaf, withFileName, anyRow)
             ? Delivery::kDelivered
             : Delivery::kRowNotTaken;
}

// The message's part of at most a row, for READ_WHOLE and the header
// readers.
PartForm RowParts() {
  PartForm form;
  form.partSize = kRowLimit;
  return form;
}

}  // namespace

Delivery DeliverText(CWalk& walk, const WalkMessage& message) {
  CConversation& conversation = walk.Conversation();
  CText& text = walk.Buffer();
  if (!conversation.ReadWhole(text)) return Undelivered(conversation);
  const Delivery delivery = SendOne(walk, message, text);
  text.Clear();
  // Only a row the client got was cut for it.
  if (delivery == Delivery::kDelivered &&
      conversation.WholeLength() > static_cast<uint64_t>(kRowLimit)) {
    walk.NoteCut();
  }
  return delivery;
}

Delivery DeliverSize(CWalk& walk, const WalkMessage& message) {
  CConversation& conversation = walk.Conversation();
  CText& text = walk.Buffer();
  if (!conversation.ReadSize(text)) return Undelivered(conversation);
  const Delivery delivery = SendOne(walk, message, text);
  text.Clear();
  return delivery;
}

Delivery DeliverParts(CWalk& walk, const WalkMessage& message) {
  CConversation& conversation = walk.Conversation();
  if (!conversation.ReadParts(RowParts())) return Undelivered(conversation);
  if (!walk.HasUid()) walk.NoteWithoutUid();
  CText& text = walk.Buffer();
  bool last = false;
  for (int32_t part = 1; !last; ++part) {
    if (!conversation.NextPart(text, last)) return Delivery::kBrokenOff;
    const RowValue row[] = {IdOf(message), RowValue::Text(walk.Uid()),
                            RowValue::Int(part), RowValue::Int(last ? 1 : 0),
                            RowValue::Text(text)};
    const bool delivered = walk.Deliver(row);
    text.Clear();
    if (!delivered) return Delivery::kRowNotTaken;
  }
  return Delivery::kDelivered;
}

Delivery DeliverUniqueIds(CWalk& walk, const WalkMessage& message) {
  CConversation& conversation = walk.Conversation();
  CText uid;
  bool valid = false;
  if (!conversation.ReadUid(uid, valid)) return Undelivered(conversation);
  // An answer without a valid id gives no row.
  return valid ? SendOne(walk, message, uid) : Delivery::kDelivered;
}

Delivery DeliverDeletion(CWalk& walk, const WalkMessage& /*message*/) {
  CConversation& conversation = walk.Conversation();
  return conversation.ReadDeletion() ? Delivery::kDelivered : Undelivered(conversation);
}

Delivery DeliverEnvelope(CWalk& walk, const WalkMessage& message) {
  CConversation& conversation = walk.Conversation();
  if (!conversation.ReadParts(RowParts())) return Undelivered(conversation);
  CDecoding& decoding = walk.Decoding();
  CEnvelopeRow& row = decoding.envelopeRow;
  // Only the fields the row shows are kept and looked at, each decoded as
  // it comes.
  const Delivery read = FeedHeaderFields(walk, CEnvelope::KindOf, [&](CHeaderField& field) {
    decoding.envelope.Offer(field, decoding.decoder, &row);
    return true;
  });
  decoding.envelope.Finish(&row);
  if (read != Delivery::kDelivered) return read;
  if (!walk.HasUid()) walk.NoteWithoutUid();
  const RowValue values[] = {IdOf(message),
                             RowValue::Text(walk.Uid()),
                             RowValue::Bytes(row.sent),
                             RowValue::Wide(row.sender),
                             RowValue::Bytes(AddressInCodePage(row.senderAddress, decoding.address)),
                             RowValue::Wide(row.recipients),
                             RowValue::Wide(row.cc),
                             RowValue::Wide(row.subject),
                             RowValue::Bytes(row.messageId)};
  return SendDecoded(walk, values) ? Delivery::kDelivered : Delivery::kRowNotTaken;
}

Delivery DeliverHeaderFields(CWalk& walk, const WalkMessage& message) {
  CConversation& conversation = walk.Conversation();
  if (!conversation.ReadParts(RowParts())) return Undelivered(conversation);
  if (!walk.HasUid()) walk.NoteWithoutUid();
  CDecoding& decoding = walk.Decoding();
  int32_t position = 0;
  return FeedHeaderFields(walk, nullptr, [&](const CHeaderField& field) {
    DecodeFieldValue(decoding.decoder, field, &decoding.value);
    const RowValue values[] = {IdOf(message), RowValue::Text(walk.Uid()),
                               RowValue::Int(++position), RowValue::Bytes(field.name),
                               RowValue::Wide(decoding.value)};
    return SendDecoded(walk, values);
  });
}

Delivery DeliverTextBodies(CWalk& walk, const WalkMessage& message) {
  return DeliverMimeRows(walk, message, CMimeReader::kTextBodies);
}

Delivery DeliverAttachments(CWalk& walk, const WalkMessage& message) {
  return DeliverMimeRows(walk, message, CMimeReader::kAttachments);
}
