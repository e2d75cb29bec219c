// Time stamps in the form the data files and the answers use: written in local time, read back in
// any zone offset.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::storage {

// RFC 3339 with whole seconds in local time: "2025-01-02T03:04:05+07:00", or "...Z" in UTC.
[[nodiscard]] std::string rfc3339(std::time_t when);
[[nodiscard]] std::string rfc3339Now();

// The instant of a stored time stamp: RFC 3339 with whole seconds and a zone offset
// ("2026-12-16T11:05:00+07:00") or Z. nullopt when the text has another form.
[[nodiscard]] std::optional<std::time_t> parseRfc3339(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date (negative before it).
[[nodiscard]] constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYYMMDDTHHMMSS" in local time, for names of files set aside.
[[nodiscard]] std::string compactLocalTime(std::time_t when);

}  // namespace orvane::storage
