// The MIME reader, its transfer decoders, its field parameters and the
// charset seam fed in pieces. Messages are fed whole, byte by byte and split
// in two at every offset, and must give the same leaves and rows each time.
#include "mime/mime_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mime/field_decoder.h"
#include "mime/field_parameters.h"
#include "mime/transfer_decoding.h"
#include "platform/charset.h"

namespace {

// Row limits passed to every reader these tests build. Text rows are counted in UTF-16 units and
// attachment rows in decoded bytes, as the row tests below check: 4001 ASCII characters give rows
// of 4000 and 1, and 8001 bytes give rows of 8000 and 1.
constexpr size_t kTextRow = 4000;
constexpr size_t kByteRow = 8000;

// Expected text goes through the same UTF-8 to UTF-16 conversion the reader's callers see. Each
// assertion then compares Utf8() renderings of both sides, so two strings match only when their
// code units are equal.
std::u16string U(const std::string& utf8) {
  std::u16string out;
  platform::AppendUtf8(utf8.data(), utf8.size(), &out);
  return out;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (const char16_t unit : text) {
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
    } else {
      // A unit is at most 0xFFFF, so the escape is six characters plus the terminating NUL, well
      // inside 16.
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
      out += escaped;
    }
  }
  return out;
}

// "\n" in a table stands for CR LF, as RETR gives messages.
std::string Crlf(const std::string& text) {
  // A CR already in the text is kept, and a following "\n" still gains its own CR. Cases that
  // spell out CR, LF or CR LF themselves are marked asWritten and skip this function.
  std::string out;
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// One leaf event and every row event that came after it, until the next leaf. ReadCut builds
// these, and Show and the assertions read them.
struct Part {
  CMimeLeaf leaf;
  std::vector<CMimeRow> rows;

  // Text joins the UTF-16 rows of a text leaf, and Bytes joins the byte rows of an attachment.
  // Show chooses between them by leaf.text.
  std::u16string Text() const {
    std::u16string all;
    for (const CMimeRow& row : rows) all += row.text;
    return all;
  }
  std::string Bytes() const {
    std::string all;
    for (const CMimeRow& row : rows) all += row.bytes;
    return all;
  }
};

// Defaults ask for every leaf with the standard row limits and call Finish. Setting finish to
// false leaves the message unended, so a test can see what the reader hands out before it knows
// the input is over.
struct Options {
  unsigned want = CMimeReader::kEverything;
  size_t textRow = kTextRow;
  size_t byteRow = kByteRow;
  // Without Finish, the final row of an open part is never marked last.
  bool finish = true;
};

// A compact picture of the parts: "section type [text|attachment] name:
// content" per part, with its row sizes when there are several.
std::string Show(const std::vector<Part>& parts) {
  // Each part gives one line. Text is escaped through Utf8(), while attachment bytes are appended
  // raw, so binary content shows verbatim.
  std::string out;
  for (const Part& part : parts) {
    out += part.leaf.section + " " + part.leaf.contentType +
           (part.leaf.text ? " text" : " attachment");
    if (!part.leaf.fileName.empty()) out += " \"" + Utf8(part.leaf.fileName) + "\"";
    out += ": " + (part.leaf.text ? Utf8(part.Text()) : part.Bytes());
    // The row list is added only when something is unusual: several rows, no rows, or a final row
    // without `last`. A single complete row stays compact. Otherwise 4001 characters would show as
    // " rows 1:4000 2:1L", where L marks the last row.
    if (part.rows.size() > 1 || part.rows.empty() || !part.rows.back().last) {
      out += " rows";
      for (const CMimeRow& row : part.rows) {
        out += " " + std::to_string(row.number) + ":" +
               std::to_string(part.leaf.text ? row.text.size() : row.bytes.size()) +
               (row.last ? "L" : "");
      }
    }
    out += "\n";
  }
  return out;
}

// Feeds the message in pieces that end at each offset in `cuts`, which must ascend and lie inside
// the message. Events are drained after every Feed call. A caller may pass a shared decoder so
// that it can inspect the decoder afterwards.
std::vector<Part> ReadCut(const std::string& message, const std::vector<size_t>& cuts,
                          const Options& options = Options(), CFieldDecoder* shared = nullptr) {
  CFieldDecoder own;
  // Without a shared decoder, a local one lives only for this read.
  CFieldDecoder& decoder = shared != nullptr ? *shared : own;
  CMimeReader reader(decoder, options.want, options.textRow, options.byteRow);
  std::vector<Part> parts;
  size_t events = 0;
  // Drains every pending event. A leaf opens a new Part, and a row goes to the newest Part.
  auto take = [&] {
    CMimeEvent event;
    while (reader.Next(event)) {
      ++events;
      if (event.kind == CMimeEvent::Kind::kLeaf) {
        parts.push_back({event.leaf, {}});
        continue;
      }
      // A row with no leaf before it has nowhere to go. It is reported and dropped rather than
      // dereferencing an empty vector.
      if (parts.empty()) {
        ADD_FAILURE() << "a row before any leaf";
        continue;
      }
      parts.back().rows.push_back(event.row);
    }
  };
  // The message's size is added as the final end, so the last piece always runs to the end of the
  // input. With no cuts, this reduces to a single whole-message piece.
  std::vector<size_t> ends = cuts;
  ends.push_back(message.size());
  size_t from = 0;
  for (const size_t end : ends) {
    size_t at = from;
    while (at < end) {
      // Feed returns how many bytes it consumed, which can be fewer than offered. The loop
      // therefore re-offers the rest of the same piece until the piece is used up.
      const size_t used = reader.Feed(message.data() + at, end - at);
      at += used;
      const size_t before = events;
      take();
      // Taking zero bytes is acceptable only if events came out, meaning the reader needed its
      // output drained. Zero bytes and zero events would loop forever, so the loop fails and
      // breaks instead.
      if (used == 0 && events == before) {
        ADD_FAILURE() << "Feed took nothing and gave nothing";
        break;
      }
    }
    from = end;
  }
  // The take after Finish collects whatever Finish released, such as the rows of a part that had
  // no closing boundary.
  if (options.finish) reader.Finish();
  take();
  return parts;
}

// Uses the same path as the cut reads with no cuts, so "whole" and "cut" differ only in how the
// bytes arrive.
std::vector<Part> Read(const std::string& message, const Options& options = Options()) {
  return ReadCut(message, {}, options);
}

// Byte by byte and in two pieces at every offset: the same as whole. Stops
// at the first cutting that differs.
void ExpectEveryCut(const std::string& message, const Options& options = Options()) {
  // The whole read is the reference. Any cutting must produce the identical Show() string, row
  // sizes and `last` flags included.
  const std::string whole = Show(Read(message, options));
  std::vector<size_t> bytes;
  // Cuts at 1 through size-1 make every piece exactly one byte long. A message of n bytes becomes
  // n single-byte Feed calls.
  for (size_t i = 1; i < message.size(); ++i) bytes.push_back(i);
  const std::string byByte = Show(ReadCut(message, bytes, options));
  if (byByte != whole) {
    ADD_FAILURE() << "byte by byte:\n" << byByte << "whole:\n" << whole;
    return;
  }
  // Two pieces at each interior offset means about n further full reads. This check therefore
  // costs time quadratic in the message length, and the tables keep their messages short.
  for (size_t i = 1; i < message.size(); ++i) {
    const std::string cut = Show(ReadCut(message, {i}, options));
    if (cut != whole) {
      ADD_FAILURE() << "cut at " << i << ":\n" << cut << "whole:\n" << whole;
      return;
    }
  }
}

// A high surrogate (D800–DBFF) must be followed directly by a low one (DC00–DFFF), and a low
// surrogate may not appear alone. A row that cut a pair in half would fail here on one side of the
// cut or the other.
bool ValidUtf16(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= 0xD800 && text[i] <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      // Skips the low half that was just checked, so it is not treated as a stray low surrogate.
      ++i;
    } else if (text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Builds the expected base64 body for a test. Each 3 input bytes become 4 digits, and a short
// final group gets '=' padding. For example, "A" (0x41) forms group 0x410000, whose top two 6-bit
// fields are both 16, giving "QQ==".
std::string Base64(const std::string& data, size_t width = 76) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string flat;
  // A missing second or third byte contributes zero bits. The '=' checks then replace the digits
  // that would carry only those zeros.
  for (size_t i = 0; i < data.size(); i += 3) {
    unsigned group = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) group |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) group |= static_cast<unsigned char>(data[i + 2]);
    flat.push_back(kDigits[group >> 18 & 63]);
    flat.push_back(kDigits[group >> 12 & 63]);
    flat.push_back(i + 1 < data.size() ? kDigits[group >> 6 & 63] : '=');
    flat.push_back(i + 2 < data.size() ? kDigits[group & 63] : '=');
  }
  std::string out;
  // Splits the digits into lines of `width` joined by CR LF, with no break after the last line, as
  // encoded bodies are sent.
  for (size_t i = 0; i < flat.size(); i += width) {
    if (i > 0) out += "\r\n";
    out += flat.substr(i, width);
  }
  return out;
}

