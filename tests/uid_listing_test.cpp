// The listing of unique ids kept for a walk over all messages: fed in any
// pieces it keeps the same ids, by the one rule for ids, the first of a
// number given twice, in any order, and no more than its bound.
#include "pop3/uid_listing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds `body` in pieces cut at `cuts` (offsets, ascending).
void Feed(CUidListing& listing, const std::string& body, std::initializer_list<size_t> cuts) {
  size_t from = 0;
  for (size_t cut : cuts) {
    listing.Take(CText(body.substr(from, cut - from).c_str()), false);
    from = cut;
  }
  listing.Take(CText(body.substr(from).c_str()), true);
}

std::string Found(const CUidListing& listing, int32_t message) {
  CText uid("kept");
  return listing.Find(message, uid) ? std::string(uid.Data(), uid.Length()) : "-";
}

TEST(UidListing, KeepsTheSameIdsFedInAnyPieces) {
  // Out of order, a number twice, an id that breaks the rule, lines of
  // other forms, a line far too long, and a last line without its CR LF.
  const std::string body = "3 gamma\r\n1 alpha  \r\n3 again\r\n4 bad\x01id\r\n\r\nfive five\r\n" +
                           std::string("6 ") + std::string(600, 'x') + "\r\n7 " +
                           std::string(70, 'y') + "\r\n2 beta";
  for (size_t a = 0; a <= body.size(); ++a) {
    for (size_t b = a; b <= body.size(); b += 37) {
      SCOPED_TRACE("cut at " + std::to_string(a) + " and " + std::to_string(b));
      CUidListing listing;
      Feed(listing, body, {a, b});
      EXPECT_EQ(Found(listing, 1), "alpha");
      EXPECT_EQ(Found(listing, 2), "beta");
      EXPECT_EQ(Found(listing, 3), "gamma");
      EXPECT_EQ(Found(listing, 7), std::string(70, 'y'));
      for (int32_t none : {0, 4, 5, 6, 8}) {
        EXPECT_EQ(Found(listing, none), "-") << none;
        EXPECT_FALSE(listing.Has(none)) << none;
      }
    }
  }
}

TEST(UidListing, KeepsNoMoreThanItsBound) {
  CUidListing listing;
  // Room made for every message listed changes nothing of the bound.
  listing.Reserve(20000);
  const std::string id(60, 'u');
  std::string part;
  int32_t message = 0;
  // Far more ids than the bound holds, in parts of about 8000 bytes.
  while (message < 20000) {
    part += std::to_string(++message) + " " + id + "\r\n";
    if (part.size() > 8000) {
      listing.Take(CText(part.c_str()), false);
      part.clear();
    }
  }
  listing.Take(CText(part.c_str()), true);
  EXPECT_LE(listing.Bytes(), CUidListing::kMostBytes);
  EXPECT_TRUE(listing.Has(1));
  EXPECT_TRUE(listing.Has(2000));
  EXPECT_FALSE(listing.Has(20000));
}

}  // namespace
