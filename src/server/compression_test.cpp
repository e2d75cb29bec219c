// Choosing a content coding from Accept-Encoding, the types worth compressing, and the codings'
// round trips.
#include "server/compression.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/decoding.hpp"

namespace {

using orvane::server::chooseCoding;
using orvane::server::Coding;

// The rows with q=0 separate a refused coding from one that is not named, which "*" may still
// cover. In "br;q=0.5.5" the weight has five characters and passes the length check, then fails at
// its second point, so gzip wins with only 0.1. "br;level=3" drops br altogether, because a
// parameter other than q voids its element.
TEST(Compression, ChoosesTheCodingTheClientWeighsHighest) {
  const struct {
    const char* acceptEncoding;
    Coding coding;
  } cases[] = {
      {"", Coding::Identity},
      {"gzip", Coding::Gzip},
      {"br", Coding::Brotli},
      {"gzip, deflate, br", Coding::Brotli},
      {"gzip, deflate, br, zstd", Coding::Brotli},
      {"GZIP", Coding::Gzip},
      {"x-gzip", Coding::Gzip},
      {"deflate", Coding::Identity},
      {"identity", Coding::Identity},
      {"br;q=0.5, gzip;q=0.8", Coding::Gzip},
      {"br;q=0.8, gzip;q=0.8", Coding::Brotli},
      {"br ; q=1.0 ,gzip;q=0.999", Coding::Brotli},
      {"br;q=0, gzip", Coding::Gzip},
      {"br;q=0, gzip;q=0", Coding::Identity},
      {"*", Coding::Brotli},
      {"*;q=0.1, br;q=0", Coding::Gzip},
      {"*;q=0", Coding::Identity},
      {"gzip;q=0.5, identity;q=0", Coding::Gzip},
      {"identity;q=0", Coding::Identity},
      {"br;q=2, gzip", Coding::Gzip},       // a weight above 1 is malformed: that element counts for nothing
      {"br;q=0.5.5, gzip;q=0.1", Coding::Gzip},
      {"br;level=3", Coding::Identity},
      {",,gzip,,", Coding::Gzip},
      {"gzip;q=0.", Coding::Identity},
      {"\tbr\t;\tq=0.5\t,\tgzip ; q=0.4 ", Coding::Brotli},  // blanks and tabs around elements and weights
      {"gzip\xC2\xA0, br\x0B", Coding::Identity},             // other white space is part of the word
      {"\xC2\xA0gzip;q=0.5, br;\x0Bq=0.9", Coding::Identity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptEncoding);
    EXPECT_EQ(chooseCoding(c.acceptEncoding), c.coding);
  }
}

TEST(Compression, TextTypesAreCompressible) {
  // The charset parameters must be cut off before the comparison, and "Application/JSON" needs it
  // to ignore case.
  for (const char* type : {"text/html; charset=utf-8", "text/css; charset=utf-8", "text/javascript; charset=utf-8",
                           "application/javascript", "application/json", "image/svg+xml", "text/plain; charset=utf-8",
                           "text/xml; charset=utf-8", "application/xml", "Application/JSON"}) {
    EXPECT_TRUE(orvane::server::isCompressibleType(type)) << type;
  }
  // "text/htmlx" would pass if the types were compared as prefixes; the empty type must match
  // nothing.
  for (const char* type : {"image/png", "font/woff2", "application/octet-stream", "application/pdf", "",
                           "text/htmlx", "multipart/byteranges; boundary=x"}) {
    EXPECT_FALSE(orvane::server::isCompressibleType(type)) << type;
  }
}

TEST(Compression, RoundTrips) {
  std::string text;
  // Gives 44890 bytes of repetitive text, well below the 256 KiB where Best lowers its quality, so
  // this test runs the top settings and not the reduced ones.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of some text\n";
  // The two efforts take different encoder settings: 4 and the maximum for brotli, 5 and 9 for
  // gzip.
  for (const auto effort : {orvane::server::Effort::Fast, orvane::server::Effort::Best}) {
    const auto gzipped = orvane::server::compress(text, Coding::Gzip, effort);
    // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
    // when it holds an error.
    ASSERT_TRUE(gzipped);
    // A third is about 14963 bytes, a loose bound that both efforts have to meet; it catches
    // output that decodes correctly but was hardly compressed.
    EXPECT_LT(gzipped->size(), text.size() / 3);
    EXPECT_EQ(orvane::testing::decodeContent(*gzipped, "gzip"), text);
    const auto brotli = orvane::server::compress(text, Coding::Brotli, effort);
    ASSERT_TRUE(brotli);
    EXPECT_LT(brotli->size(), text.size() / 3);
    EXPECT_EQ(orvane::testing::decodeContent(*brotli, "br"), text);
  }
  // value() throws if the result holds an error, so a failure here ends the test.
  EXPECT_EQ(orvane::server::compress(text, Coding::Identity, orvane::server::Effort::Best).value(), text);
  EXPECT_EQ(orvane::server::codingName(Coding::Brotli), "br");
  EXPECT_EQ(orvane::server::codingName(Coding::Gzip), "gzip");
}

}  // namespace
