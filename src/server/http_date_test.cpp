// HTTP dates read and written.
#include "server/http_date.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, ReadsAllThreeFormsAndRefusesOthers) {
  // The rows with 29 February cover each leap-year rule: 2024 is divisible by 4, 2025 is not, 1900
  // is a century without a leap day and 2000 one with it.
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
      {"Sun Nov  6 08:49:37 1994", kNov6},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", kNov6},
      {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      // Dates of the right shape that name no real time are not HTTP-dates.
      {"Thu, 31 Apr 2025 10:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Fri, 29 Feb 2025 10:00:00 GMT", std::nullopt},
      {"Thu, 29 Feb 2024 10:00:00 GMT", 1709200800},
      {"Thu, 29 Feb 1900 10:00:00 GMT", std::nullopt},
      {"Tue, 29 Feb 2000 10:00:00 GMT", 951818400},
      {"Thursday, 31-Apr-25 10:00:00 GMT", std::nullopt},
      {"Thu Apr 31 10:00:00 2025", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so a refused date differs from every number, 0 included.
    EXPECT_EQ(orvane::server::parseHttpDate(c.text), c.seconds);
  }
}

TEST(HttpDate, WritesTheFixedForm) {
  EXPECT_EQ(orvane::server::formatHttpDate(kNov6), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(orvane::server::formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Noon less one second on a leap day; the next value is the last second formatHttpDate writes
  // without gmtime_r.
  EXPECT_EQ(orvane::server::formatHttpDate(951825599), "Tue, 29 Feb 2000 11:59:59 GMT");
  EXPECT_EQ(orvane::server::formatHttpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

// The written form equals the C library's for times across the whole range of four-digit years,
// leap days and the ends of years and days among them.
TEST(HttpDate, WritesWhatTheCLibraryWrites) {
  // strftime's %a and %b follow the locale; they give the English names in the "C" locale, in
  // which a program starts.
  auto reference = [](std::int64_t seconds) {
    const auto when = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&when, &utc);
    std::array<char, 64> text{};
    const std::size_t n = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text.data(), n);
  };
  // Pairs on both sides of a boundary: 68169600 begins 29 February 1972, 951782400 and 951868799
  // are the ends of 29 February 2000, and 4107542400 begins 1 March 2100, a year without a leap
  // day. The last three values lie outside the range written by hand and take the gmtime_r branch.
  std::vector<std::int64_t> times = {0, 1, 59, 60, 86399, 86400, 68169599, 68169600, 951782400, 951868799,
                                     4107542399, 4107542400, 253402300799, 253402300800, -1, -86401};
  // The step of 53 days, one hour and seven seconds shifts weekday, date and time of day together,
  // over some 55,000 times.
  for (std::int64_t t = 0; t < 253402300800; t += 86400 * 53 + 3607) times.push_back(t);
  for (const std::int64_t t : times) {
    SCOPED_TRACE(t);
    EXPECT_EQ(orvane::server::formatHttpDate(t), reference(t));
  }
}

TEST(HttpDate, TheCurrentDateIsTheFixedFormOfNow) {
  // The clock may move on to the next second during the test, so the parsed time is held between
  // two readings and not compared with one.
  const std::time_t before = std::time(nullptr);
  const auto now = orvane::server::parseHttpDate(orvane::server::httpDate());
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(now.has_value());
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, after);
}

}  // namespace
