// HTTP dates read and written.
#include "server/http_date.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

namespace {

constexpr std::int64_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, ReadsAllThreeFormsAndRefusesOthers) {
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
    EXPECT_EQ(orvane::server::parseHttpDate(c.text), c.seconds);
  }
}

TEST(HttpDate, WritesTheFixedForm) {
  EXPECT_EQ(orvane::server::formatHttpDate(kNov6), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(orvane::server::formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, TheCurrentDateIsTheFixedFormOfNow) {
  const std::time_t before = std::time(nullptr);
  const auto now = orvane::server::parseHttpDate(orvane::server::httpDate());
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(now.has_value());
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, after);
}

}  // namespace
