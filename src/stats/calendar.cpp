// Day numbers, date texts and time-stamp parsing.
#include "stats/calendar.hpp"

#include <fmt/format.h>

namespace orvane::stats {

namespace {

// Time-zone offsets and their changes fall on quarter hours, so the local date is constant
// within one.
constexpr std::time_t kQuarterHour = 15 * 60;

std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

std::string dateText(std::int64_t day) {
  // Inverse of daysFromCivil.
  const std::int64_t z = day + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::int64_t localDay(std::time_t when) {
  thread_local std::time_t from = 1;
  thread_local std::time_t until = 0;
  thread_local std::int64_t day = 0;
  if (when >= from && when < until) return day;
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return when / 86400;
  day = daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
  from = when - when % kQuarterHour;
  until = from + kQuarterHour;
  return day;
}

std::optional<std::time_t> parseTimestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS then Z or +HH:MM / -HH:MM
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::int64_t offset = 0;
  if (text.size() == 20) {
    if (text[19] != 'Z' && text[19] != 'z') return std::nullopt;
  } else {
    const char sign = text[19];
    const auto offsetHours = digits(text, 20, 2), offsetMinutes = digits(text, 23, 2);
    if ((sign != '+' && sign != '-') || text[22] != ':' || !offsetHours || !offsetMinutes) return std::nullopt;
    offset = (static_cast<std::int64_t>(*offsetHours) * 60 + *offsetMinutes) * 60;
    if (sign == '-') offset = -offset;
  }
  const std::int64_t seconds =
      daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  return static_cast<std::time_t>(seconds);
}

}  // namespace orvane::stats
