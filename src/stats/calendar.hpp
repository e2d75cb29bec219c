// Calendar arithmetic for the statistics: local day numbers, date texts, stored time stamps.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::stats {

// Days since 1970-01-01 of a proleptic Gregorian date (negative before it).
[[nodiscard]] constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DD" of a day number.
[[nodiscard]] std::string dateText(std::int64_t day);

// The day number of the server's local date at the instant. Thread-safe; each thread keeps the
// bounds of the quarter hour it last asked about, so most calls are two comparisons.
[[nodiscard]] std::int64_t localDay(std::time_t when);

// The instant of a stored time stamp: RFC 3339 with whole seconds and a zone offset
// ("2026-12-16T11:05:00+07:00") or Z. nullopt when the text has another form.
[[nodiscard]] std::optional<std::time_t> parseTimestamp(std::string_view text);

}  // namespace orvane::stats