// Builds the expected quoted-printable body. Bytes below 33 (space and tab included), above 126,
// and '=' become "=XX" in upper-case hex. Every other byte is written as itself.
std::string QuotedPrintable(const std::string& data, bool binary) {
  std::string out;
  size_t line = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    // In text mode a CR LF pair stays a hard line break and resets the line length. In binary mode
    // it falls through and is escaped as =0D=0A, so the decoded bytes match exactly.
    if (!binary && c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
      out += "\r\n";
      line = 0;
      ++i;
      continue;
    }
    char piece[4] = {static_cast<char>(c), 0, 0, 0};
    // The buffer holds "=XX" plus its NUL. A plain byte keeps its single character, followed by
    // zero bytes, so strlen gives 1.
    if (c < 33 || c > 126 || c == '=') std::snprintf(piece, sizeof piece, "=%02X", c);
    // Inserts a soft break "=\r\n" before a piece would carry the line past 75 characters. With
    // the trailing '=', no line exceeds 76. An escape is never split, because the whole piece
    // moves to the next line.
    if (line + std::strlen(piece) > 75) {
      out += "=\r\n";
      line = 0;
    }
    out += piece;
    line += std::strlen(piece);
  }
  return out;
}

// Pseudo-random bytes taken from the low 8 bits of mt19937. A fixed seed gives the same bytes on
// every run and platform, so a failure can be repeated.
std::string Bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

// ---------------------------------------------------------------------------

TEST(CharsetStream, PiecesGiveTheTextOfTheWhole) {
  // Text of each charset with its escapes and runs, and bytes that are not
  // text at all (lead bytes cut off, invalid sequences), cut everywhere.
  std::mt19937 random(2231);
  // Every sample is run through every charset in the table, not only its own. Each decoder
  // therefore also meets bytes it cannot read and cut multibyte sequences.
  const std::string special[] = {
      "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xC3 \xE2\x82 \xF0\x9F\x98",  // UTF-8
      "A+ZeVnLIqe- +2D3eAA- +- +ZeV.x+AGE",                                    // UTF-7
      "\x1B$BF|K\\8l\x1B(B a \x1B(I12\x1B(J\\~\x1B$@F|\n!\x1B$",               // ISO-2022-JP
      "\x81\x30\x81\x30\x95\x32\x82\x36 \xB0\xA1 \x81\x30\x81 \x81",           // GB18030
      "\x8E\xB1\x8F\xA1\xA1\xC6\xFC\xCB\xDC \x8F\xA1 \xA4",                    // EUC-JP
      "\x93\xFA\x96\x7B\x8C\xEA\xB1 \x81",                                     // Shift_JIS
  };
  size_t count = 0;
  // CharsetTable returns the array and reports its length through the pointer.
  const platform::CharsetEntry* table = platform::CharsetTable(&count);
  for (size_t k = 0; k < count; ++k) {
    const platform::CharsetEntry& entry = table[k];
    std::vector<std::string> samples(std::begin(special), std::end(special));
    std::string noise;
    // 200 bytes of noise. Three eighths are high bytes from 0x80 upward, one eighth is taken from
    // the short literal of UTF-7 shift and ISO-2022 escape characters, and the remaining half is
    // ASCII from space up.
    for (int i = 0; i < 200; ++i) {
      const unsigned r = random() % 8;
      noise.push_back(static_cast<char>(r < 3   ? 0x80 + random() % 0x80
                                        : r < 4 ? "+-\x1B$(B\n"[random() % 8]
                                                : 0x20 + random() % 0x60));
    }
    samples.push_back(noise);
    for (const std::string& sample : samples) {
      // One decoder object produces `whole` and then every cut version. The comparisons can only
      // hold if a finished run does not carry state into the next.
      platform::CCharsetDecoder decoder(entry);
      std::u16string whole;
      decoder.Append(sample.data(), sample.size(), &whole);
      // Pieces are fed in order, and End is called once at the end. Bytes left incomplete at a cut
      // must be held and finished by the next Feed or by End, or the text would differ from
      // `whole`.
      auto fed = [&](const std::vector<size_t>& cuts) {
        std::u16string text;
        size_t from = 0;
        for (size_t cut : cuts) {
          decoder.Feed(sample.data() + from, cut - from, &text);
          from = cut;
        }
        decoder.Feed(sample.data() + from, sample.size() - from, &text);
        decoder.End(&text);
        return text;
      };
      std::vector<size_t> bytes;
      for (size_t i = 1; i < sample.size(); ++i) bytes.push_back(i);
      ASSERT_EQ(Utf8(fed(bytes)), Utf8(whole)) << entry.name << " byte by byte: " << sample;
      // Runs from 0 through size, so an empty first piece and an empty last piece are tried too.
      // ASSERT stops at the first mismatch so a broken charset does not flood the log.
      for (size_t i = 0; i <= sample.size(); ++i) {
        ASSERT_EQ(Utf8(fed({i})), Utf8(whole)) << entry.name << " cut at " << i << ": " << sample;
      }
    }
  }
}

