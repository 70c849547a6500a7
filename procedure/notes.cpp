/*
 * Builds the informational messages the procedure sends and sends them with srv_sendmsg.
 * EndingNotes turns an Ending into an ordered list: at most one note on what became of the
 * conversation, then the refused-DELE note, the IMAP refusal and the two IMAP walk limits. The
 * other builders each make one note by formatting a messages.h text into a fixed buffer, using
 * CountedText to pick the singular or plural form. Any server answer is quoted through
 * ShownServerText with the secrets and a 200-byte limit. SendDecodingNotes sends its notes itself
 * instead of returning them.
 */
#include "procedure/notes.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "wire/shown_text.h"
#include "procedure/messages.h"

namespace {

// Notes go out as 20003, and login reasons as kLoginFailureInfo (20002), so the client can tell
// them apart.
constexpr int32_t kNoteNumber = 20003;
// How much of the server's answer to QUIT a note quotes.
constexpr size_t kNoteAnswerLimit = 200;

// The charsets of one kind (lacking a conversion, or unknown) as a note:
// the head, then each name with its count; empty when there are none. A
// name is the mail's, so a byte no name should hold is shown as "?".
CText CharsetNote(const char* head, const CFieldDecoder& decoder, bool lacking) {
  CText note;
  // The first item added carries the head and each later one a ", " before it. For example:
  // "Charsets nobody knows, read as windows-1252: x in 2 values, others in 1 value", and then the
  // full stop from the end of this function.
  auto add = [&](const char* item) {
    const char* before = note.Empty() ? head : ", ";
    note.Append(before, std::strlen(before));
    note.Append(item, std::strlen(item));
  };
  // snprintf cuts an item that would pass 127 bytes, so a very long name is shortened, never
  // overrun.
  char item[128];
  for (const CFieldDecoder::UnknownCharset& charset : decoder.UnknownCharsets()) {
    // Each call builds one kind of note, so charsets of the other kind are skipped, and so are
    // names that were counted in no value.
    if (charset.lacking != lacking || charset.values == 0) continue;
    // Copied so that replacing bytes with "?" leaves the decoder's name untouched.
    std::string name = charset.name;
    for (char& c : name) {
      if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    }
    // The count is passed in both cases; the singular form "%s in 1 value" just leaves it unread.
    std::snprintf(item, sizeof item, messages::kCharsetValues.For(charset.values), name.c_str(),
                  charset.values);
    add(item);
  }
  const unsigned others = decoder.OtherUnknownValues();
  // Only the unknown-charset note has an "others" entry; the lacking note lists its names alone.
  if (!lacking && others > 0) {
    std::snprintf(item, sizeof item, messages::kOtherCharsetValues.For(others), others);
    add(item);
  }
  // With no items the note stays empty, and SendDecodingNotes sends nothing for it.
  if (!note.Empty()) note.Append(".", 1);
  return note;
}

}  // namespace

void SendInfo(SRV_PROC* srvproc, int32_t number, const CText& text) {
  // SRV_NULLTERM makes the host read the text up to its terminating zero; the cast only fits the
  // host's non-const parameter.
  srv_sendmsg(srvproc, SRV_MSG_INFO, number, 0, 1, nullptr, 0, 0, const_cast<char*>(text.Data()),
              SRV_NULLTERM);
}

void SendNote(SRV_PROC* srvproc, const CText& text) { SendInfo(srvproc, kNoteNumber, text); }

Notes EndingNotes(const Ending& ending, const CSecretForms& secrets, int32_t messages) {
  Notes notes;
  using Note = Ending::Note;
  // The cases shared by both protocols pick the IMAP or the POP3 wording from this flag.
  const bool imap = ending.protocol == Protocol::kImap;
  // The server's own words, kept short and fit to show.
  const auto quoting = [&](const char* head, const CText& answer) {
    CText note(head);
    const CText shown = ShownServerText(answer.Data(), answer.Length(), secrets, kNoteAnswerLimit);
    note.Append(shown.Data(), shown.Length());
    return note;
  };
  char line[400];
  CText note;
  // At most one note comes from this switch, and kNone gives none; the flagged cases use IMAP
  // texts only.
  switch (ending.note) {
    case Note::kNone:
      break;
    case Note::kBroken:
      note = CText(imap ? messages::kImapBroken : messages::kBroken);
      break;
    case Note::kNotDeletedBroken:
      note = CText(imap ? messages::kImapNotDeletedBroken : messages::kNotDeletedBroken);
      break;
    case Note::kNotDeletedStopped:
      note = CText(imap ? messages::kImapNotDeletedStopped : messages::kNotDeletedStopped);
      break;
    case Note::kNotDeletedRefused:
      note = quoting(imap ? messages::kImapNotDeletedQuitRefused : messages::kNotDeletedQuitRefused,
                     ending.answer);
      break;
    case Note::kMayNotBeDeleted:
      note = CText(imap ? messages::kImapNotDeletedNoQuitAnswer
                        : messages::kNotDeletedNoQuitAnswer);
      break;
    case Note::kMayNotBeDeletedStopped:
      note = CText(imap ? messages::kImapNotDeletedNoQuitAnswerStopped
                        : messages::kNotDeletedNoQuitAnswerStopped);
      break;
    case Note::kFlaggedNotRemoved:
      // With flagged equal to 1 this picks the singular text, which has no %d. Otherwise it picks
      // the plural, for example "3 delivered messages were flagged...".
      std::snprintf(line, sizeof line, messages::kImapFlaggedNotRemoved.For(ending.flagged),
                    static_cast<int>(ending.flagged));
      note = CText(line);
      break;
    case Note::kExpungeRefused:
      std::snprintf(line, sizeof line, messages::kImapExpungeRefused.For(ending.flagged),
                    static_cast<int>(ending.flagged));
      note = quoting(line, ending.answer);
      break;
    case Note::kFlaggedBroken:
      note = CText(messages::kImapFlaggedBroken);
      break;
  }
  if (!note.Empty()) notes.push_back(note);
  // A note that says nothing was deleted covers the refused deletions.
  const bool nothingDeleted = ending.note == Note::kNotDeletedBroken ||
                              ending.note == Note::kNotDeletedStopped ||
                              ending.note == Note::kNotDeletedRefused;
  // For example, refused 2 with kBroken sends both notes, while refused 2 with kNotDeletedRefused
  // sends only the QUIT note.
  if (ending.refused > 0 && !nothingDeleted) {
    std::snprintf(line, sizeof line, messages::kDeleRefused.For(ending.refused),
                  static_cast<int>(ending.refused));
    notes.push_back(CText(line));
  }
  if (ending.fetchRefused) {
    // refusedCommand fills %s (for example "a FETCH"), then the answer is quoted, then the tail is
    // appended.
    std::snprintf(line, sizeof line, messages::kImapRefused, ending.refusedCommand.Data());
    CText refused = quoting(line, ending.fetchAnswer);
    refused.Append(messages::kImapRefusedTail, std::strlen(messages::kImapRefusedTail));
    notes.push_back(refused);
  }
  if (ending.deletionBound) {
    // Both walk-limit notes give the caller's count of handled messages, not a count taken from
    // the Ending.
    std::snprintf(line, sizeof line, messages::kImapDeletionBound, static_cast<int>(messages));
    notes.push_back(CText(line));
  }
  if (ending.searchBound) {
    std::snprintf(line, sizeof line, messages::kImapSearchBound, static_cast<int>(messages));
    notes.push_back(CText(line));
  }
  return notes;
}

