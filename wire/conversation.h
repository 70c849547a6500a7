// One conversation with a mail server, as the procedure knows it, whatever
// the protocol: the sign-in; a walk over messages, each with its id, its
// unique id and the answer that holds what the command fetched; the
// deletion of the messages whose rows were delivered; and the end, which
// says what became of the deletions. pop3/ and imap/ each implement it; the
// procedure's walk, deliveries and table of commands know only this.
//
// The walk goes: Begin, then Next for each message in turn, its content
// read through the Read operations of its fetch, then Taken with what
// became of it, until Next answers false; then End. Every operation answers
// true or false; a conversation that broke down (no answer within the idle
// limit, the connection closed, the stop check) answers false to all that
// follow and sends nothing more.
#ifndef MAILQUARRY_WIRE_CONVERSATION_H
#define MAILQUARRY_WIRE_CONVERSATION_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text.h"
#include "wire/endpoint.h"
#include "wire/shown_text.h"

// What a command fetches of each message.
enum class Fetch {
  kMessage,    // the message whole: read whole (cut to the row limit) or in parts
  kHeader,     // its header block: read whole or in parts
  kSize,       // its size in bytes
  kUid,        // its unique id alone
  kDeletion    // nothing: the message is deleted (DEL)
};

// Where a POP3 conversation takes each message's unique id from: a hint of
// the command's, since the cheapest way differs (a protocol that always
// knows its messages' ids ignores it).
enum class UidSource {
  kNone,    // no id is wanted
  kEach,    // asked just before each message's fetch
  kListing  // the whole listing, once, before the first fetch
};

// What the walk asks for.
struct WalkRequest {
  // One message (`message` > 0), or all of them (0).
  int32_t message = 0;
  Fetch fetch = Fetch::kMessage;
  // The content is read whole (ReadWhole), cut to the row limit, rather
  // than in parts: a protocol that can fetch part of a message fetches no
  // more than a row's worth.
  bool whole = false;
  UidSource uids = UidSource::kNone;
  // Each message is deleted once its rows were delivered (Taken with
  // kDelivered); with kDeletion, the fetch itself deletes.
  bool deleteAfterDelivery = false;
  // Requests may be sent ahead of the answers being read, where the server
  // allows it.
  bool pipelines = false;
  // A guarded deletion: the unique id the message must have before it is
  // deleted; null for none.
  const CText* guard = nullptr;
};

// What may stop the walk, as its owner knows it. `mayAsk` is asked before
// every request: false once the client cancelled or the call's time ran
// out (which ends the walk as a refused request does). `cancelled` is asked
// before every answer is read: true once the client cancelled, when nothing
// more is read or sent.
struct WalkLimits {
  bool (*mayAsk)(void* context) = nullptr;
  bool (*cancelled)(void* context) = nullptr;
  void* context = nullptr;
  bool MayAsk() const { return mayAsk == nullptr || mayAsk(context); }
  bool Cancelled() const { return cancelled != nullptr && cancelled(context); }
};

// The message the walk is at.
struct WalkMessage {
  // Its number in the command's terms: the number requested (POP3), or its
  // UID (IMAP); without one, no id (the id column is NULL).
  int32_t id = 0;
  bool hasId = true;
  // The id column may be NULL (described as a nullable int).
  bool nullableId = false;
  // Its unique id, when the conversation has one for it.
  CText uid;
  bool hasUid = false;
};

// What became of the message the walk is at, as its delivery tells it.
enum class Delivery {
  kDelivered,    // every row of the message reached the client (or it gives none)
  kRefused,      // the server refused the request: the walk ends here
  kRowNotTaken,  // a row did not reach the client: the walk ends here
  kBrokenOff     // the conversation broke down
};

// How a message's content is handed out in parts.
struct PartForm {
  size_t partSize = 0;
  // NUL bytes are kept (the parts are bytes, handed out as soon as they
  // arrive); otherwise dropped.
  bool keepZeros = false;
  // The CR LF that ends the last line is kept; otherwise dropped, as the
  // message is returned whole.
  bool keepLastLineBreak = false;
};

