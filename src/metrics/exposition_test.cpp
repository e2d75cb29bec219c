/*
 * Writes samples into an in-memory exposition and compares the complete text, so a changed space,
 * escape or line order fails, then checks that a registry joins its collectors' output in the
 * order they were added.
 */
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using orvane::metrics::Exposition;
using orvane::metrics::Registry;

TEST(Exposition, WritesFamiliesAndEscapesLabelValues) {
  Exposition out;
  out.family("orvane_x_total", "counter", "What x counts.\nSecond line \\ kept.");
  // The label value holds all three characters that need an escape, and the count is the largest
  // 64-bit value, which would be rounded if it passed through a double.
  out.sample("orvane_x_total", {{"path", "a\"b\\c\nd"}, {"kind", "file"}}, std::uint64_t{18446744073709551615U});
  out.sample("orvane_x_total", std::uint64_t{0});
  out.single("orvane_y", "gauge", "Y.", 1.5);
  EXPECT_EQ(out.text(),
            "# HELP orvane_x_total What x counts.\\nSecond line \\\\ kept.\n"
            "# TYPE orvane_x_total counter\n"
            "orvane_x_total{path=\"a\\\"b\\\\c\\nd\",kind=\"file\"} 18446744073709551615\n"
            "orvane_x_total 0\n"
            "# HELP orvane_y Y.\n# TYPE orvane_y gauge\norvane_y 1.5\n");
}

// Beyond NaN and the infinities, whole doubles must appear without a fraction, and a value the
// size of a Unix time must not turn into exponent form.
TEST(Exposition, WritesTheSpecialValues) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {-3.0, "-3"},
      {1767225600.0, "1767225600"},
      {0.25, "0.25"},
  };
  for (const auto& c : cases) {
    Exposition out;
    out.sample("m", c.value);
    EXPECT_EQ(out.text(), std::string("m ") + c.text + "\n");
  }
}

// Neither collector announces a family, so the expected text holds the two sample lines alone.
TEST(Registry, RendersCollectorsInOrder) {
  Registry registry;
  registry.add([](Exposition& out) { out.sample("a", std::uint64_t{1}); });
  registry.add([](Exposition& out) { out.sample("b", std::uint64_t{2}); });
  EXPECT_EQ(registry.render(), "a 1\nb 2\n");
}

}  // namespace