CText TimeLimitNote(uint32_t seconds, int32_t messages) {
  char line[160];
  // Each plural ending is chosen on its own. For example, 1 second and 0 messages gives "...of 1
  // second, after 0 messages."
  std::snprintf(line, sizeof line, messages::kTimeLimit, static_cast<unsigned>(seconds),
                seconds == 1 ? "" : "s", static_cast<int>(messages), messages == 1 ? "" : "s");
  return CText(line);
}

CText TimeLimitReason(const CText& where, uint32_t seconds) {
  char line[96];
  std::snprintf(line, sizeof line, messages::kTimeLimitReason, static_cast<unsigned>(seconds),
                seconds == 1 ? "" : "s");
  // The reason is the given "host:port" with the time-limit text appended after it.
  CText reason = where;
  reason.Append(line, std::strlen(line));
  return reason;
}

CText CutNote(int32_t count, bool headers, int32_t deleted) {
  const char* what = headers ? "message header" : "message";
  char line[200];
  // The singular text has no count, so it is formatted with the noun alone, for example "1 message
  // header was longer...".
  if (count == 1) {
    std::snprintf(line, sizeof line, messages::kCutOne, what);
  } else {
    std::snprintf(line, sizeof line, messages::kCutMany, static_cast<int>(count), what);
  }
  CText note(line);
  // For example, count 3 with deleted 2 adds "; 2 of them were deleted all the same". Deleted 3 or
  // more picks kCutDeleted's plural, and deleted 0 adds nothing before kCutWhole.
  if (deleted > 0) {
    if (deleted < count) {
      std::snprintf(line, sizeof line, messages::kCutDeletedSome, static_cast<int>(deleted));
    } else {
      std::snprintf(line, sizeof line, "%s", messages::kCutDeleted.For(count));
    }
    note.Append(line, std::strlen(line));
  }
  note.Append(messages::kCutWhole, std::strlen(messages::kCutWhole));
  return note;
}

CText GuardNote(int32_t message, const CText& expected, const CText& found, const CText& answer,
                const CSecretForms& secrets) {
  char line[256];
  // A found id means the message has a different id; an empty one means UIDL n gave none, so the
  // server's answer is quoted instead.
  if (!found.Empty()) {
    // Both ids are printable ASCII of at most 70 bytes.
    std::snprintf(line, sizeof line, messages::kGuardOtherUid, static_cast<int>(message),
                  found.Data(), expected.Data());
    return CText(line);
  }
  std::snprintf(line, sizeof line, messages::kGuardNoUid, static_cast<int>(message));
  CText note(line);
  const CText shown = ShownServerText(answer.Data(), answer.Length(), secrets, kNoteAnswerLimit);
  note.Append(shown.Data(), shown.Length());
  return note;
}

CText NoUidNote(int32_t count) {
  char line[128];
  std::snprintf(line, sizeof line, messages::kNoUid.For(count), static_cast<int>(count));
  return CText(line);
}

void SendDecodingNotes(SRV_PROC* srvproc, const CDecoding& decoding) {
  // The cut count is sent first, then the unknown charsets and then the lacking ones, each only
  // when it is not empty.
  if (decoding.valuesCut > 0) {
    char line[128];
    std::snprintf(line, sizeof line, messages::kValuesCut.For(decoding.valuesCut),
                  static_cast<int>(decoding.valuesCut));
    SendNote(srvproc, CText(line));
  }
  for (const bool lacking : {false, true}) {
    const CText note =
        CharsetNote(lacking ? messages::kLackingCharsets : messages::kUnknownCharsets,
                    decoding.decoder, lacking);
    if (!note.Empty()) SendNote(srvproc, note);
  }
}
