// Reads a message's header block from the bytes it is fed, in pieces of any
// size, and hands out its fields in order: the name as sent and the value
// unfolded (the line breaks of folding removed, the white space after them
// kept; leading and trailing white space trimmed). It never touches a socket
// and knows nothing of POP3: the caller receives and feeds.
//
// The block ends at its first empty line, or where the input ends (Finish).
// A line break is CR LF, a lone LF or a lone CR. A line that holds no colon,
// and a continuation line with no field before it, belong to no field and
// are skipped (so is an mbox "From " line). White space before the colon
// ends the name. NUL bytes are dropped.
//
// Memory is bounded: the reader holds the raw bytes of one field at a time,
// at most kMaxField of them; the rest of a longer field is read and dropped,
// and the field is handed out cut, marked so. A line without a colon is not
// kept beyond kMaxField either.
#ifndef MAILQUARRY_MIME_HEADER_READER_H
#define MAILQUARRY_MIME_HEADER_READER_H

#include <cstddef>
#include <string>

struct CHeaderField {
  std::string name;   // as sent, without the white space before the colon
                      // (empty for a reader told which names it wants)
  std::string value;  // unfolded and trimmed, bytes as sent
  bool cut = false;   // the field was longer than CHeaderReader::kMaxField
  int kind = 0;       // what the reader's Want made of its name (0 without one)
};

class CHeaderReader {
 public:
  // The most raw bytes of one field that are kept, name and colon included.
  static constexpr size_t kMaxField = 64 * 1024;

  // Takes bytes of the header block. Returns how many were used: all of
  // them, unless a field became complete (take it with NextField, then feed
  // the rest) or the block ended (what follows is the body).
  size_t Feed(const char* data, size_t length);
  // The input ended: the field being read is complete.
  void Finish();
  // The byte after the CR fed last is not LF, as the caller knows before
  // feeding it: the CR alone ended its line (and, after an empty line, the
  // block), and that byte begins the next line.
  void EndLineAtCr();

  // Starts over for the next message's block, keeping the memory it has.
  void Reset();
  // Hands out only the fields to whose name `kindOf` gives a kind of 0 or
  // more (any case is the caller's to match), with that kind and without
  // their name, which the kind stands for; the others are read past, their
  // values never kept. Null: every field, named, of kind 0. It stays over
  // Reset.
  void Want(int (*kindOf)(const char* name, size_t length));

  // The next complete field, or null when none is ready. It is the reader's
  // own and stays as it is until the next call of Feed, Finish or Reset:
  // nothing is copied. The caller may take its value (by swapping it out):
  // the next field starts afresh.
  CHeaderField* NextField();
  // The empty line that ends the block was read, or the input ended.
  bool Done() const { return m_done; }

 private:
  enum class Line { kStart, kName, kNameSpace, kValue, kSkip, kCr };

  // A whole field line at the start of `data`, taken in one step: the
  // bytes it took, 0 when it is no such line.
  size_t WholeLine(const char* data, size_t length);
  void TakeColon();
  void EndLine(char byte);
  void StartLine(char byte);
  void Complete();

  Line m_line = Line::kStart;
  Line m_beforeCr = Line::kStart;  // the line a CR ended, until the next byte
  bool m_done = false;
  bool m_ready = false;    // m_field is complete and not handed out
  bool m_inField = false;  // bytes of a field are held
  bool m_valueStarted = false;
  size_t m_raw = 0;  // raw bytes of the field kept so far, name and colon included
  CHeaderField m_field;
  int (*m_kindOf)(const char* name, size_t length) = nullptr;
};

#endif
