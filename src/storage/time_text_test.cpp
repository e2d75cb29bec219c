// Time stamps written in local time and read back.
#include "storage/time_text.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "support/scratch.hpp"

namespace {

using namespace orvane::storage;

// The first four cases write one instant in different zones, so an offset applied with the wrong
// sign fails here.
TEST(TimeText, ReadsStoredTimeStamps) {
  constexpr std::time_t kNoonUtc = 20803LL * 86400 + 12 * 3600;  // 2026-12-16T12:00:00Z
  struct Case {
    const char* text;
    // Optional, so that the epoch itself (0) stays distinct from a refused text (nullopt).
    std::optional<std::time_t> when;
  };
  // The refused texts stop at different checks: "+0700" (24 characters) and ".5Z" (22) at the
  // length, the blank in place of T at the separators, month 13 and hour 24 at the ranges,
  // "*07:00" at the sign, "1x" at the digits.
  const Case cases[] = {
      {"2026-12-16T12:00:00Z", kNoonUtc},
      {"2026-12-16T19:00:00+07:00", kNoonUtc},
      {"2026-12-16T06:30:00-05:30", kNoonUtc},
      {"2026-12-17T00:00:00+12:00", kNoonUtc},
      {"1970-01-01T00:00:00Z", 0},
      {"", std::nullopt},
      {"2026-12-16", std::nullopt},
      {"2026-12-16 12:00:00Z", std::nullopt},
      {"2026-13-16T12:00:00Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T12:00:00+0700", std::nullopt},
      {"2026-12-16T12:00:00*07:00", std::nullopt},
      {"2026-12-1xT12:00:00Z", std::nullopt},
      {"2026-12-16T12:00:00.5Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseRfc3339(c.text), c.when);
  }
}

// A day the month does not have is no time stamp: 31 February read as 3 March before.
TEST(TimeText, RefusesDaysTheMonthDoesNotHave) {
  // 2100 is divisible by 100 but not by 400, so it has no 29 February; 2000, accepted below, has
  // one.
  for (const char* text : {"2025-02-31T12:00:00Z", "2025-02-29T12:00:00Z", "2100-02-29T12:00:00Z",
                           "2026-04-31T12:00:00+07:00", "2026-12-00T12:00:00Z", "2026-12-32T12:00:00Z"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseRfc3339(text), std::nullopt);
  }
  EXPECT_TRUE(parseRfc3339("2024-02-29T12:00:00Z"));
  EXPECT_TRUE(parseRfc3339("2000-02-29T12:00:00Z"));
  EXPECT_TRUE(parseRfc3339("2026-04-30T12:00:00Z"));
}

TEST(TimeText, ReadsBackWhatItWritesInEveryZone) {
  constexpr std::time_t kNoonUtc = 20803LL * 86400 + 12 * 3600;  // 2026-12-16T12:00:00Z
  // POSIX zone strings count hours west of UTC, so the signs look reversed: "WIB-7" is written as
  // +07:00 and "EST5" as -05:00.
  const struct {
    const char* zone;
    const char* text;
  } cases[] = {
      {"UTC0", "2026-12-16T12:00:00Z"},
      {"WIB-7", "2026-12-16T19:00:00+07:00"},
      {"EST5", "2026-12-16T07:00:00-05:00"},
      {"NPT-5:45", "2026-12-16T17:45:00+05:45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    // Must exist before rfc3339 is called, which converts in the process's local zone, and stays
    // alive until the end of the iteration.
    const orvane::testing::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(rfc3339(kNoonUtc), c.text);
    EXPECT_EQ(parseRfc3339(rfc3339(kNoonUtc)), kNoonUtc);
    // Noon has zero seconds; adding 59 shows that the seconds field survives the round trip too.
    EXPECT_EQ(parseRfc3339(rfc3339(kNoonUtc + 59)), kNoonUtc + 59);
  }
}

}  // namespace
