// Feeds CMimeReader arbitrary messages, cut into pieces whose sizes come
// from the input, and checks what must hold whatever a message carries:
//
// - the cutting does not matter: whole, byte by byte and in the input's own
//   piece sizes, the leaves and their rows are the same;
// - every leaf's rows follow it, numbered 1, 2, ..., all full but the last
//   (a text row one unit short only where a surrogate pair begins the next),
//   and after Finish each leaf has exactly one last row;
// - text rows and file names are valid UTF-16: no lone surrogate;
// - sections are IMAP section numbers no deeper than the nesting bound,
//   content types are type/subtype in lower case;
// - memory stays bounded: what the reader holds never passes a fixed bound.
//
// Input layout: byte 0 picks what is handed out (bits 0-1: 1 text bodies,
// 2 attachments, else both) and the row sizes (bits 2-3: small rows that
// cut often, or the columns' 4000 units and 8000 bytes); byte 1 gives how
// many piece sizes follow (low four bits); then the piece sizes (0 feeds an
// empty piece); the rest is the message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mime/field_decoder.h"
#include "mime/mime_reader.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "MIME reader invariant broken: %s\n", what);
  std::abort();
}

void Require(bool holds, const char* what) {
  if (!holds) Fail(what);
}

struct Options {
  unsigned want;
  size_t textRow;
  size_t byteRow;
};

// A leaf and its rows, flattened for comparison.
std::string Describe(const CMimeEvent& event) {
  if (event.kind == CMimeEvent::Kind::kLeaf) {
    const CMimeLeaf& leaf = event.leaf;
    return "L" + leaf.section + "|" + leaf.contentType + "|" +
           std::string(reinterpret_cast<const char*>(leaf.fileName.data()),
                       leaf.fileName.size() * 2) +
           (leaf.text ? "|t" : "|a");
  }
  const CMimeRow& row = event.row;
  return "R" + std::to_string(row.number) + (row.last ? "L|" : "|") + row.bytes + "|" +
         std::string(reinterpret_cast<const char*>(row.text.data()), row.text.size() * 2);
}

bool ValidUtf16(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= 0xD800 && text[i] <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

void CheckLeaf(const CMimeLeaf& leaf) {
  Require(!leaf.section.empty() && leaf.section.front() != '.' && leaf.section.back() != '.',
          "a malformed section");
  size_t depth = 1;
  for (size_t i = 0; i < leaf.section.size(); ++i) {
    const char c = leaf.section[i];
    Require((c >= '0' && c <= '9') || (c == '.' && leaf.section[i - 1] != '.'),
            "a malformed section");
    if (c == '.') ++depth;
  }
  Require(depth <= CMimeReader::kMaxDepth, "a section deeper than the nesting bound");
  const std::string& type = leaf.contentType;
  Require(
      std::count(type.begin(), type.end(), '/') == 1 && type.front() != '/' && type.back() != '/',
      "a content type that is not type/subtype");
  for (const char c : type) Require(c < 'A' || c > 'Z', "a content type not in lower case");
  Require(ValidUtf16(leaf.fileName), "a lone surrogate in a file name");
}

std::vector<std::string> FeedPieces(const std::string& input, const std::vector<size_t>& sizes,
                                    const Options& options) {
  CFieldDecoder decoder;
  CMimeReader reader(decoder, options.want, options.textRow, options.byteRow);
  std::vector<std::string> events;
  // The rows of the leaf being read: their order, sizes and limits.
  bool inLeaf = false;
  bool leafText = false;
  bool lastSeen = true;
  unsigned number = 0;
  bool nextBeginsPair = false;
  const size_t bound = 2 * options.byteRow + 2 * 2 * options.textRow +
                       CMimeReader::kMaxHeaderBlock +
                       CMimeReader::kMaxDepth * 2 * (CMimeReader::kMaxBoundary + 8) + 96 * 1024;
  auto take = [&] {
    CMimeEvent event;
    while (reader.Next(event)) {
      events.push_back(Describe(event));
      if (event.kind == CMimeEvent::Kind::kLeaf) {
        Require(!inLeaf || lastSeen, "a leaf before the last row of the one before");
        CheckLeaf(event.leaf);
        inLeaf = true;
        leafText = event.leaf.text;
        lastSeen = false;
        number = 0;
        nextBeginsPair = false;
        Require((leafText ? options.want & CMimeReader::kTextBodies
                          : options.want & CMimeReader::kAttachments) != 0,
                "a leaf that was not asked for");
        continue;
      }
      const CMimeRow& row = event.row;
      Require(inLeaf && !lastSeen, "a row without a leaf");
      Require(row.number == ++number, "rows out of order");
      if (leafText) {
        Require(row.bytes.empty(), "bytes in a text row");
        Require(ValidUtf16(row.text), "a lone surrogate in text");
        Require(row.text.size() <= options.textRow, "a text row past its limit");
        if (nextBeginsPair) {
          Require(!row.text.empty() && row.text[0] >= 0xD800 && row.text[0] <= 0xDBFF,
                  "a short text row without a pair after it");
        }
        Require(row.last || row.text.size() >= options.textRow - 1, "a short text row");
        nextBeginsPair = !row.last && row.text.size() == options.textRow - 1;
      } else {
        Require(row.text.empty(), "text in an attachment row");
        Require(row.bytes.size() <= options.byteRow, "a byte row past its limit");
        Require(row.last || row.bytes.size() == options.byteRow, "a short byte row");
      }
      lastSeen = row.last;
    }
  };
  size_t at = 0;
  size_t next = 0;
  size_t empty = 0;  // empty pieces in a row: a cycle of them would never end
  while (at < input.size()) {
    size_t size = input.size() - at;
    if (!sizes.empty()) size = std::min(sizes[next++ % sizes.size()], size);
    empty = size == 0 ? empty + 1 : 0;
    if (empty > sizes.size()) size = 1;
    const size_t end = at + size;
    while (at < end) {
      const size_t used = reader.Feed(input.data() + at, end - at);
      at += used;
      Require(reader.HeldBytes() < bound, "the reader holds more than its bound");
      const size_t before = events.size();
      take();
      Require(used > 0 || events.size() > before, "the reader stopped for nothing");
    }
  }
  reader.Finish();
  Require(reader.HeldBytes() < bound, "the reader holds more than its bound");
  take();
  Require(!inLeaf || lastSeen, "a leaf without its last row after Finish");
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Options options;
  const unsigned want = data[0] & 3;
  options.want = want == 1   ? CMimeReader::kTextBodies
                 : want == 2 ? CMimeReader::kAttachments
                             : CMimeReader::kEverything;
  static const size_t kTextRows[] = {2, 3, 17, 4000};
  static const size_t kByteRows[] = {1, 5, 64, 8000};
  options.textRow = kTextRows[data[0] >> 2 & 3];
  options.byteRow = kByteRows[data[0] >> 2 & 3];
  const size_t pieces = data[1] & 0x0F;
  size_t at = 2;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < pieces && at < size; ++i) sizes.push_back(data[at++]);
  const std::string input(reinterpret_cast<const char*>(data + at), size - at);

  const std::vector<std::string> whole = FeedPieces(input, {}, options);
  Require(FeedPieces(input, sizes, options) == whole, "the pieces changed the parts");
  if (input.size() <= 4096) {
    Require(FeedPieces(input, {1}, options) == whole, "byte by byte changed the parts");
  }
  return 0;
}