// What the end of a conversation did with its deletions, and what the
// client should be told of them. The texts are the procedure's; this says
// which apply.
struct Ending {
  Protocol protocol = Protocol::kPop3;
  enum class Note {
    kNone,
    kBroken,                    // the conversation broke; the result may be incomplete
    kNotDeletedBroken,          // deletions were asked, then it broke before the end
    kNotDeletedStopped,         // the same, broken off at the time limit
    kNotDeletedRefused,         // the server refused to carry them out (`answer`)
    kMayNotBeDeleted,           // no answer to the request that carries them out
    kMayNotBeDeletedStopped,    // the same, at the time limit
    kFlaggedNotRemoved,         // IMAP: flagged \Deleted, not removed (no UIDPLUS)
    kExpungeRefused,            // IMAP: flagged, the removal refused (`answer`)
    kFlaggedBroken              // IMAP: flagged, the connection broke before the removal
  };
  Note note = Note::kNone;
  // The server's answer that `note` quotes.
  CText answer;
  // The deletions were carried out.
  bool committed = false;
  // Deletions the server accepted (DEL's count once committed), those of
  // them whose message was cut to fit a row, and delivered messages whose
  // deletion it refused.
  int64_t accepted = 0;
  int32_t cutAccepted = 0;
  int32_t refused = 0;
  // The server refused the unique-id listing (UIDL 0).
  bool uidsRefused = false;
  // IMAP: messages flagged \Deleted but not removed.
  int64_t flagged = 0;
  // IMAP: the server refused a FETCH (`fetchAnswer`), which ended the walk;
  // the walk stopped because its delivered UIDs reached the bound.
  bool fetchRefused = false;
  CText refusedCommand;  // "a FETCH", "UID SEARCH"
  CText fetchAnswer;
  bool deletionBound = false;
  // IMAP: the folder's UIDs were more runs than a call keeps; the walk took
  // those it kept.
  bool searchBound = false;
  // A guarded deletion whose message did not have the id given: the
  // message's id (empty when it gave none) and, without one, the server's
  // answer.
  bool guardFailed = false;
  CText guardUid;
  CText guardAnswer;
};

class CConversation {
 public:
  virtual ~CConversation() = default;

  // Connects and signs in, and opens the folder where the protocol has
  // folders: read-only unless the call `changes` the mailbox (deletes).
  // When that fails, FailureReason says where and why ("host:port: what
  // failed"), never showing the secret.
  virtual bool Login(const Endpoint& server, const CText& user, const CText& secret,
                     bool changes) = 0;
  // Breaks the conversation off at once, without a goodbye.
  virtual void Close() = 0;
  virtual bool Broken() const = 0;
  // The stop check ended the sign-in, or broke the conversation off.
  virtual bool Stopped() const = 0;
  // "host:port".
  virtual const CText& Where() const = 0;
  virtual const CText& FailureReason() const = 0;
  // The forms of the secret, which a text from the server must not show.
  virtual const CSecretForms& Secrets() const = 0;

  // Starts the walk.
  virtual void Begin(const WalkRequest& request, const WalkLimits& limits) = 0;
  // The next message whose answer is to be read; false when the walk is
  // over: all messages were given, a refusal or an undelivered row ended
  // it, the gate closed, or the conversation broke.
  virtual bool Next(WalkMessage& message) = 0;

  // The content of the message the walk is at, by the request's fetch; each
  // is false when the server refused it or the conversation broke.
  // The message or header block whole, at most the row limit of it.
  virtual bool ReadWhole(CText& text) = 0;
  // The length of the whole content of the last ReadWhole, kept or not.
  virtual uint64_t WholeLength() const = 0;
  // The message or header block in parts; NextPart is false when there is
  // no part to come (the last was given, or the answer broke off).
  virtual bool ReadParts(const PartForm& form) = 0;
  virtual bool NextPart(CText& part, bool& last) = 0;
  virtual bool NextPart(std::string& part, bool& last) = 0;
  // Its size, as the row shows it.
  virtual bool ReadSize(CText& size) = 0;
  // Its unique id: `uid` is set (and true returned) also when the answer
  // holds no valid id, which `valid` tells.
  virtual bool ReadUid(CText& uid, bool& valid) = 0;
  // The answer to its deletion (DEL): true when the server accepted it.
  virtual bool ReadDeletion() = 0;

  // What became of the message the walk is at; `cut` when its row was cut
  // to fit.
  virtual void Taken(Delivery delivery, bool cut) = 0;

  // Ends the conversation: carries out the deletions when `deleting` (as
  // the protocol does: QUIT; flags and an expunge), and says what became
  // of them.
  virtual void End(bool deleting, Ending& ending) = 0;
};

#endif
