#include "procedure/deliveries.h"

#include "pop3/answers.h"

namespace {

// A request that brought no answer to deliver: refused, or the
// conversation broke down.
Delivery Undelivered(const CPop3Session& session) {
  return session.Broken() ? Delivery::kBrokenOff : Delivery::kRefused;
}

Delivery SendOne(CWalk& walk, int32_t message, const CText& text) {
  const RowValue row[] = {RowValue::Int(message), RowValue::Text(text)};
  return walk.Deliver(row) ? Delivery::kDelivered : Delivery::kRowNotTaken;
}

// Lines of the listing, cut from the parts as they come; a line that runs
// past any sensible length is dropped up to its end.
class CUidLines {
 public:
  explicit CUidLines(CWalk& walk) : m_walk(walk) {}

  // Takes a part; sends a row for each complete line. False when a row was
  // not taken.
  bool Take(const CText& part, bool last) {
    m_carry.Append(part.Data(), part.Length());
    size_t start = 0;
    size_t end;
    while ((end = m_carry.Find("\r\n", start)) != CText::npos) {
      if (!Line(start, end)) return false;
      start = end + 2;
    }
    if (last) {
      if (start < m_carry.Length() && !Line(start, m_carry.Length())) return false;
      start = m_carry.Length();
    }
    m_carry.DropFront(start);
    if (m_carry.Length() > kLongestLine) {
      m_carry.Clear();
      m_skipping = true;
    }
    return true;
  }

 private:
  static constexpr size_t kLongestLine = 512;

  // A line of another form gives no row.
  bool Line(size_t start, size_t end) {
    if (m_skipping) {
      m_skipping = false;
      return true;
    }
    int32_t number = 0;
    CText uid;
    if (!ParseUidLine(m_carry.Data() + start, end - start, number, uid)) return true;
    return SendOne(m_walk, number, uid) == Delivery::kDelivered;
  }

  CWalk& m_walk;
  CText m_carry;
  bool m_skipping = false;
};

}  // namespace

Delivery DeliverText(CWalk& walk, int32_t message) {
  CPop3Session& session = walk.Session();
  CText& text = walk.Buffer();
  if (!session.ReadBody(text)) return Undelivered(session);
  const Delivery delivery = SendOne(walk, message, text);
  text.Clear();
  // Only a row the client got was cut for it.
  if (delivery == Delivery::kDelivered &&
      session.LastBodyLength() > static_cast<uint64_t>(kRowLimit)) {
    walk.NoteCut();
  }
  return delivery;
}

Delivery DeliverSize(CWalk& walk, int32_t message) {
  CPop3Session& session = walk.Session();
  CText& text = walk.Buffer();
  if (!session.ReadStatus(text)) return Undelivered(session);
  KeepListedSize(text);
  const Delivery delivery = SendOne(walk, message, text);
  text.Clear();
  return delivery;
}

Delivery DeliverParts(CWalk& walk, int32_t message) {
  CPop3Session& session = walk.Session();
  if (!session.ReadParts(kRowLimit)) return Undelivered(session);
  if (!walk.HasUid()) walk.NoteWithoutUid();
  CText& text = walk.Buffer();
  bool last = false;
  for (int32_t part = 1; !last; ++part) {
    if (!session.NextPart(text, last)) return Delivery::kBrokenOff;
    const RowValue row[] = {RowValue::Int(message), RowValue::Text(walk.Uid()),
                            RowValue::Int(part), RowValue::Int(last ? 1 : 0),
                            RowValue::Text(text)};
    const bool delivered = walk.Deliver(row);
    text.Clear();
    if (!delivered) return Delivery::kRowNotTaken;
  }
  return Delivery::kDelivered;
}

Delivery DeliverUniqueIds(CWalk& walk, int32_t message) {
  CPop3Session& session = walk.Session();
  CText& text = walk.Buffer();
  if (message != 0) {
    CText uid;
    if (!session.ReadStatus(text)) return Undelivered(session);
    const bool valid = UidOfAnswer(text, uid);
    text.Clear();
    // An answer without a valid id gives no row.
    return valid ? SendOne(walk, message, uid) : Delivery::kDelivered;
  }
  if (!session.ReadParts(kRowLimit)) {
    if (!session.Broken()) walk.NoteUidsRefused();
    return Undelivered(session);
  }
  CUidLines lines(walk);
  bool last = false;
  while (!last) {
    if (!session.NextPart(text, last)) return Delivery::kBrokenOff;
    const bool taken = lines.Take(text, last);
    text.Clear();
    if (!taken) return Delivery::kRowNotTaken;
  }
  return Delivery::kDelivered;
}

Delivery DeliverDeletion(CWalk& walk, int32_t /*message*/) {
  CPop3Session& session = walk.Session();
  walk.NoteDeletionSent();
  CText status;
  if (!session.ReadStatus(status)) return Undelivered(session);
  walk.NoteDeletionAccepted();
  return Delivery::kDelivered;
}
