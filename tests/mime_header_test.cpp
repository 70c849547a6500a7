// The header reader and the field decoders. Every header block is fed whole,
// byte by byte and split in two at every offset (three pieces for short
// ones), and must give the same fields each time; the decoders are tables
// of raw values and the text they must give.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mime/date.h"
#include "mime/decoded_text.h"
#include "mime/envelope.h"
#include "mime/field_decoder.h"
#include "mime/header_reader.h"
#include "platform/charset.h"
#include "platform/text.h"

bool operator==(const CHeaderField& a, const CHeaderField& b) {
  return a.name == b.name && a.value == b.value && a.cut == b.cut && a.kind == b.kind;
}

namespace {

struct Read {
  std::vector<CHeaderField> fields;
  size_t used = 0;  // bytes taken before the block ended (all: it did not)
  bool done = false;
};

std::string Show(const Read& read) {
  std::string out = "used " + std::to_string(read.used) + (read.done ? " done" : "") + ":";
  for (const CHeaderField& f : read.fields) {
    out += " [" + f.name + "|" + (f.value.size() > 60 ? f.value.substr(0, 60) + "..." : f.value) +
           (f.cut ? "|cut" : "") + "]";
  }
  return out;
}

// Feeds `input` cut at `cuts`, takes fields after every Feed, and finishes
// when the input ends without an empty line; with `wanted`, through
// CHeaderReader::Want.
Read FeedCut(const std::string& input, const std::vector<size_t>& cuts,
             int (*kindOf)(const char*, size_t) = nullptr) {
  CHeaderReader reader;
  reader.Want(kindOf);
  Read read;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  size_t from = 0;
  for (const size_t end : ends) {
    size_t at = from;
    while (at < end && !reader.Done()) {
      const size_t used = reader.Feed(input.data() + at, end - at);
      at += used;
      read.used += used;
      bool took = false;
      while (const CHeaderField* next = reader.NextField()) {
        const CHeaderField& field = *next;
        read.fields.push_back(field);
        took = true;
      }
      // No progress without a field to take would be a reader stuck.
      if (used == 0 && !took && !reader.Done()) ADD_FAILURE() << "Feed took nothing";
      if (used == 0 && !took) break;
    }
    from = end;
  }
  if (!reader.Done()) reader.Finish();
  while (const CHeaderField* field = reader.NextField()) read.fields.push_back(*field);
  read.done = reader.Done();
  return read;
}

// Stops at the first cutting that differs: one is enough to show the fault.
void ExpectEveryCut(const std::string& input, const Read& expected,
                    int (*kindOf)(const char*, size_t) = nullptr) {
  std::vector<std::vector<size_t>> cuttings = {{}};
  std::vector<size_t> bytes;
  for (size_t i = 1; i < input.size(); ++i) bytes.push_back(i);
  cuttings.push_back(bytes);
  for (size_t i = 1; i < input.size(); ++i) cuttings.push_back({i});
  if (input.size() <= 80) {
    for (size_t i = 1; i < input.size(); ++i) {
      for (size_t j = i + 1; j < input.size(); ++j) cuttings.push_back({i, j});
    }
  }
  for (const std::vector<size_t>& cuts : cuttings) {
    const Read got = FeedCut(input, cuts, kindOf);
    if (got.fields == expected.fields && got.used == expected.used) continue;
    std::string how = cuts.size() > 2 ? "byte by byte" : cuts.empty() ? "whole" : "cut at";
    if (cuts.size() <= 2) {
      for (const size_t cut : cuts) how += " " + std::to_string(cut);
    }
    ADD_FAILURE() << how << "\n  got      " << Show(got) << "\n  expected " << Show(expected);
    return;
  }
}

struct ReaderCase {
  const char* what;
  std::string input;
  std::vector<CHeaderField> fields;
  size_t used;  // where the block ends; npos: all of the input
};

TEST(HeaderReader, FieldsAreTheSameHoweverTheBytesArrive) {
  const size_t all = std::string::npos;
  const ReaderCase cases[] = {
      {"two fields, the empty line, a body",
       "From: a@b\r\nSubject: Hi\r\n\r\nbody\r\n",
       {{"From", "a@b", false}, {"Subject", "Hi", false}},
       26},
      {"folding: the line break goes, the white space stays",
       "Subject: one\r\n two\r\n\tthree \r\n  \r\nX: y\r\n\r\n",
       {{"Subject", "one two\tthree", false}, {"X", "y", false}},
       41},
      {"LF alone, and a lone CR, end lines",
       "A: 1\nB: 2\rC: 3\n\nbody",
       {{"A", "1", false}, {"B", "2", false}, {"C", "3", false}},
       16},
      {"the input ends without an empty line",
       "A: 1\r\nB:  two\r\n  words",
       {{"A", "1", false}, {"B", "two  words", false}},
       all},
      {"the input ends in a CR", "A: 1\r", {{"A", "1", false}}, all},
      {"an empty value, white space before the colon, names kept as sent",
       "X-Empty:\r\nSubject : x\r\nmessage-ID:<id@x>\r\n\r\n",
       {{"X-Empty", "", false}, {"Subject", "x", false}, {"message-ID", "<id@x>", false}},
       44},
      {"lines that are no field: an mbox From line, no colon, a first continuation line",
       "From alice@x Thu Jan  1 00:00:00 2026\r\n  stray\r\nA: 1\r\nno colon here\r\n "
       "more\r\nB: 2\r\n\r\n",
       {{"A", "1", false}, {"B", "2", false}},
       84},
      {"a name with a byte that no name holds",
       "Bad\x01Name: x\r\nA\xe9: y\r\nOk: z\r\n\r\n",
       {{"Ok", "z", false}},
       29},
      {"long names: one with DEL past its first eight bytes, one with white space before "
       "the colon",
       "X-Long-Field-Name: v\r\nX-Long-Fi\x7f: w\r\nX-Long-Field-Name : u\r\n\r\n",
       {{"X-Long-Field-Name", "v", false}, {"X-Long-Field-Name", "u", false}},
       62},
      {"NUL bytes are dropped",
       std::string("A: o\0ne\r\nB\0: 2\r\n\r\n", 18),
       {{"A", "one", false}, {"B", "2", false}},
       18},
      {"a NUL before a continuation line's white space",
       std::string("A: 1\r\n\0 more\r\n\r\n", 16),
       {{"A", "1 more", false}},
       16},
      {"a field that spans the end of a line in the middle of a CR LF pair",
       "A: x\r\n\r\n",
       {{"A", "x", false}},
       8},
      {"the empty line right away", "\r\nA: 1\r\n", {}, 2},
      {"8-bit bytes in a value are kept",
       "Subject: Gr\xc3\xbc\xc3\x9f\x65\r\n\r\n",
       {{"Subject", "Gr\xc3\xbc\xc3\x9f\x65", false}},
       20},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    Read expected;
    expected.fields = c.fields;
    expected.used = c.used == all ? c.input.size() : c.used;
    ExpectEveryCut(c.input, expected);
  }
}

// A reader told which names it wants hands out those fields alone, as it
// would have handed them out, and reads past the others (continuation lines
// too) to the same end of the block.
TEST(HeaderReader, OnlyTheWantedFieldsAreHandedOut) {
  const std::string input =
      "Received: from a\r\n by b\r\n\tfor <c@d>\r\nsubject: Hi\r\nX-Long: 1\r\n 2\r\n"
      "From: a@b\r\nNo colon\r\nDKIM-Signature: v=1;\r\n  b=xyz\r\nMessage-ID: <m@x>\r\n\r\nbody";
  Read expected;
  // Named by their kinds: subject 4, from 1, message id 5.
  expected.fields = {{"", "Hi", false, 4}, {"", "a@b", false, 1}, {"", "<m@x>", false, 5}};
  expected.used = input.size() - 4;
  ExpectEveryCut(input, expected, CEnvelope::KindOf);
}

TEST(HeaderReader, AFieldLongerThanItsBoundIsCutAndTheNextOneIsRead) {
  const std::string longValue(CHeaderReader::kMaxField + 5000, 'x');
  const std::string input = "Subject: " + longValue + "\r\n\tmore\r\nTo: a@b\r\n\r\n";
  CHeaderField cut{"Subject", std::string(CHeaderReader::kMaxField - 8, 'x'), true};
  const Read read = FeedCut(input, {1000, 70000, 70003});
  ASSERT_EQ(read.fields.size(), 2u) << Show(read);
  EXPECT_TRUE(read.fields[0] == cut) << Show(read);
  EXPECT_TRUE((read.fields[1] == CHeaderField{"To", "a@b", false}));
  EXPECT_EQ(read.used, input.size());
  // A line without a colon is not kept past the bound either.
  const std::string noColon = std::string(CHeaderReader::kMaxField * 2, 'n') + "\r\nA: 1\r\n\r\n";
  const Read skipped = FeedCut(noColon, {100});
  ASSERT_EQ(skipped.fields.size(), 1u);
  EXPECT_EQ(skipped.fields[0].name, "A");
}

std::u16string Unstructured(const std::string& raw, CFieldDecoder& decoder) {
  std::u16string out;
  decoder.Unstructured(raw, &out);
  return out;
}

struct TextCase {
  const char* raw;
  const char16_t* expected;
};

TEST(FieldDecoder, UnstructuredTextAndEncodedWords) {
  const TextCase cases[] = {
      // RFC 2047 section 8, as unstructured text.
      {"(=?ISO-8859-1?Q?a?=)", u"(a)"},
      {"(=?ISO-8859-1?Q?a?= b)", u"(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", u"(ab)"},
      {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", u"(ab)"},
      {"(=?ISO-8859-1?Q?a?=    =?ISO-8859-1?Q?b?=)", u"(ab)"},
      {"(=?ISO-8859-1?Q?a_b?=)", u"(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", u"(a b)"},
      {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?= "
       "=?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
       u"If you can read this you understand the example."},
      {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?=", u"Keld J\u00f8rn Simonsen"},
      // A UTF-8 character split across two words, Q and B.
      {"=?utf-8?q?a=E2=82?= =?UTF-8?Q?=AC_b?=", u"a\u20ac b"},
      {"=?UTF-8?B?4oI=?=\t=?utf-8?b?rA==?=", u"\u20ac"},
      {"=?utf-8?b?w5xiZXJ3ZWlzdW5n?=", u"\u00dcberweisung"},
      {"=?utf-8?b?w5xiZXJ3ZWlzdW5?=", u"\u00dcberweisun"},  // padding left out
      // The language of RFC 2231 section 5, ignored.
      {"=?utf-8*de?q?Gr=C3=BC=C3=9Fe?=", u"Gr\u00fc\u00dfe"},
      // Words in different charsets: no white space between them, no joint bytes.
      {"=?iso-8859-1?q?=E9?= =?koi8-r?q?=F0?=", u"\u00e9\u041f"},
      // Text around words keeps its white space; a word inside a run is decoded.
      {"Re: =?utf-8?q?Gr=C3=BC=C3=9Fe?= aus Bonn", u"Re: Gr\u00fc\u00dfe aus Bonn"},
      {"foo=?utf-8?q?bar?=baz", u"foobarbaz"},
      {"x =?utf-8?q?=E2=82=AC?=y", u"x \u20acy"},
      {"a \t b", u"a \t b"},
      // Q: lower-case hex, a lone "=" stands, "_" is a space.
      {"=?iso-8859-1?q?caf=e9_=3D_=?=", u"caf\u00e9 = ="},
      {"=?utf-8?q?"
       "?=x",
       u"x"},  // an empty word
      // Malformed words stay as they stand.
      {"=?utf-8?x?abc?=", u"=?utf-8?x?abc?="},
      {"=?utf-8?b?ab!c?=", u"=?utf-8?b?ab!c?="},
      {"=?utf-8?b?abcde?=", u"=?utf-8?b?abcde?="},
      {"=?utf-8?q?a b?=", u"=?utf-8?q?a b?="},
      {"=?utf-8?q?abc", u"=?utf-8?q?abc"},
      {"=??q?a?=", u"=??q?a?="},
      {"=?*de?q?a?=", u"=?*de?q?a?="},
      // Invalid bytes inside a word: one U+FFFD per bad sequence.
      {"=?utf-8?q?a=FFb=E2=82?=", u"a\ufffdb\ufffd"},
      // Raw 8-bit bytes: UTF-8 when the field is UTF-8, else windows-1252.
      {"Gr\xc3\xbc\xc3\x9f\x65", u"Gr\u00fc\u00dfe"},
      {"caf\xe9 \x80 \x81", u"caf\u00e9 \u20ac \ufffd"},
      {"caf\xe9 =?utf-8?q?=E2=82=AC?=", u"caf\u00e9 \u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
  };
  for (const TextCase& c : cases) {
    CFieldDecoder decoder;
    EXPECT_EQ(Unstructured(c.raw, decoder), c.expected) << c.raw;
    EXPECT_TRUE(decoder.UnknownCharsets().empty()) << c.raw;
  }
}

TEST(FieldDecoder, AnUnknownCharsetIsReadAsWindows1252AndCountedOncePerValue) {
  CFieldDecoder decoder;
  EXPECT_EQ(Unstructured("=?x-mac-roman?q?caf=E9?= =?X-MAC-ROMAN?q?=80?=", decoder),
            u"caf\u00e9\u20ac");
  EXPECT_EQ(Unstructured("=?x-mac-roman*fr?q?=E9?= =?bogus?q?a?=", decoder), u"\u00e9a");
  std::u16string display;
  decoder.Addresses("=?bogus?q?B=F6b?= <b@x>", &display, nullptr);
  EXPECT_EQ(display, u"B\u00f6b <b@x>");
  ASSERT_EQ(decoder.UnknownCharsets().size(), 2u);
  EXPECT_EQ(decoder.UnknownCharsets()[0].name, "x-mac-roman");
  EXPECT_EQ(decoder.UnknownCharsets()[0].values, 2u);
  EXPECT_EQ(decoder.UnknownCharsets()[1].name, "bogus");
  EXPECT_EQ(decoder.UnknownCharsets()[1].values, 2u);
}

struct AddressCase {
  const char* raw;
  const char16_t* display;
  const char* first;  // UTF-8
};

TEST(FieldDecoder, AddressListsInDisplayForm) {
  const AddressCase cases[] = {
      {"=?iso-8859-1?Q?J=F6rg?= M\xc3\xbcller <jm@example.de>, sales@example.com",
       u"J\u00f6rg M\u00fcller <jm@example.de>, sales@example.com", "jm@example.de"},
      // RFC 2047 section 8.
      {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", u"Keith Moore <moore@cs.utk.edu>",
       "moore@cs.utk.edu"},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>",
       u"Andr\u00e9 Pirard <PIRARD@vm1.ulg.ac.be>", "PIRARD@vm1.ulg.ac.be"},
      {"Nathaniel Borenstein <nsb@thumper.bellcore.com> (=?iso-8859-8?b?7eXs+SDv4SDp7Oj08A==?=)",
       u"Nathaniel Borenstein <nsb@thumper.bellcore.com>", "nsb@thumper.bellcore.com"},
      // Encoded words inside a quoted display name, split UTF-8 in a phrase.
      {"\"=?iso-8859-1?Q?J=F6rg?=\" <jm@example.de>", u"J\u00f6rg <jm@example.de>",
       "jm@example.de"},
      {"=?utf-8?q?a=E2=82?= =?utf-8?q?=AC_b?= <x@y>", u"a\u20ac b <x@y>", "x@y"},
      // Quoting: a name with any of ()<>@,:;.\"[] is quoted, " and \ escaped.
      {"\"M\xc3\xbcller, J\xc3\xb6rg\" <jm@example.de>",
       u"\"M\u00fcller, J\u00f6rg\" <jm@example.de>", "jm@example.de"},
      {"Joe   Q.  Public <john.q.public@example.com>",
       u"\"Joe Q. Public\" <john.q.public@example.com>", "john.q.public@example.com"},
      {"\"Joe \\\"Q\\\" Public\" <j@x.y>", u"\"Joe \\\"Q\\\" Public\" <j@x.y>", "j@x.y"},
      {"=?utf-8?q?a,b?= <j@x>", u"\"a,b\" <j@x>", "j@x"},
      // Comments go; one stands in for a missing display name.
      {"Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>", u"Pete <pete@silly.test>",
       "pete@silly.test"},
      {"jm@example.de (J\xc3\xb6rg =?utf-8?q?M=C3=BCller?=)",
       u"J\u00f6rg M\u00fcller <jm@example.de>", "jm@example.de"},
      // Groups.
      {"A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;",
       u"A Group: Ed Jones <c@a.test>, joe@where.test, John <jdoe@one.test>;", "c@a.test"},
      {"undisclosed-recipients:;", u"undisclosed-recipients:;", ""},
      {"Group: a@b.c, \"x y\" <d@e.f>;, g@h.i", u"Group: a@b.c, x y <d@e.f>;, g@h.i", "a@b.c"},
      {"g: a@b; h: c@d;", u"g: a@b;, h: c@d;", "a@b"},
      {"Open Group: a@b", u"Open Group: a@b;", "a@b"},
      // Obsolete forms: a route, no angle brackets, a bare local part,
      // white space around dots, empty members, a trailing comma.
      {"<@a.test,@b.test:x@y.test>", u"x@y.test", "x@y.test"},
      {"John Doe john@x.y", u"John Doe <john@x.y>", "john@x.y"},
      {"bare", u"bare", "bare"},
      {"john . doe @ x . y", u"john.doe@x.y", "john.doe@x.y"},
      {"x@y.z,, ,w@v.u,", u"x@y.z, w@v.u", "x@y.z"},
      {"a@b; c@d", u"a@b, c@d", "a@b"},
      // Quoted local parts keep their quotes only where needed.
      {"\"john\"@x.y", u"john@x.y", "john@x.y"},
      {"\"john doe\"@x.y", u"\"john doe\"@x.y", "\"john doe\"@x.y"},
      {"a@[1.2.3.4]", u"a@[1.2.3.4]", "a@[1.2.3.4]"},
      // The null address, an unclosed angle bracket, an empty field.
      {"Name <>", u"Name <>", ""},
      {"<>", u"<>", ""},
      {"Name <j@x", u"Name <j@x>", "j@x"},
      {"", u"", ""},
      {"  (only a comment) ", u"", ""},
      // Non-ASCII addresses (RFC 6532): UTF-8 in the address column, and a
      // windows-1252 one converted to it.
      {"J\xc3\xb6rg <j\xc3\xb6rg@b\xc3\xbc\x63her.de>", u"J\u00f6rg <j\u00f6rg@b\u00fccher.de>",
       "j\xc3\xb6rg@b\xc3\xbc\x63her.de"},
      {"j\xf6rg@x.de", u"j\u00f6rg@x.de", "j\xc3\xb6rg@x.de"},
  };
  for (const AddressCase& c : cases) {
    CFieldDecoder decoder;
    std::u16string display;
    std::string first = "untouched";
    decoder.Addresses(c.raw, &display, &first);
    EXPECT_EQ(display, c.display) << c.raw;
    EXPECT_EQ(first, c.first) << c.raw;
  }
}

// A charset the platform cannot convert (a made-up entry here: charset-check
// holds that every one of the table converts) says so, for the decoder to
// read it as windows-1252 and name it in its tally.
TEST(FieldDecoder, ACharsetWithoutAConversionIsLacking) {
  const platform::CharsetEntry missing = {"x-missing", "", platform::CharsetForm::kSingleByte,
                                          "X-NO-SUCH-CHARSET", 65123, false, nullptr};
  EXPECT_TRUE(platform::CCharsetDecoder(missing).Lacking());
  EXPECT_FALSE(platform::CCharsetDecoder(platform::Windows1252()).Lacking());
}

// Lists of the plain form are read in one pass, the others token by token:
// both must give the same, on every list of a small alphabet that holds the
// bytes the plain reading looks at (and a few it must leave to the other).
TEST(FieldDecoder, PlainAddressListsReadAsTheTokenReaderReadsThem) {
  const std::string alphabet = "ab <>@,.=\t\"(";
  std::vector<std::string> lists = {""};
  for (size_t length = 1; length <= 5; ++length) {
    const size_t before = lists.size();
    for (size_t i = 0; i < before; ++i) {
      if (lists[i].size() != length - 1) continue;
      for (const char c : alphabet) lists.push_back(lists[i] + c);
    }
  }
  // Longer ones that look like mail, and their variations.
  for (const std::string base : {"Bench Sender <sender@example.com>", "a@b, c <d@e.f>",
                                 "Joe Q. Public <jq@x.y>, <>", "x@y.z,, ,w@v.u,"}) {
    for (size_t at = 0; at <= base.size(); ++at) {
      for (const char c : alphabet) lists.push_back(base.substr(0, at) + c + base.substr(at));
    }
  }
  size_t plain = 0;
  for (const std::string& list : lists) {
    CFieldDecoder decoder;
    std::u16string display, expected;
    std::string first, expectedFirst;
    decoder.Addresses(list, &display, &first);
    ReadAddressList(decoder, list, &expected, &expectedFirst);
    EXPECT_EQ(display, expected) << "[" << list << "]";
    EXPECT_EQ(first, expectedFirst) << "[" << list << "]";
    std::u16string unused;
    std::string unusedFirst;
    if (PlainAddressList(list, &unused, &unusedFirst)) ++plain;
  }
  // Many of them take the one-pass reading, or the test shows nothing.
  EXPECT_GT(plain, lists.size() / 10);
}

struct DateCase {
  const char* raw;
  const char* iso;
};

TEST(Date, TheFormsOfRfc5322AndTheObsoleteOnes) {
  const DateCase cases[] = {
      {"Sat, 12 Dec 2026 22:58:37 +0100", "2026-12-12T22:58:37+01:00"},
      {"Fri, 21 Nov 1997 09:55:06 -0600", "1997-11-21T09:55:06-06:00"},
      {"Tue, 1 Jul 2003 10:52:37 +0200", "2003-07-01T10:52:37+02:00"},
      {"21 Nov 97 09:55 CST", "1997-11-21T09:55:00-06:00"},
      {"Thu,\r\n      13\r\n        Feb\r\n          1969\r\n      23:32\r\n   -0330 "
       "(Newfoundland Time)",
       "1969-02-13T23:32:00-03:30"},
      {"Fri, 21 Nov 1997 09:55:06 -0000", "1997-11-21T09:55:06+00:00"},
      {"1 Jan 00 00:00:00 GMT", "2000-01-01T00:00:00+00:00"},
      {"1 Jan 49 00:00:00 UT", "2049-01-01T00:00:00+00:00"},
      {"1 Jan 50 00:00:00 EST", "1950-01-01T00:00:00-05:00"},
      {"1 Jan 103 00:00:00 EDT", "2003-01-01T00:00:00-04:00"},
      {"1 Jan 2003 12:00 MST", "2003-01-01T12:00:00-07:00"},
      {"1 Jan 2003 12:00 MDT", "2003-01-01T12:00:00-06:00"},
      {"1 Jan 2003 12:00 PST", "2003-01-01T12:00:00-08:00"},
      {"1 Jan 2003 12:00 pdt", "2003-01-01T12:00:00-07:00"},
      {"1 Jan 2003 12:00 CDT", "2003-01-01T12:00:00-05:00"},
      {"1 Jan 2003 12:00 Z", "2003-01-01T12:00:00+00:00"},
      {"1 Jan 2003 12:00 A", "2003-01-01T12:00:00+00:00"},
      {"1 Jan 2003 12:00 CEST", "2003-01-01T12:00:00+00:00"},
      {"1 Jan 2003 12:00", "2003-01-01T12:00:00+00:00"},
      {"  mon ,  2  FEB  2004   1 : 2 : 3   +0000  ", "2004-02-02T01:02:03+00:00"},
      {"Sunday, 29 February 2004 23:59:59 +1400", "2004-02-29T23:59:59+14:00"},
      {"(comment) Wed, (more) 31 Dec 2025 (x) 23:59:60 (y) +0000", "2025-12-31T23:59:59+00:00"},
      // An offset datetimeoffset cannot hold: the same moment in UTC.
      {"Wed, 31 Dec 2025 23:00:00 -1500", "2026-01-01T14:00:00+00:00"},
      // The common form, which is read by position, at its edges.
      {"Mon, 1 Jan 2024 00:00:00 +0000", "2024-01-01T00:00:00+00:00"},
      {"mon, 01 jan 2024 23:59:60 +1500", "2024-01-01T08:59:59+00:00"},
      {"29 Feb 2024 12:00:00 -0000", "2024-02-29T12:00:00+00:00"},
      {"Wed, 29 Feb 2023 12:00:00 +0000", ""},
      {"Thu, 1 Jan 1970 00:00:00 +0060", ""},
      {"Mon, 1 Jan 0000 00:00:00 +0000", ""},
      {"Mon,  1 Jan 2024 00:00:00 +0000", "2024-01-01T00:00:00+00:00"},
      // Not a date.
      {"", ""},
      {"yesterday", ""},
      {"Fri, 31 Feb 1997 09:55:06 -0600", ""},
      {"29 Feb 1900 00:00 +0000", ""},
      {"Fri, 21 Nov 1997 24:00:00 +0000", ""},
      {"Fri, 21 Nov 1997 09:60:00 +0000", ""},
      {"Fri, 21 Nov 1997 09:55:61 +0000", ""},
      {"Fri, 21 Nov 1997 09:55:06 +0160", ""},
      {"Fri, 21 Nov 1997", ""},
      {"Fri, 21 Nov 19997 09:55:06 +0000", ""},
      {"Fri, 21 Foo 1997 09:55:06 +0000", ""},
      {"Fry, 21 Nov 1997 09:55:06 +0000", ""},
      {"1997-11-21T09:55:06Z", ""},
      {"Fri, 21 Nov 1997 09:55:06 +0000 trailing words", "1997-11-21T09:55:06+00:00"},
  };
  std::string iso = "untouched";
  for (const DateCase& c : cases) {
    IsoDate(c.raw, &iso);
    EXPECT_EQ(iso, c.iso) << c.raw;
  }
}

// Decoded text leaves in UTF-8 (the people's output, the code page of a
// native build): ASCII runs go several units a step, so a character of
// each length stands at every place in text of every length around the
// steps.
TEST(Utf8From16, EveryCharacterAtEveryPlace) {
  const struct {
    std::u16string units;
    std::string utf8;
  } others[] = {{u"\u00e9", "\xc3\xa9"},
                {u"\u4e2d", "\xe4\xb8\xad"},
                {u"\U0001F600", "\xf0\x9f\x98\x80"},
                {std::u16string(1, char16_t(0xD800)), "\xef\xbf\xbd"}};
  for (const auto& other : others) {
    for (size_t length = 0; length <= 19; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        std::u16string units;
        std::string expected;
        for (size_t i = 0; i < length; ++i) {
          if (i == at) {
            units += other.units;
            expected += other.utf8;
          }
          units += static_cast<char16_t>('a' + i);
          expected += static_cast<char>('a' + i);
        }
        if (at == length) {
          units += other.units;
          expected += other.utf8;
        }
        std::string out = "kept ";
        platform::AppendUtf8From16(units.data(), units.size(), &out);
        EXPECT_EQ(out, "kept " + expected) << "length " << length << ", at " << at;
      }
    }
  }
}

// The names an envelope row shows, in any case; names of the same lengths
// that differ in one byte are none of them.
TEST(Envelope, KnowsItsFieldNamesInAnyCase) {
  const struct {
    const char* name;
    int kind;
  } cases[] = {{"Date", 0},       {"DATE", 0},       {"from", 1},        {"To", 2},
               {"cC", 3},         {"SubJect", 4},    {"Message-ID", 5},  {"message-id", 5},
               {"Dato", -1},      {"Fr0m", -1},      {"T@", -1},         {"Bc", -1},
               {"Subjecz", -1},   {"Zubject", -1},   {"Message_ID", -1}, {"Message-IE", -1},
               {"Nessage-ID", -1}, {"X-Subject", -1}, {"", -1},          {"Sender", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(CEnvelope::KindOf(c.name, std::strlen(c.name)), c.kind) << c.name;
  }
}

TEST(Envelope, TheFirstFieldOfEachNameCountsAndAnAbsentOneIsEmpty) {
  const std::string block =
      "Received: from x\r\nSUBJECT: =?utf-8?q?first?=\r\nfrom: A <a@x>\r\nSubject: second\r\n"
      "To: b@x,\r\n c@x\r\nMessage-Id:  <id@x>  \r\nDate: 1 Jan 2003 12:00 +0000\r\n"
      "From: B <b@x>\r\n\r\n";
  CHeaderReader reader;
  reader.Want(CEnvelope::KindOf);
  CEnvelope envelope;
  CFieldDecoder decoder;
  CEnvelopeRow row;
  size_t at = 0;
  while (!reader.Done() && at < block.size()) {
    at += reader.Feed(block.data() + at, block.size() - at);
    while (CHeaderField* field = reader.NextField()) envelope.Offer(*field, decoder, &row);
  }
  envelope.Finish(&row);
  EXPECT_EQ(row.subject, u"first");
  EXPECT_EQ(row.sender, u"A <a@x>");
  EXPECT_EQ(row.senderAddress, "a@x");
  EXPECT_EQ(row.recipients, u"b@x, c@x");
  EXPECT_EQ(row.cc, u"");
  EXPECT_EQ(row.sent, "2003-01-01T12:00:00+00:00");
  EXPECT_EQ(row.messageId, "<id@x>");
  // The next message starts from nothing.
  envelope.Finish(&row);
  EXPECT_EQ(row.subject, u"");
  EXPECT_EQ(row.sender, u"");
  EXPECT_EQ(row.sent, "");
}

TEST(Envelope, HeaderRowsShowAddressFieldsInDisplayFormAndTheRestAsText) {
  CFieldDecoder decoder;
  std::u16string value;
  DecodeFieldValue(decoder, {"Reply-To", "\"x\" <a@b> (c)", false}, &value);
  EXPECT_EQ(value, u"x <a@b>");
  DecodeFieldValue(decoder, {"resent-cc", "=?utf-8?q?=C3=A9?= <a@b>", false}, &value);
  EXPECT_EQ(value, u"\u00e9 <a@b>");
  DecodeFieldValue(decoder, {"X-Mailer", "\"x\" <a@b> =?utf-8?q?=C3=A9?=", false}, &value);
  EXPECT_EQ(value, u"\"x\" <a@b> \u00e9");
}

}  // namespace
