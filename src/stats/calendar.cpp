// Day numbers and date texts.
#include "stats/calendar.hpp"

#include <fmt/format.h>

#include "storage/time_text.hpp"

namespace orvane::stats {

namespace {

// Time-zone offsets and their changes fall on quarter hours, so the local date is constant
// within one.
constexpr std::time_t kQuarterHour = 15 * 60;

}  // namespace

std::string dateText(std::int64_t day) {
  // Inverse of storage::daysFromCivil.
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
  day = storage::daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                               static_cast<unsigned>(local.tm_mday));
  from = when - when % kQuarterHour;
  until = from + kQuarterHour;
  return day;
}

}  // namespace orvane::stats
