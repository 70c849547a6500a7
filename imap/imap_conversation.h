// A conversation with an IMAP server, as the procedure's walk knows one
// (wire/conversation.h): the sign-in, the folder (EXAMINE, or SELECT for a
// walk that deletes), and the walk over its messages by UID.
//
// Messages are named by UID: message n is the one whose UID is n, and 0 is
// every message of the folder in ascending UID order, which one UID SEARCH
// finds (kept as ranges, in bounded memory). Their content comes in UID
// FETCH commands of batches of UIDs, several on their way at once (only
// UID commands, so that another client's expunge cannot shift what a
// command names), and streams out of the literals as it arrives: a
// message is never held. Responses nobody asked for (EXISTS, EXPUNGE,
// FETCH with FLAGS, OK [ALERT], CAPABILITY) are read and passed over; a
// message another client expunged gives no row and ends nothing; a
// refused FETCH ends the walk, with a note.
//
// Deletion happens at the end, as POP3's QUIT does it: the UIDs whose rows
// were delivered are kept (as ranges, in bounded memory), then flagged
// \Deleted with UID STORE and removed with UID EXPUNGE (UIDPLUS) naming
// exactly them, never a bare EXPUNGE or CLOSE, which would remove what
// another client flagged too. A call the client cancelled never gets
// there, and deletes nothing.
#ifndef MAILQUARRY_IMAP_IMAP_CONVERSATION_H
#define MAILQUARRY_IMAP_IMAP_CONVERSATION_H

#include <cstdint>
#include <deque>
#include <string>

#include "imap/imap_session.h"
#include "imap/responses.h"
#include "imap/uid_set.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "wire/conversation.h"

class CImapConversation : public CConversation {
 public:
  // UIDs kept at most, as ranges: of the folder's search, and of the
  // messages delivered and owed a deletion.
  static constexpr size_t kMostRanges = 65536;
  // Messages a FETCH asks for, and FETCH commands on their way at once.
  static constexpr uint64_t kBatch = 64;
  static constexpr size_t kBatchesAhead = 4;

  // `rowLimit`: how much of a message read whole is kept.
  CImapConversation(size_t rowLimit, uint32_t idleLimitMs, const platform::StopCheck& stop);
  ~CImapConversation() override;

  bool Login(const Endpoint& server, const CText& user, const CText& secret,
             bool changes) override;
  void Close() override { m_session.Close(); }
  bool Broken() const override { return m_session.Broken(); }
  bool Stopped() const override { return m_session.Stopped(); }
  const CText& Where() const override { return m_session.Where(); }
  const CText& FailureReason() const override { return m_failure; }
  const CSecretForms& Secrets() const override { return m_secrets; }

  void Begin(const WalkRequest& request, const WalkLimits& limits) override;
  bool Next(WalkMessage& message) override;
  bool ReadWhole(CText& text) override;
  uint64_t WholeLength() const override { return m_wholeLength; }
  bool ReadParts(const PartForm& form) override;
  bool NextPart(CText& part, bool& last) override;
  bool NextPart(std::string& part, bool& last) override;
  bool ReadSize(CText& size) override;
  bool ReadUid(CText& uid, bool& valid) override;
  bool ReadDeletion() override { return true; }
  void Taken(Delivery delivery, bool cut) override;
  void End(bool deleting, Ending& ending) override;

 private:
  // What the FETCH response being read has shown so far.
  struct Fetched {
    bool open = false;       // inside its item list
    uint64_t uid = 0;        // 0: not seen yet
    uint64_t size = 0;
    bool hasSize = false;
    bool content = false;    // the content item began
  };
  // A FETCH command on its way: its tag.
  struct Batch {
    uint32_t tag;
  };

  void Fail(const std::string& what);
  bool Examine(const Endpoint& server, bool changes);
  // Asks for UTF8=ACCEPT where the server offers it (learning the
  // capabilities first where they are unknown); `enabled` when it is on.
  // False when the conversation broke.
  bool EnableUtf8(bool& enabled);
  // Finds the folder's UIDs; false when the walk cannot start.
  bool Search();
  // One UID SEARCH of the UIDs from `from` on, added to those found.
  bool SearchFrom(uint32_t from);
  // Sends further FETCH commands while the walk may ask and has UIDs left.
  void AskAhead();
  // Reads the FETCH response begun with "* n FETCH" up to its content or
  // its end; true when it is a message of the walk, ready to be given.
  bool ReadFetch(CImapEvent& event, WalkMessage& message);
  // Reads the rest of a response's items after its content, to its end.
  bool FinishFetch();
  bool SkipValue(CImapEvent& event);
  // The next bytes of the content being read into `m_pending`; false once
  // it has all come (or the session broke).
  bool PullContent();
  // Forgets the content's bytes that came.
  void DropPending();
  // The content's bytes as a part: drops NUL bytes unless kept, holds back
  // what may be the last line break.
  template <typename Part>
  bool TakeContentPart(Part& part, bool& last);
  bool Ours(uint64_t uid) const;
  void StopWalk();
  void FillMessage(uint64_t uid, WalkMessage& message);

  CImapSession m_session;
  size_t m_rowLimit;
  CImapCapabilities m_capabilities;
  CSecretForms m_secrets;
  CText m_failure;
  uint32_t m_uidValidity = 0;
  uint64_t m_exists = 0;

  WalkRequest m_request;
  WalkLimits m_limits;
  CUidSet m_uids{kMostRanges};
  CUidSet::Cursor m_cursor;
  bool m_asking = true;
  bool m_taking = true;
  std::deque<Batch> m_batches;
  uint64_t m_lastTaken = 0;   // the UID of the message given last
  uint64_t m_current = 0;     // the message being delivered
  Fetched m_fetched;
  // The content being read: bytes still to come of its literal, and those
  // come but not yet handed out.
  bool m_contentOpen = false;
  uint64_t m_contentLeft = 0;
  std::string m_pending;
  size_t m_taken = 0;  // the bytes of m_pending already handed out
  PartForm m_form;
  bool m_parts = false;
  uint64_t m_wholeLength = 0;
  CText m_size;

  CUidSet m_delivered{kMostRanges};
  int32_t m_cutDelivered = 0;
  Ending m_ending;
};

#endif
