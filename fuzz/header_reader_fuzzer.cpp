// Feeds CHeaderReader arbitrary bytes, cut into pieces whose sizes come from
// the input, decodes every field it hands out, and checks what must hold
// whatever a message carries:
//
// - the cutting does not matter: whole, byte by byte and in the input's own
//   piece sizes, the fields (name, value, cut) and the bytes taken are the
//   same;
// - memory stays bounded: no field holds more than CHeaderReader::kMaxField
//   raw bytes, name and colon included;
// - every decoded value (unstructured, address display form) is valid
//   UTF-16: no lone surrogate; the first address is valid UTF-8;
// - the Date field is empty or a well-formed ISO 8601 text;
// - the charset seam, given the bytes in a charset of the table that the
//   input picks, gives valid UTF-16 too.
//
// Input layout: byte 0 picks a charset of the table (for the seam check);
// byte 1 gives how many piece sizes follow (low four bits); then the piece
// sizes (0 feeds an empty piece); the rest is the header block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mime/date.h"
#include "mime/envelope.h"
#include "mime/field_decoder.h"
#include "mime/header_reader.h"
#include "platform/charset.h"

namespace {

struct Outcome {
  std::vector<CHeaderField> fields;
  size_t used = 0;

  bool operator==(const Outcome& other) const {
    if (used != other.used || fields.size() != other.fields.size()) return false;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != other.fields[i].name || fields[i].value != other.fields[i].value ||
          fields[i].cut != other.fields[i].cut) {
        return false;
      }
    }
    return true;
  }
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "header reader invariant broken: %s\n", what);
  std::abort();
}

void Require(bool holds, const char* what) {
  if (!holds) Fail(what);
}

Outcome FeedPieces(const std::string& input, const std::vector<size_t>& sizes) {
  CHeaderReader reader;
  Outcome outcome;
  size_t at = 0;
  size_t next = 0;
  size_t empty = 0;  // empty pieces in a row: a cycle of them would never end
  while (at < input.size() && !reader.Done()) {
    size_t size = input.size() - at;
    if (!sizes.empty()) size = std::min(sizes[next++ % sizes.size()], size);
    empty = size == 0 ? empty + 1 : 0;
    if (empty > sizes.size()) size = 1;
    const size_t end = at + size;
    while (at < end && !reader.Done()) {
      const size_t used = reader.Feed(input.data() + at, end - at);
      at += used;
      bool took = false;
      while (const CHeaderField* next = reader.NextField()) {
        const CHeaderField& field = *next;
        Require(field.name.size() + 1 + field.value.size() <= CHeaderReader::kMaxField,
                "a field past its bound");
        outcome.fields.push_back(field);
        took = true;
      }
      Require(used > 0 || took || reader.Done(), "the reader stopped for nothing");
    }
  }
  outcome.used = at;
  reader.Finish();
  while (const CHeaderField* field = reader.NextField()) outcome.fields.push_back(*field);
  return outcome;
}

void RequireUtf16(const std::u16string& text, const char* what) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      Require(i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF, what);
      ++i;
    } else {
      Require(unit < 0xDC00 || unit > 0xDFFF, what);
    }
  }
}

void RequireIsoDate(const std::string& date) {
  if (date.empty()) return;
  // yyyy-mm-ddThh:mm:ss+hh:mm
  Require(date.size() == 25, "a date of the wrong length");
  static const char kShape[] = "dddd-dd-ddTdd:dd:dd*dd:dd";
  for (size_t i = 0; i < 25; ++i) {
    const char c = date[i];
    if (kShape[i] == 'd') {
      Require(c >= '0' && c <= '9', "a date with a non-digit");
    } else if (kShape[i] == '*') {
      Require(c == '+' || c == '-', "a date without its offset's sign");
    } else {
      Require(c == kShape[i], "a date out of shape");
    }
  }
  const int month = std::atoi(date.substr(5, 2).c_str());
  const int day = std::atoi(date.substr(8, 2).c_str());
  Require(month >= 1 && month <= 12 && day >= 1 && day <= 31, "a date out of range");
  Require(std::atoi(date.substr(11, 2).c_str()) <= 23 &&
              std::atoi(date.substr(14, 2).c_str()) <= 59 &&
              std::atoi(date.substr(17, 2).c_str()) <= 59 &&
              std::atoi(date.substr(20, 2).c_str()) <= 14,
          "a time out of range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t count = 0;
  const platform::CharsetEntry* table = platform::CharsetTable(&count);
  const platform::CharsetEntry& charset = table[data[0] % count];
  const size_t pieces = data[1] & 0x0F;
  size_t at = 2;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < pieces && at < size; ++i) sizes.push_back(data[at++]);
  const std::string input(reinterpret_cast<const char*>(data + at), size - at);

  const Outcome whole = FeedPieces(input, {});
  Require(FeedPieces(input, sizes) == whole, "the pieces changed the fields");
  if (input.size() <= 4096) Require(FeedPieces(input, {1}) == whole, "byte by byte changed them");

  CFieldDecoder decoder;
  CEnvelope envelope;
  std::u16string text;
  std::string address;
  CEnvelopeRow row;
  for (CHeaderField field : whole.fields) {
    decoder.Unstructured(field.value, &text);
    RequireUtf16(text, "a lone surrogate in unstructured text");
    decoder.Addresses(field.value, &text, &address);
    RequireUtf16(text, "a lone surrogate in an address list");
    Require(platform::IsUtf8(address.data(), address.size()), "an address that is not UTF-8");
    IsoDate(field.value, &address);
    RequireIsoDate(address);
    field.kind = CEnvelope::KindOf(field.name.data(), field.name.size());
    envelope.Offer(field, decoder, &row);
  }
  envelope.Finish(&row);
  RequireUtf16(row.subject, "a lone surrogate in the subject");

  platform::CCharsetDecoder seam(charset);
  text.clear();
  seam.Append(input.data(), input.size(), &text);
  RequireUtf16(text, "a lone surrogate from the charset seam");
  return 0;
}
