// build/mime-parts: reads messages through the MIME reader and prints their
// leaf parts, one JSON object per message, for the differential test
// against Python's email package (tests/mime_differential_parts).
//
//   mime-parts [--piece N] FILE...   each file one message, fed in pieces
//                                    of N bytes (default 32768)
//   mime-parts [--piece N] --list    the file names come on standard input
//
// Each line: {"file":..., "parts":[{"section":..., "type":..., "filename":...,
// "text":true|false, "rows":N, "content":...}, ...], "unknown":[...]}. A
// text body's content is its rows joined, UTF-16 written with \uXXXX
// escapes for everything outside printable ASCII (so a lone surrogate would
// show); an attachment's content is its bytes in hex.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "mime/field_decoder.h"
#include "mime/mime_reader.h"
#include "tests/support/json_text.h"

namespace {

constexpr size_t kTextRow = 4000;
constexpr size_t kByteRow = 8000;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
  }
  return out + "\"";
}

struct Part {
  CMimeLeaf leaf;
  unsigned rows = 0;
  std::u16string text;
  std::string bytes;
};

void Take(CMimeReader& reader, std::vector<Part>* parts) {
  CMimeEvent event;
  while (reader.Next(event)) {
    if (event.kind == CMimeEvent::Kind::kLeaf) {
      parts->push_back(Part{event.leaf, 0, {}, {}});
      continue;
    }
    Part& part = parts->back();
    ++part.rows;
    part.text += event.row.text;
    part.bytes += event.row.bytes;
  }
}

bool Print(const std::string& path, size_t piece) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "mime-parts: cannot open %s\n", path.c_str());
    return false;
  }
  CFieldDecoder decoder;
  CMimeReader reader(decoder, CMimeReader::kEverything, kTextRow, kByteRow);
  std::vector<Part> parts;
  std::vector<char> buffer(piece);
  size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, piece, file)) > 0) {
    size_t at = 0;
    while (at < got) {
      at += reader.Feed(buffer.data() + at, got - at);
      Take(reader, &parts);
    }
  }
  std::fclose(file);
  reader.Finish();
  Take(reader, &parts);

  std::string line = "{\"file\":" + Json(path) + ",\"parts\":[";
  for (size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    line += i == 0 ? "{" : ",{";
    line += "\"section\":" + Json(part.leaf.section) + ",\"type\":" + Json(part.leaf.contentType) +
            ",\"filename\":" + Json(part.leaf.fileName) +
            ",\"text\":" + (part.leaf.text ? "true" : "false") +
            ",\"rows\":" + std::to_string(part.rows) +
            ",\"content\":" + (part.leaf.text ? Json(part.text) : Hex(part.bytes)) + "}";
  }
  line += "],\"unknown\":[";
  for (size_t i = 0; i < decoder.UnknownCharsets().size(); ++i) {
    line += (i == 0 ? "" : ",") + Json(decoder.UnknownCharsets()[i].name);
  }
  line += "]}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t piece = 32768;
  bool list = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--piece") == 0 && i + 1 < argc) {
      piece = std::strtoul(argv[++i], nullptr, 10);
      if (piece == 0) piece = 1;
    } else if (std::strcmp(argv[i], "--list") == 0) {
      list = true;
    } else {
      files.push_back(argv[i]);
    }
  }
  if (list) {
    std::string name;
    while (std::getline(std::cin, name)) {
      if (!name.empty()) files.push_back(name);
    }
  }
  bool ok = true;
  for (const std::string& path : files) ok = Print(path, piece) && ok;
  return ok ? 0 : 1;
}