// Each case decodes the input whole and then split in two at every offset. A base64 quad or a
// "=XX" escape split across two Decode calls must give the same bytes as unsplit input.
TEST(TransferDecoding, Base64AndQuotedPrintable) {
  struct Case {
    TransferEncoding encoding;
    const char* input;
    const char* output;
  } cases[] = {
      {TransferEncoding::kBase64, "QUJD", "ABC"},
      {TransferEncoding::kBase64, "QUJDRA==", "ABCD"},
      {TransferEncoding::kBase64, "QUJDREU=", "ABCDE"},
      {TransferEncoding::kBase64, "QUJDREU", "ABCDE"},  // padding missing
      {TransferEncoding::kBase64, "QU\r\nJD\r\nRA\r\n==\r\n", "ABCD"},
      {TransferEncoding::kBase64, " Q\tU*J D!", "ABC"},  // bytes outside the alphabet skipped
      {TransferEncoding::kBase64, "QQ==\r\n-- \r\nfooter", "A"},  // padding ends the content
      {TransferEncoding::kBase64, "QUI=QUJD", "AB"},
      {TransferEncoding::kBase64, "QQ=\r\n=QUJD", "A"},  // padding across a line break
      {TransferEncoding::kBase64, "Q=UJD=", "ABC"},       // "=" that completes no group is skipped
      {TransferEncoding::kBase64, "QU=JD", "ABC"},
      {TransferEncoding::kBase64, "QQ=x=QUJD", "A\x0c"},  // a digit between starts it over
      {TransferEncoding::kBase64, "Q", ""},  // a single digit left holds no byte
      {TransferEncoding::kBase64, "Q=", ""},
      {TransferEncoding::kBase64, "QUJDQ", "ABC"},
      {TransferEncoding::kBase64, "", ""},
      {TransferEncoding::kQuotedPrintable, "a=3Db=3dc", "a=b=c"},
      {TransferEncoding::kQuotedPrintable, "soft=\r\nbreak, soft=\nLF", "softbreak, softLF"},
      {TransferEncoding::kQuotedPrintable, "padded= \t\r\nline", "paddedline"},
      {TransferEncoding::kQuotedPrintable, "bad =ZZ =4x =\rx ==41", "bad =ZZ =4x =\rx =A"},
      {TransferEncoding::kQuotedPrintable, "ends with =", "ends with "},
      {TransferEncoding::kQuotedPrintable, "ends with = \t", "ends with "},
      {TransferEncoding::kQuotedPrintable, "ends with =4", "ends with =4"},
      {TransferEncoding::kQuotedPrintable, "trailing  \r\nkept\r\n", "trailing  \r\nkept\r\n"},
      {TransferEncoding::kQuotedPrintable, "=E2=82=AC \xE2\x82\xAC", "\xE2\x82\xAC \xE2\x82\xAC"},
      {TransferEncoding::kIdentity, "as =3D it \r\nstands", "as =3D it \r\nstands"},
  };
  // A fresh decoder is built for every decode, so no state carries over between cuttings.
  for (const Case& c : cases) {
    const std::string input = c.input;
    auto decode = [&](const std::vector<size_t>& cuts) {
      CTransferDecoder decoder(c.encoding);
      std::string out;
      // All Decode calls and End write into this one buffer: room for the whole input plus
      // CTransferDecoder::kSlack. The returned count says how much of it to append.
      std::vector<char> buffer(input.size() + CTransferDecoder::kSlack);
      size_t from = 0;
      std::vector<size_t> ends = cuts;
      ends.push_back(input.size());
      for (const size_t end : ends) {
        out.append(buffer.data(), decoder.Decode(input.data() + from, end - from, buffer.data()));
        from = end;
      }
      out.append(buffer.data(), decoder.End(buffer.data()));
      return out;
    };
    EXPECT_EQ(decode({}), c.output) << input;
    // Offsets 0 and size give an empty piece at one end, so a Decode call on zero bytes is
    // exercised as well.
    for (size_t i = 0; i <= input.size(); ++i) {
      ASSERT_EQ(decode({i}), c.output) << input << " cut at " << i;
    }
  }
  // The encoding name is matched regardless of case, surrounding space and a trailing comment. A
  // name the parser does not know, such as x-uuencode, falls back to identity, and the content
  // passes through undecoded.
  EXPECT_EQ(ParseTransferEncoding(" Base64 (sent by x)"), TransferEncoding::kBase64);
  EXPECT_EQ(ParseTransferEncoding("QUOTED-PRINTABLE"), TransferEncoding::kQuotedPrintable);
  EXPECT_EQ(ParseTransferEncoding("x-uuencode"), TransferEncoding::kIdentity);
}

