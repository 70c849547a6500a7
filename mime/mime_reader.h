// Reads the MIME structure of a message from its bytes, fed in pieces of any
// size as they arrive (the message as RETR sends its lines, the line break
// of the last one included), without holding it: it
// hands out each leaf part as it begins (its section, content type, file
// name, and whether it is a text body or an attachment), then its content,
// decoded while it arrives, in rows: UTF-16 text for a text body, bytes for
// an attachment.
//
// Structure (a line ends with CR LF, an LF alone or a CR alone, in header
// blocks and bodies alike):
// - a multipart's parts lie between lines of its boundary ("--" boundary,
//   then "--" on the closing one, then only white space); the line break
//   before such a line belongs to it. A line of any enclosing multipart's
//   boundary ends the parts inside it, so a missing closing boundary ends
//   at a parent's boundary or at the message's end. Preambles and
//   epilogues are dropped. The line break at the end of a message that is
//   not multipart is the content's own; in a multipart it is in the
//   epilogue, or, where the closing boundary line never comes, the start of
//   that line, dropped.
// - sections are numbered as IMAP numbers them: a message that is not
//   multipart has the one section 1; the parts of a multipart are 1, 2, ...
//   and those of a multipart inside part 2 are 2.1, 2.2, ...
// - multiparts nest at most kMaxDepth deep; a deeper one is one opaque part
//   (an attachment of its multipart type, its content as it stands), and
//   so is one whose parts' sections could grow longer than kMaxSection
//   (numbers of many digits at every level): a section cut short could
//   name two parts. An attached message (message/rfc822, any message/*) is
//   one attachment, not read into.
// - a part without Content-Type is text/plain (message/rfc822 in a
//   multipart/digest); a Content-Type that is not type/subtype is
//   text/plain; a multipart without a usable boundary is read as
//   text/plain.
// - a header block ends at its empty line, at a line that is not a header
//   field (which then begins the content, as readers do with parts that
//   omit the empty line), or at a boundary line. Only its first
//   kMaxHeaderBlock bytes are read; the rest is skipped.
//
// Which part is what: a leaf is a text body when its type is text/plain or
// text/html, its Content-Disposition is not "attachment" and it has no file
// name (so every text alternative of a multipart/alternative is one);
// every other leaf is an attachment. The file name is Content-Disposition's
// filename, else Content-Type's name (RFC 2231 and RFC 2047 forms decoded).
//
// Content: the transfer encoding (7bit, 8bit, binary, quoted-printable,
// base64) is undone on the fly; a text body is then decoded to UTF-16 (see
// body_text.h), line breaks as in the message.
//
// Rows: a text body in rows of `textRowUnits` UTF-16 units but the last
// (one fewer where a surrogate pair would straddle the limit), an
// attachment in rows of `byteRowBytes` bytes but the last; an empty part is
// one empty last row. The rows of a leaf follow its leaf event, and come
// out as the content arrives: a message cut short gives no last row for the
// part being read (unless Finish says the message ended).
//
// Memory is bounded whatever the message: the reader holds the field being
// read and three kept fields of one header block, the boundary stack, a
// line that may be a boundary line, a row and a little more, and a few
// bytes of decoder state.
#ifndef MAILQUARRY_MIME_MIME_READER_H
#define MAILQUARRY_MIME_MIME_READER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "mime/body_text.h"
#include "mime/field_decoder.h"
#include "mime/header_reader.h"
#include "mime/transfer_decoding.h"

struct CMimeLeaf {
  std::string section;      // "1", "2.1.3"
  std::string contentType;  // type/subtype in lower case
  std::u16string fileName;  // decoded; empty when none
  bool text = false;        // a text body; otherwise an attachment
};

struct CMimeRow {
  unsigned number = 0;  // 1, 2, ... within the leaf
  bool last = false;
  std::u16string text;  // a text body's
  std::string bytes;    // an attachment's
};

struct CMimeEvent {
  enum class Kind { kLeaf, kRow };
  Kind kind = Kind::kLeaf;
  CMimeLeaf leaf;  // kLeaf
  CMimeRow row;    // kRow: of the leaf last handed out
};

class CMimeReader {
 public:
  // Which leaves are handed out; the others are only walked over.
  enum Want : unsigned { kTextBodies = 1, kAttachments = 2, kEverything = 3 };

  static constexpr size_t kMaxDepth = 50;
  static constexpr size_t kMaxHeaderBlock = 64 * 1024;
  // The longest boundary used; a multipart whose boundary is longer has
  // none (RFC 2046 allows 70 characters).
  static constexpr size_t kMaxBoundary = 256;
  // The longest section handed out.
  static constexpr size_t kMaxSection = 255;

