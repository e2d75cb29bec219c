// The Space-Saving summary: exact while it has room, bounded error once items compete for counters.
#include "stats/top_counts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using orvane::stats::TopCounts;

// Feeds streams of keys to a summary and compares what it lists with counts known by other means.
// Short streams have results worked out by hand; long random ones are checked against an exact
// map, where only the error bounds can be required. This helper copies the summary into an ordered
// map, because forEach promises no order.
std::map<std::uint64_t, std::uint64_t> counted(const TopCounts& top) {
  std::map<std::uint64_t, std::uint64_t> out;
  top.forEach([&](const TopCounts::Entry& e) { out[e.key] = e.count; });
  return out;
}

TEST(TopCounts, CountsExactlyWhileEveryItemHasACounter) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::uint64_t> stream;
    std::map<std::uint64_t, std::uint64_t> expected;
  };
  // In the last case, capacity 8 gives 16 slots and a mask of 15, so 16, 32, 48 and 64 all have
  // home slot 0 and must be told apart by probing.
  const Case cases[] = {
      {"empty", 4, {}, {}},
      {"one item", 4, {7}, {{7, 1}}},
      {"repeats", 4, {7, 7, 7}, {{7, 3}}},
      {"interleaved", 4, {1, 2, 1, 3, 2, 1}, {{1, 3}, {2, 2}, {3, 1}}},
      {"exactly full", 3, {1, 2, 3, 3, 2, 3}, {{1, 1}, {2, 2}, {3, 3}}},
      {"same home slot", 8, {16, 32, 48, 16, 64}, {{16, 2}, {32, 1}, {48, 1}, {64, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopCounts top(c.capacity);
    for (const std::uint64_t key : c.stream) top.add(key, "/p" + std::to_string(key));
    EXPECT_EQ(counted(top), c.expected);
    EXPECT_EQ(top.total(), c.stream.size());
    for (const auto& [key, count] : c.expected) {
      EXPECT_EQ(top.count(key), count);
      ASSERT_NE(top.text(key), nullptr);
      EXPECT_EQ(*top.text(key), "/p" + std::to_string(key));
    }
    EXPECT_EQ(top.count(999), 0u);
    EXPECT_EQ(top.text(999), nullptr);
  }
}

TEST(TopCounts, NewItemTakesASmallestCounterAndInheritsItsCount) {
  TopCounts top(2);
  for (std::uint64_t key : {1, 1, 1, 2, 3}) top.add(key, "x");
  // 2 held the smallest count (1); 3 took its counter with 1 + 1 and an error of 1.
  EXPECT_EQ(counted(top), (std::map<std::uint64_t, std::uint64_t>{{1, 3}, {3, 2}}));
  // Item 3 occurred once but is listed with 2, which its error of 1 covers; item 1 never lost its
  // counter and stays exact.
  top.forEach([](const TopCounts::Entry& e) { EXPECT_EQ(e.error, e.key == 3 ? 1u : 0u); });
  EXPECT_EQ(top.text(2), nullptr);
}

TEST(TopCounts, KeepsItsBoundsOnSkewedStreamsWithManyMoreItemsThanCounters) {
  struct Case {
    std::size_t capacity;
    std::size_t distinct;
    double skew;
  };
  const Case cases[] = {{16, 1000, 1.1}, {64, 100000, 1.0}, {512, 20000, 0.8}, {8, 50, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", distinct " << c.distinct);
    std::vector<double> weights(c.distinct);
    // Skew 1 makes the second item half as likely as the first; skew 0 makes all equally likely,
    // so no item stands out.
    for (std::size_t i = 0; i < c.distinct; ++i) weights[i] = 1.0 / std::pow(static_cast<double>(i + 1), c.skew);
    std::discrete_distribution<std::uint64_t> pick(weights.begin(), weights.end());
    std::mt19937_64 random(42);
    TopCounts top(c.capacity);
    std::map<std::uint64_t, std::uint64_t> truth;
    constexpr std::uint64_t kItems = 200000;
    for (std::uint64_t i = 0; i < kItems; ++i) {
      // Multiplying by an odd number is one-to-one modulo 2^64, so different picks stay different
      // keys.
      const std::uint64_t key = pick(random) * 0x9e3779b97f4a7c15ULL;  // spread over the index
      ++truth[key];
      top.add(key, std::to_string(key));
    }
    // Rounding down loses nothing, as counts are whole: for capacity 512 the quotient is 390.6,
    // and both 390 and 390.6 are first exceeded by 391.
    const std::uint64_t bound = kItems / c.capacity;
    std::uint64_t sum = 0;
    top.forEach([&](const TopCounts::Entry& e) {
      sum += e.count;
      EXPECT_GE(e.count, truth[e.key]);
      EXPECT_LE(e.count, truth[e.key] + e.error);
      EXPECT_LE(e.error, bound);
      EXPECT_EQ(e.text, std::to_string(e.key));
      EXPECT_EQ(top.count(e.key), e.count);
    });
    // Every item added sits in exactly one counter's count.
    EXPECT_EQ(sum, kItems);
    // The summary fills up before it replaces anything, and a replacement keeps its size.
    EXPECT_EQ(top.size(), std::min(c.capacity, truth.size()));
    for (const auto& [key, count] : truth) {
      if (count > bound) {
        EXPECT_GT(top.count(key), 0u) << "frequent item " << key << " lost";
      }
    }
  }
}

// Capacity 2 forces a replacement before the clear, so the index and buckets have been reworked.
// Item 5 must then start at 1 and inherit nothing from the old counts.
TEST(TopCounts, ClearStartsOver) {
  TopCounts top(2);
  for (std::uint64_t key : {1, 2, 3, 3}) top.add(key, "x");
  top.clear();
  EXPECT_EQ(top.size(), 0u);
  EXPECT_EQ(top.total(), 0u);
  top.add(5, "five");
  EXPECT_EQ(counted(top), (std::map<std::uint64_t, std::uint64_t>{{5, 1}}));
}

}  // namespace