// Value() is the lowercased first token. Find matches names regardless of case, keeps the first of
// two same-named parameters, and stops an unquoted value at ';'. RFC 2231 sections are joined by
// section number, not by their order in the field.
TEST(FieldParameters, ValuesTokensQuotedStringsCommentsAndRfc2231) {
  struct Case {
    const char* raw;
    const char* value;
    const char* name;
    const char* bytes;  // null: not found
    bool extended;
    const char* charset;
  } cases[] = {
      {"Text/Plain; Charset=UTF-8", "text/plain", "charset", "UTF-8", false, ""},
      {"text/plain (a comment) ; charset = \"iso-8859-1\" (x)", "text/plain", "charset",
       "iso-8859-1", false, ""},
      {"multipart/mixed;\tboundary=\"a \\\"b\\\" c\"", "multipart/mixed", "boundary", "a \"b\" c",
       false, ""},
      {"multipart/mixed; boundary==_x?y/z=", "multipart/mixed", "boundary", "=_x?y/z=", false, ""},
      {"attachment; filename=a;b.txt", "attachment", "filename", "a", false, ""},
      {"attachment; FILENAME=\"first\"; filename=\"second\"", "attachment", "filename", "first",
       false, ""},
      {"attachment; filename*=UTF-8'de'%C3%A9t%C3%A9.txt", "attachment", "filename",
       "\xC3\xA9t\xC3\xA9.txt", true, "UTF-8"},
      {"attachment; filename*0*=utf-8''%C3; filename*2=\" c\"; filename*1*=%A9", "attachment",
       "filename", "\xC3\xA9 c", true, "utf-8"},
      {"attachment; filename=\"plain\"; filename*=''%41%zz", "attachment", "filename", "A%zz", true,
       ""},
      {"attachment; name=x", "attachment", "filename", nullptr, false, ""},
      {"attachment; filename", "attachment", "filename", nullptr, false, ""},
  };
  // For the sections case, pieces 0, 2 and 1 arrive in that order and are joined as 0, 1, 2. The
  // extended form is preferred over a plain value, and an escape that is not hex, like "%zz", is
  // kept as written.
  for (const Case& c : cases) {
    CFieldParameters field(c.raw);
    EXPECT_EQ(field.Value(), c.value) << c.raw;
    CParameterValue value;
    const bool found = field.Find(c.name, &value);
    ASSERT_EQ(found, c.bytes != nullptr) << c.raw;
    if (!found) continue;
    EXPECT_EQ(value.bytes, c.bytes) << c.raw;
    EXPECT_EQ(value.extended, c.extended) << c.raw;
    EXPECT_EQ(value.charset, c.charset) << c.raw;
  }
  // MediaType gives "" unless the value is exactly type/subtype. It drops comments and surrounding
  // space and lowercases the result.
  EXPECT_EQ(MediaType(CFieldParameters("text")), "");
  EXPECT_EQ(MediaType(CFieldParameters("text/plain/x")), "");
  EXPECT_EQ(MediaType(CFieldParameters(" (c) TEXT/HTML ")), "text/html");
}

// Each case becomes the single part of a one-boundary multipart whose body is "x". Only its file
// name and its text-or-attachment choice are checked.
TEST(MimeReader, FileNamesAndWhichPartIsWhat) {
  struct Case {
    const char* headers;  // the part's header lines, "\n" for CR LF
    const char* name;     // UTF-8
    bool text;
  } cases[] = {
      {"Content-Type: text/plain", "", true},
      {"Content-Type: text/html; charset=utf-8\nContent-Disposition: inline", "", true},
      {"Content-Type: text/plain\nContent-Disposition: attachment", "", false},
      {"Content-Type: text/plain\nContent-Disposition: inline; filename=\"a.txt\"", "a.txt", false},
      {"Content-Type: text/plain; name=\"n.txt\"", "n.txt", false},
      {"Content-Type: text/csv", "", false},
      {"Content-Type: application/pdf; name=\"type.pdf\"\nContent-Disposition: attachment; "
       "filename=\"disposition.pdf\"",
       "disposition.pdf", false},
      {"Content-Type: application/pdf\nContent-Disposition: attachment;\n filename=\"  "
       "spaced.pdf  \"",
       "spaced.pdf", false},
      // RFC 2047 in a quoted value, as Outlook and others send it
      {"Content-Type: application/pdf; name=\"=?UTF-8?B?w5xiZXJ3ZWlzdW5nLnBkZg==?=\"",
       "\xC3\x9C"
       "berweisung.pdf",
       false},
      {"Content-Type: application/pdf; name==?iso-8859-1?Q?caf=E9=2Epdf?=", "caf\xC3\xA9.pdf",
       false},
      // RFC 2231: charset and language, sections, a character cut between
      // sections, the extended form over a plain fallback
      {"Content-Disposition: attachment; filename*=iso-8859-1'fr'r%E9sum%E9.doc",
       "r\xC3\xA9sum\xC3\xA9.doc", false},
      {"Content-Disposition: attachment;\n filename*0*=UTF-8''%E6%97%A5%E6;\n "
       "filename*1*=%9C%AC.txt",
       "\xE6\x97\xA5\xE6\x9C\xAC.txt", false},
      {"Content-Disposition: attachment; filename*0=\"long \"; filename*1=\"name.txt\"",
       "long name.txt", false},
      {"Content-Disposition: attachment; filename=\"fallback.txt\"; "
       "filename*=UTF-8''%F0%9F%98%80.txt",
       "\xF0\x9F\x98\x80.txt", false},
      {"Content-Disposition: attachment; filename*=''%E9t%E9.txt", "\xC3\xA9t\xC3\xA9.txt", false},
      // raw 8-bit bytes: UTF-8 when they are, otherwise windows-1252
      {"Content-Disposition: attachment; filename=\"caf\xC3\xA9.txt\"", "caf\xC3\xA9.txt", false},
      {"Content-Disposition: attachment; filename=\"caf\xE9 \x80.txt\"",
       "caf\xC3\xA9 \xE2\x82\xAC.txt", false},
  };
  // From the table: a part stays text only for text/plain or text/html with no attachment
  // disposition and no name. A file name in either field turns even text/plain into an attachment,
  // and a disposition filename wins over a Content-Type name.
  for (const Case& c : cases) {
    const std::string message =
        Crlf(std::string("Content-Type: multipart/mixed; boundary=b\n\n--b\n") + c.headers +
             "\n\nx\n--b--\n");
    const std::vector<Part> parts = Read(message);
    ASSERT_EQ(parts.size(), 1u) << c.headers;
    // The name is compared after both sides are rendered with Utf8(). A name decoded from
    // windows-1252 or RFC 2047 must therefore produce the same UTF-16 units as the expected UTF-8
    // string.
    EXPECT_EQ(Utf8(parts[0].leaf.fileName), Utf8(U(c.name))) << c.headers;
    EXPECT_EQ(parts[0].leaf.text, c.text) << c.headers;
  }
}

