// The Range header.
#include "site/ranges.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using orvane::site::ByteRange;
using orvane::site::RangeRequest;

// Feeds header texts and file sizes to parseRange and compares the kind and the exact ranges. The
// cases separate three outcomes: ranges clipped to the file, ranges that all miss it, and headers
// too malformed to use.
TEST(RangeHeader, ParsesSpecsAgainstTheSize) {
  using Kind = RangeRequest::Kind;
  // The numbers of 23 digits do not fit in 64 bits yet still count as valid: as a start they lie
  // beyond the end, as a last position they are clipped to it.
  const struct {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"bytes=0-4", 10, Kind::Satisfiable, {{0, 5}}},
      {"bytes=5-", 10, Kind::Satisfiable, {{5, 5}}},
      {"bytes=-3", 10, Kind::Satisfiable, {{7, 3}}},
      {"bytes=-30", 10, Kind::Satisfiable, {{0, 10}}},
      {"bytes=8-100", 10, Kind::Satisfiable, {{8, 2}}},
      {"Bytes = 0-0 , 2-3,,-1", 10, Kind::Satisfiable, {{0, 1}, {2, 2}, {9, 1}}},
      {"bytes=20-30,3-3", 10, Kind::Satisfiable, {{3, 1}}},
      {"bytes=10-", 10, Kind::Unsatisfiable, {}},
      {"bytes=10-20,30-", 10, Kind::Unsatisfiable, {}},
      {"bytes=-0", 10, Kind::Unsatisfiable, {}},
      {"bytes=0-", 0, Kind::Unsatisfiable, {}},
      {"bytes=99999999999999999999999-", 10, Kind::Unsatisfiable, {}},
      {"bytes=0-99999999999999999999999", 10, Kind::Satisfiable, {{0, 10}}},
      {"bytes=5-4", 10, Kind::Ignored, {}},
      {"bytes=a-b", 10, Kind::Ignored, {}},
      {"bytes=1", 10, Kind::Ignored, {}},
      {"bytes=+1-2", 10, Kind::Ignored, {}},
      {"bytes=", 10, Kind::Ignored, {}},
      {"items=0-1", 10, Kind::Ignored, {}},
      {"0-1", 10, Kind::Ignored, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.header << " of " << c.size);
    const RangeRequest parsed = orvane::site::parseRange(c.header, c.size);
    EXPECT_EQ(parsed.kind, c.kind);
    // Vector equality also checks the order, which must be the one in the header.
    EXPECT_EQ(parsed.ranges, c.ranges);
  }
}

}  // namespace
