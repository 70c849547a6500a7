// build/mime-fields: reads header blocks and prints the fields an envelope
// row shows, decoded, as one JSON object per block, for the differential
// test against Python's email package (tests/mime_differential).
//
//   mime-fields FILE...        each file one message (its header block is read)
//   mime-fields --list         the file names come on standard input, one a line
//
// Each line: {"file":..., "subject":..., "sender":..., "sender_address":...,
// "recipients":..., "cc":..., "date":..., "message_id":..., "unknown":[...]}.
// Texts are UTF-16 written with \uXXXX escapes for everything outside
// printable ASCII, so that a lone surrogate would show; bytes (the address
// and the message id) are written the same way, one escape per byte above
// 0x7F.
#include <cstdio>
#include <iostream>
#include <string>

#include "mime/envelope.h"
#include "mime/field_decoder.h"
#include "mime/header_reader.h"
#include "tests/support/json_text.h"

namespace {

bool Print(const std::string& path, CFieldDecoder& decoder) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "mime-fields: cannot open %s\n", path.c_str());
    return false;
  }
  CHeaderReader reader;
  reader.Want(CEnvelope::KindOf);
  CEnvelope envelope;
  CEnvelopeRow row;
  char buffer[4096];
  size_t got = 0;
  while (!reader.Done() && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    size_t at = 0;
    while (at < got && !reader.Done()) {
      at += reader.Feed(buffer + at, got - at);
      while (CHeaderField* field = reader.NextField()) envelope.Offer(*field, decoder, &row);
    }
  }
  std::fclose(file);
  reader.Finish();
  while (CHeaderField* field = reader.NextField()) envelope.Offer(*field, decoder, &row);
  envelope.Finish(&row);
  std::string unknown;
  for (const auto& charset : decoder.UnknownCharsets()) {
    unknown += (unknown.empty() ? "" : ",") + Json(charset.name);
  }
  std::printf(
      "{\"file\":%s,\"subject\":%s,\"sender\":%s,\"sender_address\":%s,\"recipients\":%s,"
      "\"cc\":%s,\"date\":%s,\"message_id\":%s,\"unknown\":[%s]}\n",
      Json(path).c_str(), Json(row.subject).c_str(), Json(row.sender).c_str(),
      Json(row.senderAddress).c_str(), Json(row.recipients).c_str(), Json(row.cc).c_str(),
      Json(row.sent).c_str(), Json(row.messageId).c_str(), unknown.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool ok = true;
  if (argc == 2 && std::string(argv[1]) == "--list") {
    std::string path;
    while (std::getline(std::cin, path)) {
      CFieldDecoder decoder;  // one per message, as one call would have
      ok = Print(path, decoder) && ok;
    }
    return ok ? 0 : 1;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: mime-fields FILE... | mime-fields --list < names\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    CFieldDecoder decoder;
    ok = Print(argv[i], decoder) && ok;
  }
  return ok ? 0 : 1;
}