// Each case lists the message and its expected Show() output. Sections number parts by position,
// and a nested part's section is dotted, as in 1.2.
TEST(MimeReader, StructureOfMessages) {
  struct Case {
    std::string what;
    std::string message;  // "\n" for CR LF, unless `asWritten`
    std::string parts;    // Show()
    bool asWritten = false;
  } cases[] = {
      {"no Content-Type: text/plain, the whole body", "Subject: x\n\nline 1\n--not a boundary\n",
       "1 text/plain text: line 1\r\n--not a boundary\r\n\n"},
      {"no header block at all", "\nbody", "1 text/plain text: body\n"},
      {"only a header block", "Subject: x\n", "1 text/plain text: \n"},
      {"not type/subtype: text/plain", "Content-Type: text\n\nbody", "1 text/plain text: body\n"},
      {"a multipart without a boundary is read as text/plain",
       "Content-Type: multipart/mixed\n\n--x\nbody\n--x--",
       "1 text/plain text: --x\r\nbody\r\n--x--\n"},
      {"preamble and epilogue dropped; the line break before a boundary is the boundary's",
       "Content-Type: multipart/mixed; boundary=\"b\"\n\npreamble\n--b\n\none\n\n--b \t\n"
       "Content-Type: text/html\n\n<p>two</p>\n--b--  \nepilogue\n--b\nnot a part\n",
       "1 text/plain text: one\r\n\n2 text/html text: <p>two</p>\n"},
      {"a boundary that is a prefix of another",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
       "Content-Type: multipart/alternative; boundary=b-1\n\n--b-1\n\none\n--b-1\n\ntwo\n--b-1--\n"
       "--b\n\nthree\n--b--\n",
       "1.1 text/plain text: one\n1.2 text/plain text: two\n2 text/plain text: three\n"},
      {"a boundary that has another as a prefix",
       "Content-Type: multipart/mixed; boundary=b-1\n\n--b-1\n"
       "Content-Type: multipart/alternative; boundary=b\n\n--b\n\none\n--b-1x\n--b--\n"
       "--b-1\n\nthree\n--b-1--\n",
       "1.1 text/plain text: one\r\n--b-1x\n2 text/plain text: three\n"},
      {"lines that begin like a boundary line and end before it",
       "Content-Type: multipart/mixed; boundary=bound\n\n--bound\n\nx\n--\n--bou\n--bound-\n"
       "--bound-x\n-\n--bound\n\n--bound--",
       "1 text/plain text: x\r\n--\r\n--bou\r\n--bound-\r\n--bound-x\r\n-\n"
       "2 text/plain text: \n"},
      {"a missing closing boundary ends at the parent's boundary",
       "Content-Type: multipart/mixed; boundary=outer\n\n--outer\n"
       "Content-Type: multipart/alternative; boundary=inner\n\n--inner\n\none\n"
       "--outer\n\ntwo\n--outer--\n",
       "1.1 text/plain text: one\n2 text/plain text: two\n"},
      {"a missing closing boundary ends at the message's end",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\n\ntwo\n",
       "1 text/plain text: one\n2 text/plain text: two\n"},
      {"a boundary line at the end without its line break",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b--",
       "1 text/plain text: one\n"},
      {"a boundary inside a header block ends the part",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: "
       "text/html\n--b\n\ntwo\n--b--",
       "1 text/html text: \n2 text/plain text: two\n"},
      {"two boundary lines in a row enclose no part",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n--b\n\none\n--b\n\n--b--",
       "1 text/plain text: one\n2 text/plain text: \n"},
      {"a line that is not a header field begins the content",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/html\n"
       "no field here\n--b--",
       "1 text/html text: no field here\n"},
      {"the multipart's own header block without its empty line",
       "Content-Type: multipart/mixed; boundary=b\n--b\n\none\n--b--", "1 text/plain text: one\n"},
      {"message/rfc822 is one attachment, not read into",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n"
       "Content-Type: multipart/mixed; boundary=c\n\n--c\n\ninner\n--c--\n--b--",
       "1 message/rfc822 attachment: Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n"
       "\r\ninner\r\n--c--\n"},
      {"a multipart/digest's parts are messages by default",
       "Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: one\n\nx\n--d\n"
       "Content-Type: text/plain\n\ny\n--d--",
       "1 message/rfc822 attachment: Subject: one\r\n\r\nx\n2 text/plain text: y\n"},
      {"a nested multipart with its parent's boundary takes the lines that follow",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
       "Content-Type: multipart/alternative; boundary=b\n\n--b\n\none\n--b--\n--b\n\ntwo\n--b--",
       "1.1 text/plain text: one\n2 text/plain text: two\n"},
      {"a boundary longer than is allowed is no boundary",
       "Content-Type: multipart/mixed; boundary=" +
           std::string(CMimeReader::kMaxBoundary + 1, 'x') + "\n\nbody",
       "1 text/plain text: body\n"},
      {"LF alone", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b--",
       "1 text/plain text: one\n", true},
      // A CR alone ends a line as CR LF does, in header blocks and bodies
      // alike, as Python reads it.
      {"CR alone: parts, their header blocks, boundary lines with white space",
       "Content-Type: multipart/mixed; boundary=b\r\rpreamble\r--b\rContent-Type: text/plain\r\r"
       "one\r\rtwo\r--b \t\rContent-Type: text/html\r\r<p>x</p>\r--b--\repilogue\r",
       "1 text/plain text: one\r\rtwo\n2 text/html text: <p>x</p>\n", true},
      {"the line break before a boundary line is its own: CR LF, LF alone or CR alone",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\r\n\rone\n\r--b\r\rtwo\r\n--b\n\n"
       "three\r\r\n--b--",
       "1 text/plain text: one\n\n2 text/plain text: two\n3 text/plain text: three\r\n", true},
      {"CR alone in a part's header block: a folded field, a line that is no field, a boundary",
       "Content-Type: multipart/mixed; boundary=b\r\r--b\rContent-Type: text/html;\r "
       "charset=utf-8\rno field\r--b\rContent-Type: text/csv\r--b--\r",
       "1 text/html text: no field\n2 text/csv attachment: \n", true},
      {"CR alone in the message's header block: a line that is no field begins the content",
       "Subject: x\rnot a field\rNote: y\r\rbody\r",
       "1 text/plain text: not a field\rNote: y\r\rbody\r\n", true},
      {"CR alone: a line that only begins like a boundary line is content",
       "Content-Type: multipart/mixed; boundary=b\r\r--b\r\rone\r--bx\r-\rtwo\r--b--",
       "1 text/plain text: one\r--bx\r-\rtwo\n", true},
      {"CR alone: a missing closing boundary, the last line break the missing line's",
       "Content-Type: multipart/mixed; boundary=b\r\r--b\r\rone\r\r",
       "1 text/plain text: one\r\n", true},
  };
  // Every case is checked whole first and then at every cut. SCOPED_TRACE tags each failure with
  // the case's description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // asWritten cases contain bare CR or bare LF line breaks, which Crlf would turn into something
    // else.
    const std::string message = c.asWritten ? c.message : Crlf(c.message);
    EXPECT_EQ(Show(Read(message)), c.parts);
    ExpectEveryCut(message);
  }
}

