// Mailbox names in modified UTF-7, and strings as command arguments. The
// encoded names were checked against Python's utf-7 codec, run by run, with
// "+" written "&" and "/" written ",", and against RFC 3501's own examples.
#include "imap/mailbox_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Form = imap::CImapArgument::Form;

TEST(ImapMailboxName, EncodesInModifiedUtf7) {
  const struct {
    std::string name;
    std::string encoded;
  } cases[] = {
      {"Sent", "Sent"},
      {"a/b", "a/b"},
      {"&", "&-"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"Entw\xC3\xBCrfe", "Entw&APw-rfe"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&ZeVnLIqe-"},
      // RFC 3501's examples: a name mixing English, Chinese and Japanese;
      // a shift back to ASCII before "!"; one run, not two, for adjacent
      // characters.
      {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"\xE2\x98\xBA!", "&Jjo-!"},
      {"\xE5\x8F\xB0\xE5\x8C\x97\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&U,BTF2XlZyyKng-"},
      // Beyond U+FFFF: a surrogate pair in one run with its neighbours.
      {"\xF0\x9F\x98\x80", "&2D3eAA-"},
      {"a\xF0\x9F\x98\x80\xE2\x82\xAC!", "a&2D3eACCs-!"},
      // Three bytes of UTF-16 left over: "," stands for "/".
      {"\xE2\x82\xAC\xC3\xBC", "&IKwA,A-"},
      {"\xC3\x84&\xC3\x96", "&AMQ-&-&ANY-"},
      {"\xD0\x92\xD1\x85\xD0\xBE\xD0\xB4\xD1\x8F\xD1\x89\xD0\xB8\xD0\xB5",
       "&BBIERQQ+BDQETwRJBDgENQ-"},
      // Control characters are not printable: they are encoded too.
      {"a\tb\x7F", "a&AAk-b&AH8-"},
      // INBOX in any case is the inbox; below it, case is the server's.
      {"inbox", "INBOX"},
      {"InBoX", "INBOX"},
      {"Inbox/Sub", "Inbox/Sub"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string encoded = "old";
    EXPECT_TRUE(imap::EncodeMailboxName(c.name, encoded)) << c.name;
    EXPECT_EQ(encoded, c.encoded) << c.name;
  }
}

TEST(ImapMailboxName, RefusesInvalidUtf8) {
  const std::string cases[] = {
      "\xC3",                  // truncated at the end
      "a\xE2\x82z",            // truncated before an ASCII byte
      "\x80",                  // a continuation byte alone
      "\xC0\xAF",              // overlong "/"
      "\xE0\x80\xAF",          // overlong in three bytes
      "\xF0\x82\x82\xAC",      // overlong in four bytes
      "\xED\xA0\x80",          // a surrogate
      "\xF4\x90\x80\x80",      // above U+10FFFF
      "\xF8\x88\x80\x80\x80",  // five bytes
      "ok\xFF",
  };
  for (const std::string& name : cases) {
    std::string encoded = "old";
    EXPECT_FALSE(imap::EncodeMailboxName(name, encoded)) << name;
    EXPECT_EQ(encoded, "");
  }
}

TEST(ImapMailboxName, WritesArguments) {
  const struct {
    std::string bytes;
    bool astring;
    Form form;
    std::string text;
  } cases[] = {
      {"INBOX", true, Form::kAtom, "INBOX"},
      {"[Gmail]/Sent", true, Form::kAtom, "[Gmail]/Sent"},
      {"Entw&APw-rfe", true, Form::kAtom, "Entw&APw-rfe"},
      {"Sent Items", true, Form::kQuoted, "\"Sent Items\""},
      {"a\"b\\c", true, Form::kQuoted, "\"a\\\"b\\\\c\""},
      {"", true, Form::kQuoted, "\"\""},
      {"nil", true, Form::kQuoted, "\"nil\""},
      {"NILS", true, Form::kAtom, "NILS"},
      {"a%b", true, Form::kQuoted, "\"a%b\""},
      {"a*b", true, Form::kQuoted, "\"a*b\""},
      {"(x)", true, Form::kQuoted, "\"(x)\""},
      {"{5}", true, Form::kQuoted, "\"{5}\""},
      {"tab\there", true, Form::kQuoted, "\"tab\there\""},
      {"two\r\nlines", true, Form::kLiteral, "two\r\nlines"},
      {"p\xC3\xA4sswort", true, Form::kLiteral, "p\xC3\xA4sswort"},
      {"abc", false, Form::kQuoted, "\"abc\""},
      {"", false, Form::kQuoted, "\"\""},
  };
  for (const auto& c : cases) {
    imap::CImapArgument argument;
    argument.text = "old";
    EXPECT_TRUE(c.astring ? imap::WriteAstring(c.bytes, argument)
                          : imap::WriteString(c.bytes, argument))
        << c.bytes;
    EXPECT_EQ(argument.form, c.form) << c.bytes;
    EXPECT_EQ(argument.text, c.text) << c.bytes;
  }
  imap::CImapArgument argument;
  EXPECT_FALSE(imap::WriteAstring(std::string("a\0b", 3), argument)) << "NUL";
}

}  // namespace
