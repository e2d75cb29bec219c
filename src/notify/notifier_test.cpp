// The pauses between tries of one delivery.
#include "notify/notifier.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using orvane::notify::retryPause;

// Thirty seconds doubled 11 times is 61440 s, still under a day; the 13th failure would give
// 122880 s and is cut to 24h. The huge count would overflow a plain doubling, and 48h is cut at
// once.
TEST(RetryPause, DoublesFromTheFirstUpToADay) {
  const struct {
    std::chrono::milliseconds first;
    unsigned failures;
    std::chrono::milliseconds pause;
  } cases[] = {
      {30s, 1, 30s},      {30s, 2, 60s},   {30s, 3, 120s},  {30s, 12, 30s * 2048},
      {30s, 13, 24h},     {30s, 14, 24h},  {30s, 4000000000u, 24h},
      {100ms, 1, 100ms},  {100ms, 2, 200ms}, {48h, 1, 24h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first.count() << "ms, failure " << c.failures);
    EXPECT_EQ(retryPause(c.first, c.failures), c.pause);
  }
}

}  // namespace
