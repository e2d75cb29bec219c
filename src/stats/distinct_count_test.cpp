// The HyperLogLog sketch: close to the true number of distinct items at every scale.
#include "stats/distinct_count.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "stats/hash.hpp"

namespace {

using orvane::stats::DistinctCount;
using orvane::stats::hashText;

// Feeds hashes of generated address texts to sketches and compares the estimates with the known
// number of distinct items. This helper writes the low 32 bits of a counter as four dotted decimal
// bytes, so counters below 2^32 give different texts. One test checks accuracy as the set grows,
// the other that a merged sketch equals one that saw everything.
std::string address(std::uint64_t i) {
  return std::to_string(i >> 24 & 255) + "." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) +
         "." + std::to_string(i & 255);
}

TEST(DistinctCount, EstimatesWithinThreeStandardErrors) {
  // 1.04 / sqrt(4096) = 1.6 %; small sets come out nearly exact.
  struct Case {
    std::uint64_t distinct;
    double tolerance;  // relative
  };
  const Case cases[] = {{0, 0.0},     {1, 0.0},      {2, 0.0},       {10, 0.0},     {100, 0.02},
                        {1000, 0.05}, {10000, 0.05}, {30000, 0.05},  {100000, 0.05}, {1000000, 0.05}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.distinct << " distinct addresses");
    DistinctCount sketch;
    for (std::uint64_t i = 0; i < c.distinct; ++i) {
      const std::uint64_t h = hashText(address(i + 0x0A000000));
      sketch.add(h);
      sketch.add(h);  // repeats change nothing
    }
    const double estimate = sketch.estimate();
    if (c.tolerance == 0.0) {
      EXPECT_EQ(std::llround(estimate), static_cast<long long>(c.distinct));
    } else {
      EXPECT_NEAR(estimate, static_cast<double>(c.distinct), c.tolerance * static_cast<double>(c.distinct));
    }
  }
}

TEST(DistinctCount, MergeCountsTheUnion) {
  DistinctCount a, b, both;
  for (std::uint64_t i = 0; i < 6000; ++i) {
    const std::uint64_t h = hashText(address(i));
    if (i < 4000) a.add(h);
    if (i >= 2000) b.add(h);
    both.add(h);
  }
  a.merge(b);
  // 2000 to 3999 went into both sketches. Comparing registers is stricter than comparing
  // estimates, which could agree by chance.
  EXPECT_EQ(a.registers(), both.registers());
  a.clear();
  EXPECT_EQ(a.estimate(), 0.0);
}

}  // namespace
