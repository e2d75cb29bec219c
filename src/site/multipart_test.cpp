// Multipart framing of several ranges.
#include "site/multipart.hpp"

#include <gtest/gtest.h>

namespace {

using orvane::site::ByteRange;

// Joins the layout with hand-picked range bytes and compares the result with the exact body.
// Ranges are offset and length, so {5, 3} of 10 bytes reads "bytes 5-7/10".
TEST(Multipart, LengthMatchesTheFramedBody) {
  const std::vector<ByteRange> ranges = {{0, 2}, {5, 3}};
  const auto layout = orvane::site::multipartLayout(ranges, 10, "text/plain; charset=utf-8", "XYZ");
  const std::string body = layout.partHeads[0] + "ab" + layout.partHeads[1] + "fgh" + layout.closing;
  EXPECT_EQ(body,
            "--XYZ\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\nab"
            "\r\n--XYZ\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 5-7/10\r\n\r\nfgh"
            "\r\n--XYZ--\r\n");
  // Holds only if heads, range bytes (2 + 3) and closing are all counted.
  EXPECT_EQ(layout.contentLength, body.size());
}

}  // namespace
