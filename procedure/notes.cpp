// Informational notes: messages of severity 0 that tell the client something
// about the rows it got, sent after the rows and before the done status.
#include <cstdio>
#include <cstring>

#include "procedure/messages.h"
#include "procedure/procedure.h"

namespace {

constexpr int32_t kNoteNumber = 20003;

}  // namespace

void SendNote(const CText& text, SRV_PROC* srvproc) {
  srv_sendmsg(srvproc, SRV_MSG_INFO, kNoteNumber, 0, 1, nullptr, 0, 0, const_cast<char*>(text.Data()),
              SRV_NULLTERM);
}

CText CutNote(int32_t count, bool headers, bool deleted) {
  const char* what = headers ? "message header" : "message";
  char line[160];
  if (count == 1) {
    std::snprintf(line, sizeof line, messages::kCutOne, what);
  } else {
    std::snprintf(line, sizeof line, messages::kCutMany, static_cast<int>(count), what);
  }
  CText note(line);
  if (deleted) {
    const char* also = count == 1 ? messages::kCutDeletedOne : messages::kCutDeletedMany;
    note.Append(also, std::strlen(also));
  }
  note.Append(messages::kCutWhole, std::strlen(messages::kCutWhole));
  return note;
}
