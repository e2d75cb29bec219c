/*
 * Checks that decimal text is read strictly and that written numbers read back unchanged. One
 * table sends each text through three readings: unsigned, unsigned with saturation, and signed.
 * The expected columns differ only where a number passes a type's limit, while malformed text is
 * refused in all three. Two smaller tests cover the limit of a 16-bit type and the round trip
 * through appendDecimal.
 */
#include "text/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace orvane::text;

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// "-5" and "5x" matter most here: std::from_chars alone would take the first for a signed type and
// stop after the 5 in the second, so both depend on the digit check that runs before it. That
// check also comes before saturation, which therefore applies to digits only.
TEST(Decimal, ReadsOnlyTextThatIsDigitsThroughout) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> whole;       // parseWhole<std::uint64_t>
    std::optional<std::uint64_t> saturating;  // parseWholeSaturating<std::uint64_t>
    std::optional<std::int64_t> signedWhole;  // parseWhole<std::int64_t>
  } cases[] = {
      {"0", 0, 0, 0},
      {"7", 7, 7, 7},
      {"007", 7, 7, 7},
      {"1048576", 1048576, 1048576, 1048576},
      {"9223372036854775807", 9223372036854775807u, 9223372036854775807u, 9223372036854775807},
      {"9223372036854775808", 9223372036854775808u, 9223372036854775808u, std::nullopt},
      {"18446744073709551615", kMax, kMax, std::nullopt},
      {"18446744073709551616", std::nullopt, kMax, std::nullopt},
      {"99999999999999999999999999", std::nullopt, kMax, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt, std::nullopt},
      {"+5", std::nullopt, std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt, std::nullopt},
      {"5x", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt},
      {"\xD9\xA1", std::nullopt, std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text: '" << c.text << "'");
    EXPECT_EQ(parseWhole<std::uint64_t>(c.text), c.whole);
    EXPECT_EQ(parseWholeSaturating<std::uint64_t>(c.text), c.saturating);
    EXPECT_EQ(parseWhole<std::int64_t>(c.text), c.signedWhole);
  }
}

TEST(Decimal, ANarrowTypeRefusesOrSaturatesAtItsOwnLimit) {
  EXPECT_EQ(parseWhole<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parseWhole<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parseWholeSaturating<std::uint16_t>("65536"), 65535);
}

TEST(Decimal, AppendsWhatItReads) {
  // The largest value has 20 digits, the longest text a 64-bit unsigned number can need.
  for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{42}, kMax}) {
    std::string text;
    appendDecimal(text, value);
    EXPECT_EQ(parseWhole<std::uint64_t>(text), value);
  }
}

}  // namespace
