// Day numbers of the proleptic Gregorian calendar, in both directions, in eras of 400 years counted
// from 0000-03-01 so that the leap day ends a year.
#pragma once

#include <cstdint>

namespace orvane::base {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

[[nodiscard]] constexpr bool isLeapYear(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The number of days of the month (1 to 12) in that year; 0 for a month that is none.
[[nodiscard]] constexpr unsigned daysInMonth(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Whether the year, month and day name a day of the calendar: 2024-02-29 does, 2025-02-29 and
// 2025-04-31 do not. Every reader of a date asks here.
[[nodiscard]] constexpr bool isCalendarDate(std::int64_t year, unsigned month, unsigned day) {
  return day >= 1 && day <= daysInMonth(year, month);
}

static_assert(isCalendarDate(2024, 2, 29) && !isCalendarDate(2025, 2, 29) && !isCalendarDate(2025, 2, 31) &&
              isCalendarDate(2000, 2, 29) && !isCalendarDate(1900, 2, 29) && !isCalendarDate(2025, 4, 31) &&
              isCalendarDate(2025, 12, 31) && !isCalendarDate(2025, 13, 1) && !isCalendarDate(2025, 1, 0));

// Days since 1970-01-01 of a date (negative before it).
[[nodiscard]] constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The date of a day number (days since 1970-01-01): the inverse of daysFromCivil.
[[nodiscard]] constexpr CivilDate civilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

}  // namespace orvane::base
