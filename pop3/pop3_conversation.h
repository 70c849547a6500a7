// A conversation with a POP3 server, as the procedure's walk knows one
// (wire/conversation.h): a CPop3Session and the walk's requests over it.
//
// The walk: one message, or 1, 2, ... until a request is refused; for each
// an optional unique id (UIDL n, or the listing read once before the first
// fetch), then the fetch (RETR n, TOP n 0, LIST n, UIDL n, DELE n; UIDL 0
// is one request whose listing lines are the messages). It never sends
// DELE n before the rows of message n were delivered, stops at the first
// refused fetch or undelivered row, and reads and drops the answers to
// requests already sent beyond it. Where the server lists PIPELINING (CAPA)
// and gives its count of messages (STAT), up to kWindow messages' requests
// are on their way at once, never beyond the count plus one while it holds.
// The end is QUIT for a walk that deletes, unless the conversation broke
// down, when a POP3 server deletes nothing.
#ifndef MAILQUARRY_POP3_POP3_CONVERSATION_H
#define MAILQUARRY_POP3_POP3_CONVERSATION_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/text.h"
#include "pop3/listing_lines.h"
#include "pop3/pop3_session.h"
#include "wire/conversation.h"

class CUidListing;

class CPop3Conversation : public CConversation {
 public:
  // Requests sent ahead of the answer being read, at most, when the server
  // pipelines. Measured at a 40 ms round trip over 200 messages of 4 KB: 32
  // ahead took 0.68 s, 256 ahead 0.27 s (one round trip for the whole
  // batch). The lines stay small (256 fetches are about 3 KB, far below any
  // socket buffer), so sending never waits for a server that is itself
  // waiting to be read.
  static constexpr int kWindow = 256;

  // `bodyLimit`: how much of a message read whole is kept (the rest is read
  // and dropped).
  CPop3Conversation(size_t bodyLimit, uint32_t idleLimitMs, const platform::StopCheck& stop);
  ~CPop3Conversation() override;

  bool Login(const Endpoint& server, const CText& user, const CText& secret,
             bool changes) override;
  void Close() override { m_session.Close(); }
  bool Broken() const override { return m_session.Broken(); }
  bool Stopped() const override { return m_session.Stopped(); }
  const CText& Where() const override { return m_session.Where(); }
  const CText& FailureReason() const override { return m_session.FailureReason(); }
  const CSecretForms& Secrets() const override { return m_session.Secrets(); }

  void Begin(const WalkRequest& request, const WalkLimits& limits) override;
  bool Next(WalkMessage& message) override;
  bool ReadWhole(CText& text) override;
  uint64_t WholeLength() const override { return m_session.LastBodyLength(); }
  bool ReadParts(const PartForm& form) override;
  bool NextPart(CText& part, bool& last) override { return m_session.NextPart(part, last); }
  bool NextPart(std::string& part, bool& last) override {
    return m_session.NextPart(part, last);
  }
  bool ReadSize(CText& size) override;
  bool ReadUid(CText& uid, bool& valid) override;
  bool ReadDeletion() override;
  void Taken(Delivery delivery, bool cut) override;
  void End(bool deleting, Ending& ending) override;

 private:
  using Request = CPop3Session::Request;

  // Whether the server takes requests ahead of their answers (PIPELINING in
  // CAPA), and if so how many messages it holds (STAT).
  bool AskPipelining(int32_t& messages);
  bool MayAsk();
  void ReadListing();
  // Whether UIDL n goes out before the message's fetch.
  bool AsksUid(int32_t message) const;
  void AskAhead();
  void TakeUid();
  void TakeDeletion(int32_t message);
  // DELE of a delivered message (`cut`: its row was cut to fit).
  void QueueDeletion(int32_t message, bool cut);
  // The next line of the unique-id listing (UIDL 0) as a message; false at
  // its end.
  bool NextListed(WalkMessage& message);
  void Stop();

  CPop3Session m_session;
  size_t m_bodyLimit;
  CText m_buffer;  // the listing's parts as they are read
  WalkRequest m_request;
  WalkLimits m_limits;
  Request m_fetch = Request::kRetr;
  int32_t m_first = 1;
  int32_t m_last = INT32_MAX;
  int m_window = 1;
  // With a window: the last message asked for ahead, STAT's count plus one,
  // so that the walk asks for none beyond it that the walk that waits would
  // not (servers end a conversation that brings too many refused requests:
  // Dovecot after 20). While the server gives messages beyond it, the walk
  // goes on one message at a time.
  int64_t m_bound = 0;
  // The answers still to be read once the walk stopped: those to requests
  // already sent, and the rest of a message whose row was not taken. They
  // are read (and dropped) when more is read or sent after them: when
  // pipelining, and before QUIT; a walk that waits and deletes nothing just
  // ends.
  bool m_drains = false;
  int32_t m_next = 1;      // the next message to ask for
  bool m_uidNext = false;  // its unique id is the next request
  int m_fetchesDue = 0;    // fetches sent or queued whose answers are due
  bool m_asking = true;    // more messages are asked for
  bool m_taking = true;    // answers still become rows
  int32_t m_current = 0;   // the message being delivered
  CText m_uid;
  bool m_hasUid = false;
  std::unique_ptr<CUidListing> m_listing;
  bool m_listingRefused = false;
  // Messages cut to fit whose DELE is due, oldest first.
  std::deque<int32_t> m_cutDeletions;
  // UIDL 0: whether its listing was begun, and the valid lines of the part
  // read last, not yet handed out.
  bool m_listed = false;
  CListingLines m_lineCutter;
  std::vector<std::pair<int32_t, CText>> m_lines;
  size_t m_lineAt = 0;
  bool m_listingDone = false;
  // What became of the deletions, and the end's findings.
  bool m_deletionSent = false;
  Ending m_ending;
};

#endif
