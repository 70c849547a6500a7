// Mailbox names and string arguments as an IMAP command writes them. Pure
// functions on bytes; no sockets.
#ifndef MAILQUARRY_IMAP_MAILBOX_NAME_H
#define MAILQUARRY_IMAP_MAILBOX_NAME_H

#include <string>

namespace imap {

// A UTF-8 mailbox name in modified UTF-7 (RFC 3501 5.1.3), the form every
// IMAP4rev1 server knows: printable US-ASCII stands for itself, except "&",
// which is "&-"; every run of other characters is "&", the modified base64
// of its UTF-16 (with "," for "/" and no padding), and "-". Characters
// beyond U+FFFF are surrogate pairs there. The hierarchy separator is not
// touched: "a/b" stays "a/b". A name that is INBOX in any case names the
// inbox and is written INBOX, so that it matches what the server lists.
// False, with `encoded` empty, when `utf8` is not valid UTF-8 (a truncated
// or overlong sequence, a surrogate, a code point above U+10FFFF).
bool EncodeMailboxName(const std::string& utf8, std::string& encoded);

// How bytes stand as an argument on a command line.
struct CImapArgument {
  enum class Form {
    kAtom,     // as they are
    kQuoted,   // between quotes, with " and \ escaped
    kLiteral,  // as a literal: "{n}" (or "{n+}") CR LF, then the bytes
  };
  Form form = Form::kAtom;
  // kAtom and kQuoted: what goes on the command line; kLiteral: the bytes
  // to send after the literal's size and CR LF. The session chooses between
  // a synchronizing literal and LITERAL+.
  std::string text;
};

// `bytes` as an astring (a mailbox name, a user name, a password): an atom
// where every byte may stand in one, unless it is empty or reads as NIL; a
// quoted string where every byte is 7-bit and neither CR nor LF; otherwise
// a literal. False when no command can carry the bytes: a NUL byte.
bool WriteAstring(const std::string& bytes, CImapArgument& argument);
// The same for a string argument, which is never an atom.
bool WriteString(const std::string& bytes, CImapArgument& argument);
// A UTF-8 mailbox name as a server that enabled UTF8=ACCEPT (RFC 6855)
// takes it: as it is, in a quoted string where it holds bytes above 0x7F;
// INBOX in any case as INBOX. The caller has checked that it is UTF-8.
bool WriteUtf8Mailbox(const std::string& utf8, CImapArgument& argument);

}  // namespace imap

#endif