// Every transfer encoding, for a text body and for an attachment, flat and
// nested: the content comes out as it went in.
TEST(MimeReader, EveryEncodingTextAndAttachmentAtEveryNesting) {
  // The text has an '=' that quoted-printable must escape, two- to four-byte UTF-8 characters (the
  // emoji becomes a surrogate pair), and a line that begins like a boundary. Its 90-character line
  // forces soft breaks, and it has no final line break.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e = 100 \xE2\x82\xAC \xF0\x9F\x98\x80\r\n"
      "--a line like a boundary\r\n" +
      std::string(90, 'x') + "\r\nend";
  // 700 random bytes followed by a line that reads like a boundary line. With 7bit, 8bit and
  // binary it is inserted raw, and no level's boundary is "b", so it must stay content.
  const std::string data = Bytes(700, 7) + "\r\n--b\r\n";
  const char* encodings[] = {"7bit", "8bit", "binary", "quoted-printable", "base64"};
  struct Nesting {
    const char* name;
    std::vector<std::string> types;  // outermost first
  } nestings[] = {
      {"flat", {}},
      {"alternative in mixed", {"mixed", "alternative"}},
      {"related in alternative in mixed", {"mixed", "alternative", "related"}},
      {"50 levels", std::vector<std::string>(50, "mixed")},
      {"51 levels", std::vector<std::string>(51, "mixed")},
  };
  // 5 encodings, text and attachment, and 5 nestings give 50 messages, each read whole once.
  for (const char* encoding : encodings) {
    for (const bool attachment : {false, true}) {
      for (const Nesting& nesting : nestings) {
        SCOPED_TRACE(std::string(encoding) + (attachment ? " attachment " : " text ") +
                     nesting.name);
        const std::string cte = encoding;
        const std::string& content = attachment ? data : text;
        std::string body;
        if (cte == "base64") {
          body = Base64(content);
        } else if (cte == "quoted-printable") {
          body = QuotedPrintable(content, attachment);
        } else {
          body = content;
        }
        std::string leaf = std::string("Content-Type: ") +
                           (attachment ? "application/octet-stream" : "text/plain; charset=utf-8") +
                           "\r\nContent-Transfer-Encoding: " + cte + "\r\n\r\n" + body;
        // Each level: a first part of its own, then the level inside.
        std::string message = leaf;
        // Wraps from the innermost level outward, so types[0] ends up outermost. Each level's
        // first part holds "first" and its second part is the level inside, so the tested leaf is
        // always the second part at every depth.
        for (size_t k = nesting.types.size(); k-- > 0;) {
          const std::string boundary = "level" + std::to_string(k);
          message = "Content-Type: multipart/" + nesting.types[k] + "; boundary=" + boundary +
                    "\r\n\r\n--" + boundary + "\r\n\r\nfirst\r\n--" + boundary + "\r\n" + message +
                    "\r\n--" + boundary + "--";
        }
        // Only the outermost header block gets the Subject line. The inner header blocks begin
        // directly with Content-Type.
        message = "Subject: x\r\n" + message;
        const std::vector<Part> parts = Read(message);
        const size_t depth = nesting.types.size();
        // The expected section is "1" for a flat message and otherwise "2" repeated once per
        // level, up to kMaxDepth. Three levels give "2.2.2".
        std::string section = depth == 0 ? "1" : "";
        for (size_t k = 0; k < std::min<size_t>(depth, CMimeReader::kMaxDepth); ++k) {
          section += (k == 0 ? "" : ".") + std::string("2");
        }
        ASSERT_FALSE(parts.empty());
        const Part& last = parts.back();
        EXPECT_EQ(last.leaf.section, section);
        // Past kMaxDepth the reader does not open the next multipart. The level's raw text, its
        // own "--level50" boundary line included, becomes the bytes of one attachment.
        if (depth > CMimeReader::kMaxDepth) {
          // Too deep: the 51st multipart is one opaque attachment.
          EXPECT_EQ(last.leaf.contentType, "multipart/mixed");
          EXPECT_FALSE(last.leaf.text);
          EXPECT_NE(last.Bytes().find("--level50\r\n"), std::string::npos);
          EXPECT_EQ(parts.size(), CMimeReader::kMaxDepth + 1);
          continue;
        }
        // One "first" part per level plus the tested leaf.
        EXPECT_EQ(parts.size(), depth + 1);
        EXPECT_EQ(last.leaf.text, !attachment);
        if (attachment) {
          EXPECT_EQ(last.Bytes(), data);
        } else {
          EXPECT_EQ(Utf8(last.Text()), Utf8(U(text)));
        }
      }
    }
  }
}

