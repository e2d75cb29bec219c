// Day numbers and date texts.
#include "stats/calendar.hpp"

#include <fmt/format.h>

#include "base/civil_date.hpp"

namespace orvane::stats {

namespace {

// Time-zone offsets and their changes fall on quarter hours, so the local date is constant
// within one.
constexpr std::time_t kQuarterHour = 15 * 60;

}  // namespace

std::string dateText(std::int64_t day) {
  const base::CivilDate date = base::civilFromDays(day);
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::int64_t localDay(std::time_t when) {
  thread_local std::time_t from = 1;
  thread_local std::time_t until = 0;
  thread_local std::int64_t day = 0;
  if (when >= from && when < until) return day;
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return when / 86400;
  day = base::daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                               static_cast<unsigned>(local.tm_mday));
  from = when - when % kQuarterHour;
  until = from + kQuarterHour;
  return day;
}

}  // namespace orvane::stats
