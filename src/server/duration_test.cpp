// The elapsed-time text of the access line.
#include "server/duration.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using orvane::server::formatDuration;

// Neighbouring rows such as 999ns and 1000ns pin the unit switches, and 1000001ns checks that only
// trailing zeros go, since the inner ones in 1.000001ms must stay.
TEST(Duration, PicksTheLargestUnitAndDropsTrailingZeros) {
  const struct {
    std::chrono::nanoseconds span;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {731200ns, "731.2\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {1504000ns, "1.504ms"},
      {1000001ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {1s + 1ns, "1.000000001s"},
      {60s + 250ms, "1m0.25s"},
      {59min + 59s, "59m59s"},
      {1h, "1h0m0s"},
      {25h + 1min + 1s + 500ms, "25h1m1.5s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) {
    // Names the input span when a row fails, as the compared texts alone don't show it.
    SCOPED_TRACE(testing::Message() << c.span.count() << "ns");
    EXPECT_EQ(formatDuration(c.span), c.text);
  }
}

TEST(Duration, MostNegativeSpanDoesNotOverflow) {
  // The magnitude, 9223372036854775808 ns, is one more than int64_t can hold; its 9223372036 whole
  // seconds split into 2562047h, 47m and 16s.
  EXPECT_EQ(formatDuration(std::chrono::nanoseconds(INT64_MIN)), "-2562047h47m16.854775808s");
}

}  // namespace