  // `decoder` decodes file names and keeps the tally of unknown charsets
  // (of file names and text bodies); it must outlive the reader.
  CMimeReader(CFieldDecoder& decoder, unsigned want, size_t textRowUnits, size_t byteRowBytes);
  ~CMimeReader();
  CMimeReader(const CMimeReader&) = delete;
  CMimeReader& operator=(const CMimeReader&) = delete;

  // Takes bytes of the message. Returns how many were used: all of them,
  // unless events became ready (take them with Next, then feed the rest).
  size_t Feed(const char* data, size_t length);
  // The message ended: the part being read is complete. Take the events.
  void Finish();
  // Moves the next event into `event`; false when none is ready.
  bool Next(CMimeEvent& event);

  // The bytes the reader holds now, for the tests that bound it.
  size_t HeldBytes() const;

 private:
  enum class Phase { kHeaders, kBody, kEnded };
  enum class Sink { kDrop, kText, kBytes };
  // What a line held at the start of a header line is found to be, and
  // what its first bytes say so far.
  enum class HeaderLine { kUndecided, kBoundary, kField, kNotField };
  enum class NameState { kName, kField, kNotField };

  struct Level {
    std::string boundary;
    std::string prefix;  // the sections of its parts begin with it: "", "2."
    unsigned parts = 0;
    bool digest = false;
  };

  // `held` bytes are the reader's own (a line it held), not input: they
  // are always taken whole, whatever becomes ready meanwhile.
  size_t Process(const char* data, size_t length, bool held);
  size_t ProcessHeaders(const char* data, size_t length);
  size_t ProcessBody(const char* data, size_t length, bool held);
  size_t FeedHeaderReader(const char* data, size_t length);
  bool TakeFields();
  // A held header line that is complete (or the last): what it is.
  void JudgeHeaderLine();
  void ResolveHeaderLine();
  void EndHeaders();
  void StartLeaf(const std::string& mediaType, const std::string& section);

  // Lines that may be boundary lines.
  void StartHeldLine();
  void HoldByte(char byte);
  // Holds bytes of a body line from data[*at] until the line ends or can
  // be no boundary line; true when it ended. A CR ends it, with the LF
  // after it when one comes: the byte after a CR is looked at first.
  bool HoldLine(const char* data, size_t length, size_t* at);
  int MatchBoundary(bool* close) const;
  // The held body line, `ended` by its line break or the message's end.
  void ResolveBodyLine(bool ended);
  void OnBoundary(int level, bool close);

  // Content to the current leaf.
  size_t Emit(const char* data, size_t length, bool held);
  // A line break just read, held until it is known whether a boundary line
  // follows it (which takes it) or content (whose it is).
  void HoldLineBreak(const char* bytes, size_t length);
  void EmitLineBreak();
  void EmitDecoded(const char* data, size_t length);
  void EndLeaf();
  void CutRows(bool ended);

  CFieldDecoder& m_decoder;
  unsigned m_want;
  size_t m_textRow;
  size_t m_byteRow;

  Phase m_phase = Phase::kHeaders;
  std::vector<Level> m_levels;
  std::string m_section;        // of the entity whose header block is read
  bool m_parentDigest = false;  // its multipart is a multipart/digest

  // The header block.
  CHeaderReader m_headers;
  size_t m_headerBytes = 0;
  std::string m_contentType;
  std::string m_disposition;
  std::string m_encoding;
  bool m_seenType = false;
  bool m_seenDisposition = false;
  bool m_seenEncoding = false;

  // Lines end with CR LF, an LF alone or a CR alone, in a header block and
  // in a body alike. Whether the next byte begins one, the line break
  // before it that a boundary line would take, a CR at the end of a piece
  // (whose next byte tells CR LF from a CR alone), the same for a line fed
  // to the header reader, and the start of a line held until it is known
  // not to be a boundary line (or, in a header block, a header field).
  bool m_lineStart = true;
  char m_lineBreak[2];
  size_t m_lineBreakLength = 0;
  bool m_heldCr = false;
  bool m_headerCr = false;
  bool m_holding = false;
  std::string m_held;
  uint64_t m_viable = 0;  // levels whose boundary the held line may still be
  HeaderLine m_headerLine = HeaderLine::kUndecided;
  NameState m_nameState = NameState::kName;
  int m_boundaryLevel = 0;  // kBoundary: which, and whether it closes
  bool m_boundaryClose = false;

  // The leaf being read.
  Sink m_sink = Sink::kDrop;
  CTransferDecoder m_transfer;
  CBodyText m_body;
  unsigned m_rowNumber = 0;
  std::vector<char> m_bytes;  // attachment content not yet in a row
  size_t m_bytesLength = 0;
  std::u16string m_text;        // text not yet in a row
  std::vector<char> m_scratch;  // a text's bytes between the two decoders

  std::deque<CMimeEvent> m_events;
};

#endif
