// Day numbers, date texts and the server's local date.
#include "stats/calendar.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "base/civil_date.hpp"
#include "storage/time_text.hpp"
#include "support/scratch.hpp"

namespace {

using namespace orvane::stats;

TEST(Calendar, DayNumbersAndDateTextsAgree) {
  struct Case {
    int year;
    unsigned month, day;
    std::int64_t number;
    const char* text;
  };
  const Case cases[] = {
      {1970, 1, 1, 0, "1970-01-01"},      {1969, 12, 31, -1, "1969-12-31"},  {2000, 2, 29, 11016, "2000-02-29"},
      {2000, 3, 1, 11017, "2000-03-01"},  {2024, 12, 31, 20088, "2024-12-31"}, {2026, 12, 16, 20803, "2026-12-16"},
      {2100, 3, 1, 47541, "2100-03-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(orvane::base::daysFromCivil(c.year, c.month, c.day), c.number);
    EXPECT_EQ(dateText(c.number), c.text);
  }
}

TEST(Calendar, LocalDayFollowsTheServerZone) {
  constexpr std::time_t kLateUtc = 20803LL * 86400 + 23 * 3600;  // 2026-12-16T23:00:00Z
  struct Case {
    const char* zone;
    std::time_t when;
    std::int64_t day;
  };
  // Each row asks about another quarter hour, so no row can be answered from the row before.
  const Case cases[] = {
      {"UTC0", kLateUtc, 20803},
      {"WIB-7", kLateUtc + 900, 20804},           // 06:15 on the 17th in Jakarta
      {"EST5", kLateUtc + 1800, 20803},           // 18:30 on the 16th
      {"NPT-5:45", kLateUtc - 5 * 3600 - 2700, 20803},  // 17:15Z is 23:00 on the 16th in Kathmandu
      {"NPT-5:45", kLateUtc - 4 * 3600 - 2700, 20804},  // 18:15Z is midnight there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    const orvane::testing::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(localDay(c.when), c.day);
    EXPECT_EQ(localDay(c.when + 1), c.day);  // the remembered quarter hour
  }
}

}  // namespace
