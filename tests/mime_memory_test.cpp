// The MIME reader's memory with a 200 MB attachment fed in 32 KiB pieces, as
// a call receives it: what the reader holds stays under a fixed bound, and
// the process's peak does not grow with the attachment. The message is made
// while it is fed, so the test itself holds no more than a piece. Speed is
// printed for the record, never judged here (bench/ measures it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "mime/field_decoder.h"
#include "mime/mime_reader.h"
#include "tests/support/peak_memory.h"

namespace {

using testing_support::kPeakShowsWhatIsKept;
using testing_support::PeakKiB;

constexpr size_t kPiece = 32 * 1024;

// A message of a short text and one attachment of `size` pseudo-random
// bytes in base64 lines of 76, made piece by piece.
class CMessageSource {
 public:
  explicit CMessageSource(uint64_t size) : m_left(size) {
    m_pending =
        "From: a@example.com\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"----=_Part_1\"\r\n\r\n"
        "------=_Part_1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "The report of the day.\r\n------=_Part_1\r\n"
        "Content-Type: application/octet-stream; name=\"report.bin\"\r\n"
        "Content-Disposition: attachment; filename=\"report.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n";
  }

  // The next piece of at most kPiece bytes; empty at the end.
  const std::string& Next() {
    while (m_pending.size() < kPiece && !m_ended) {
      if (m_left == 0) {
        m_pending += "\r\n------=_Part_1--\r\n";
        m_ended = true;
        break;
      }
      AppendLine();
    }
    const size_t size = m_pending.size() < kPiece ? m_pending.size() : kPiece;
    m_piece.assign(m_pending, 0, size);
    m_pending.erase(0, size);
    return m_piece;
  }

  uint64_t Checksum() const { return m_checksum; }

 private:
  void AppendLine() {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!m_firstLine) m_pending += "\r\n";
    m_firstLine = false;
    for (int group = 0; group < 19 && m_left > 0; ++group) {
      unsigned char bytes[3] = {0, 0, 0};
      const int count = m_left >= 3 ? 3 : static_cast<int>(m_left);
      for (int k = 0; k < count; ++k) {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        bytes[k] = static_cast<unsigned char>(m_state);
        m_checksum = (m_checksum ^ bytes[k]) * 1099511628211ull;
      }
      m_left -= static_cast<uint64_t>(count);
      const unsigned value = bytes[0] << 16 | bytes[1] << 8 | bytes[2];
      m_pending.push_back(kDigits[value >> 18 & 63]);
      m_pending.push_back(kDigits[value >> 12 & 63]);
      m_pending.push_back(count > 1 ? kDigits[value >> 6 & 63] : '=');
      m_pending.push_back(count > 2 ? kDigits[value & 63] : '=');
    }
  }

  uint64_t m_left;
  uint64_t m_state = 0x9E3779B97F4A7C15ull;
  uint64_t m_checksum = 14695981039346656037ull;
  bool m_firstLine = true;
  bool m_ended = false;
  std::string m_pending;
  std::string m_piece;
};

struct Outcome {
  uint64_t bytes = 0;
  uint64_t checksum = 14695981039346656037ull;
  size_t rows = 0;
  size_t mostHeld = 0;
  double seconds = 0;  // CPU time of the reader and the source together
};

Outcome ReadAttachment(uint64_t size) {
  CFieldDecoder decoder;
  CMimeReader reader(decoder, CMimeReader::kAttachments, 4000, 8000);
  CMessageSource source(size);
  Outcome outcome;
  CMimeEvent event;
  auto take = [&] {
    while (reader.Next(event)) {
      if (event.kind != CMimeEvent::Kind::kRow) continue;
      ++outcome.rows;
      outcome.bytes += event.row.bytes.size();
      for (const char c : event.row.bytes) {
        outcome.checksum = (outcome.checksum ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      }
    }
  };
  const std::clock_t start = std::clock();
  for (;;) {
    const std::string& piece = source.Next();
    if (piece.empty()) break;
    for (size_t at = 0; at < piece.size();) {
      at += reader.Feed(piece.data() + at, piece.size() - at);
      if (reader.HeldBytes() > outcome.mostHeld) outcome.mostHeld = reader.HeldBytes();
      take();
    }
  }
  reader.Finish();
  take();
  outcome.seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_EQ(outcome.checksum, source.Checksum()) << "the bytes differ";
  return outcome;
}

TEST(MimeMemory, A200MbAttachmentIn32KiBPiecesKeepsMemoryFlat) {
  // The bound: a row and the step after it, a header block's fields, the
  // boundary stack and a held line, far below the attachment's size.
  constexpr size_t kMostHeld = 96 * 1024;
  const Outcome small = ReadAttachment(1 << 20);
  const long before = PeakKiB();
  const Outcome large = ReadAttachment(200ull << 20);
  const long after = PeakKiB();
  std::printf("1 MB: %zu rows, reader held at most %zu bytes, %.1f MB/s\n", small.rows,
              small.mostHeld, 1.0 / small.seconds);
  std::printf(
      "200 MB: %zu rows, reader held at most %zu bytes, %.1f MB/s (source included); "
      "peak RSS %ld KiB after 1 MB, %ld KiB after 200 MB\n",
      large.rows, large.mostHeld, 200.0 / large.seconds, before, after);
  EXPECT_EQ(large.bytes, 200ull << 20);
  EXPECT_EQ(large.rows, (200u << 20) / 8000 + 1);
  EXPECT_LT(small.mostHeld, kMostHeld);
  EXPECT_LT(large.mostHeld, kMostHeld);
  EXPECT_LE(large.mostHeld, small.mostHeld + 1024) << "held memory grew with the attachment";
  if (kPeakShowsWhatIsKept) {
    EXPECT_LT(after - before, 1024) << "the peak grew with the attachment";
  }
}

}  // namespace