// Each message is cut at every offset, so every base64 quad, "=XX" escape, soft break and charset
// escape sequence is split at each of its positions in turn.
TEST(MimeReader, Base64QuadsAndQuotedPrintableEscapesSplitAtEveryOffset) {
  const std::string messages[] = {
      Crlf(
          "Content-Type: multipart/mixed; boundary=\"=_b\"\n\n--=_b\n"
          "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n"
          "QUJD\nREVG\nRw==\n--=_b\nContent-Type: text/plain; charset=utf-8\n"
          "Content-Transfer-Encoding: quoted-printable\n\nGr=C3=BC=C3=9Fe =3D=\nsoft =E2=82=AC=\n\n"
          "--=_b--\n"),
      Crlf("Content-Type: text/plain; charset=shift_jis\nContent-Transfer-Encoding: base64\n\n"
           "k/qWe4zqgUCDgYFbg4s=\n"),
      Crlf("Content-Type: text/plain; charset=iso-2022-jp\n\n\x1B$BF|K\\8l\x1B(B\n"),
  };
  for (const std::string& message : messages) ExpectEveryCut(message);
}

// Only attachments are asked for, so the "hi" text part gives no leaf and exactly one part
// remains.
TEST(MimeReader, AttachmentRowsCountDecodedBytes) {
  // The sizes sit around base64's 3-byte groups and the 8000-byte row limit: 0 to 3, just below,
  // at and above 6000, 8000 and 16000.
  for (const size_t size : {0, 1, 2, 3, 5999, 6000, 6001, 7999, 8000, 8001, 16000, 16001}) {
    SCOPED_TRACE(size);
    const std::string data = Bytes(size, static_cast<unsigned>(size));
    const std::string message = Crlf(
                                    "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nhi\n--b\n"
                                    "Content-Type: application/octet-stream\n"
                                    "Content-Transfer-Encoding: base64\n\n") +
                                Base64(data) + Crlf("\n--b--\n");
    // Options with one initializer keeps the default row limits and Finish.
    const std::vector<Part> parts = Read(message, Options{CMimeReader::kAttachments});
    ASSERT_EQ(parts.size(), 1u);
    const std::vector<CMimeRow>& rows = parts[0].rows;
    // Rows are the decoded size divided by kByteRow, rounded up, with one empty row for empty
    // content. For example, 8001 bytes give rows of 8000 and 1, and 16000 bytes give two full
    // rows. Rows are numbered from 1, and only the final one is last.
    ASSERT_EQ(rows.size(), size == 0 ? 1 : (size + kByteRow - 1) / kByteRow);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].number, i + 1);
      EXPECT_EQ(rows[i].last, i + 1 == rows.size());
      if (i + 1 < rows.size()) {
        EXPECT_EQ(rows[i].bytes.size(), kByteRow);
      }
    }
    EXPECT_EQ(parts[0].Bytes(), data);
  }
}

// The emoji is two UTF-16 units. With 3999 units already in a row, the pair would end at 4001, so
// the row stops at 3999 and the pair opens the next row. After 7999 'a's, the second row holds
// 3999, and the two emoji make a third row of 4.
TEST(MimeReader, TextRowsNeverSplitASurrogatePair) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    std::vector<size_t> rows;
  } cases[] = {
      {std::string(4000, 'a'), {4000}},
      {std::string(4001, 'a'), {4000, 1}},
      {std::string(3999, 'a') + emoji, {3999, 2}},  // the pair would straddle the limit
      {std::string(3998, 'a') + emoji, {4000}},
      {std::string(3998, 'a') + emoji + "b", {4000, 1}},
      {std::string(7999, 'a') + emoji + emoji, {4000, 3999, 4}},
      {"", {0}},
  };
  // Empty text still gives one row of size 0, so every text leaf has at least one row.
  for (const Case& c : cases) {
    const std::string message = "Content-Type: text/plain; charset=utf-8\r\n\r\n" + c.text;
    const std::vector<Part> parts = Read(message);
    ASSERT_EQ(parts.size(), 1u);
    std::vector<size_t> sizes;
    for (const CMimeRow& row : parts[0].rows) {
      sizes.push_back(row.text.size());
      EXPECT_TRUE(ValidUtf16(row.text));
    }
    EXPECT_EQ(sizes, c.rows) << c.text.size();
    EXPECT_EQ(Utf8(parts[0].Text()), Utf8(U(c.text)));
  }
  // Small rows, cut everywhere: the same rows however the bytes arrive.
  ExpectEveryCut("Content-Type: text/plain; charset=utf-8\r\n\r\nab" + emoji + "c" + emoji + emoji,
                 Options{CMimeReader::kEverything, 3, 5, true});
}

// A part without a charset is decided once, at its first non-ASCII bytes. If they are UTF-8, the
// part is read as UTF-8 and a later invalid byte becomes U+FFFD. Otherwise the whole part is read
// byte by byte, as the expected outputs show.
TEST(MimeReader, TextWithoutACharsetOrInOneNobodyKnows) {
  struct Case {
    const char* contentType;
    const char* body;
    const char* text;  // UTF-8
  } cases[] = {
      {"text/plain", "ascii only", "ascii only"},
      {"text/plain", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      // the first non-ASCII character decides for the whole part
      {"text/plain", "caf\xE9 \xC3\xA9", "caf\xC3\xA9 \xC3\x83\xC2\xA9"},
      {"text/plain", "caf\xC3\xA9 \xE9", "caf\xC3\xA9 \xEF\xBF\xBD"},
      {"text/plain", "cut \xE2\x82", "cut \xC3\xA2\xE2\x80\x9A"},
      {"text/html", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"text/plain; charset=x-nobody-knows", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"text/plain; charset=us-ascii", "caf\xE9", "caf\xEF\xBF\xBD"},
      {"text/plain; charset=\"ISO-8859-2\"", "\xB1\xE6", "\xC4\x85\xC4\x87"},
  };
  // Each case is read whole with its own decoder and then checked at every cut. The charset choice
  // must not change when the first non-ASCII byte is split across pieces.
  for (const Case& c : cases) {
    const std::string message = std::string("Content-Type: ") + c.contentType + "\r\n\r\n" + c.body;
    CFieldDecoder decoder;
    const std::vector<Part> parts = ReadCut(message, {}, Options(), &decoder);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(Utf8(parts[0].Text()), Utf8(U(c.text))) << c.contentType << " " << c.body;
    ExpectEveryCut(message);
  }
  // One decoder shared by both parts. It records an unknown charset under its lowercased name
  // once, whatever its case, and counts 2 uses for the two parts.
  CFieldDecoder decoder;
  ReadCut(Crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n"
               "Content-Type: text/plain; charset=x-nobody-knows\n\nx\n--b\n"
               "Content-Type: text/plain; charset=X-Nobody-Knows\n\ny\n--b--"),
          {}, Options(), &decoder);
  // The two spellings differ only in case, so they count as one name.
  ASSERT_EQ(decoder.UnknownCharsets().size(), 1u);
  EXPECT_EQ(decoder.UnknownCharsets()[0].name, "x-nobody-knows");
  EXPECT_EQ(decoder.UnknownCharsets()[0].values, 2u);
}

// Leaves that are not asked for are skipped but still numbered. Text bodies keep sections 1 and 3,
// and the attachment keeps section 2. Its base64 "QUJD" comes out as ABC.
TEST(MimeReader, HandsOutOnlyTheLeavesAsked) {
  const std::string message = Crlf(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\n\ntext\n--b\n"
      "Content-Type: image/png; name=\"a.png\"\nContent-Transfer-Encoding: base64\n\nQUJD\n"
      "--b\nContent-Type: text/html\n\n<p>html</p>\n--b--");
  // The image is left out of the text-bodies read, and both text parts are left out of the
  // attachments read.
  EXPECT_EQ(Show(Read(message, Options{CMimeReader::kTextBodies})),
            "1 text/plain text: text\n3 text/html text: <p>html</p>\n");
  EXPECT_EQ(Show(Read(message, Options{CMimeReader::kAttachments})),
            "2 image/png attachment \"a.png\": ABC\n");
}

// The attachment has no closing boundary, and Finish is never called. The reader cannot know the
// content has ended.
TEST(MimeReader, AMessageCutShortGivesNoLastRow) {
  const std::string message = Crlf(
                                  "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\n"
                                  "Content-Type: application/octet-stream\n\n") +
                              std::string(20000, 'z');
  // The fourth option turns Finish off.
  const std::vector<Part> parts =
      ReadCut(message, {}, Options{CMimeReader::kEverything, kTextRow, kByteRow, false});
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0].rows.back().last);
  // 20000 bytes fill two whole rows of kByteRow. Without Finish, the rest is not handed out as a
  // final row, and neither row is marked last. The text part is complete, because its closing
  // boundary line was seen.
  ASSERT_EQ(parts[1].rows.size(), 2u);
  EXPECT_FALSE(parts[1].rows.back().last);
}

// Each input tries to make the reader hold more than it should: a 1 MiB header line, 1 MiB that
// starts like a boundary line, a 1 MiB field name, 1 MiB of empty lines, 60 nested multiparts with
// long boundaries, and 1 MiB of one 8-bit byte in text.
TEST(MimeReader, MemoryStaysBoundedWhateverTheInput) {
  // The bound allows three byte rows, two text rows at two bytes per unit, one full header block,
  // two boundaries per level at kMaxDepth, and 64 KiB more. None of it depends on the input's
  // size.
  const size_t bound = 3 * kByteRow + 2 * kTextRow * 2 + CMimeReader::kMaxHeaderBlock +
                       CMimeReader::kMaxDepth * 2 * CMimeReader::kMaxBoundary + 64 * 1024;
  std::string deep;
  for (int k = 0; k < 60; ++k) {
    // kMaxBoundary-2 letters plus k+10, which is always two digits for k from 0 to 59 (10 to 69).
    // Each boundary is therefore exactly kMaxBoundary long and differs from every other.
    const std::string boundary =
        std::string(CMimeReader::kMaxBoundary - 2, static_cast<char>('a' + k % 26)) +
        std::to_string(k + 10);
    deep +=
        "Content-Type: multipart/mixed; boundary=" + boundary + "\r\n\r\n--" + boundary + "\r\n";
  }
  // The nested input has 60 levels, more than the kMaxDepth levels the reader opens, so the stack
  // stays at its deepest while 1 MiB of content follows.
  const std::string inputs[] = {
      "Subject: " + std::string(1 << 20, 'x') + "\r\nContent-Type: text/plain\r\n\r\nbody",
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + std::string(1 << 20, '-'),
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + std::string(1 << 20, 'X') +
          ": y\r\n\r\nbody",
      std::string(40, 'x') + "\r\n" + std::string(1 << 20, '\n'),
      deep + std::string(1 << 20, 'z'),
      "Content-Type: text/plain\r\n\r\n" + std::string(1 << 20, '\xE9'),
  };
  // Each input gets a fresh decoder and reader, fed in 32 KiB pieces.
  for (const std::string& input : inputs) {
    CFieldDecoder decoder;
    CMimeReader reader(decoder, CMimeReader::kEverything, kTextRow, kByteRow);
    size_t most = 0;
    CMimeEvent event;
    for (size_t at = 0; at < input.size();) {
      const size_t piece = std::min<size_t>(32 * 1024, input.size() - at);
      size_t used = 0;
      // Feed may take only part of a piece, so the rest is re-offered. HeldBytes is sampled after
      // every call, and events are drained and discarded so the reader can keep consuming.
      while (used < piece) {
        used += reader.Feed(input.data() + at + used, piece - used);
        most = std::max(most, reader.HeldBytes());
        while (reader.Next(event)) {
        }
      }
      at += piece;
    }
    reader.Finish();
    // Finish may release or build up held data for the last part, so the peak is sampled once more
    // before the check.
    most = std::max(most, reader.HeldBytes());
    EXPECT_LT(most, bound) << input.substr(0, 40);
  }
}

}  // namespace
