// Time stamps written and read.
#include "storage/time_text.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/civil_date.hpp"

namespace orvane::storage {

namespace {

// The count characters starting at index at, read as a decimal number, or nullopt at the first one
// that is no digit, so signs and spaces are refused. The caller must have checked that the range
// lies inside text. With at most four digits, value cannot overflow.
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

std::string rfc3339(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is printed apart, so the hours and minutes come from the absolute value: -18000
    // seconds gives 300 minutes and "-05:00", 20700 gives 345 and "+05:45".
    const long minutes = std::labs(offset) / 60;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

std::string rfc3339Now() {
  // Once per second and thread: local-time conversion takes a process-wide lock.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    // The text is set before its second: if formatting throws, cachedSecond still belongs to the
    // old text and the next call tries again.
    cached = rfc3339(now);
    cachedSecond = now;
  }
  return cached;
}

std::string compactLocalTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

std::optional<std::time_t> parseRfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS then Z or +HH:MM / -HH:MM
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  // Only lengths 20 (19 characters and Z) and 25 (19 and a six-character offset) get here, so the
  // fixed indexes below are all in range.
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is let through for leap seconds; 23:59:60 becomes the same instant as 00:00:00 of
  // the next day.
  if (!base::isCalendarDate(*year, *month, *day) || *hour > 23 || *minute > 59 || *second > 60) {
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
  // The fields are local to the written zone, so its offset is subtracted: 19:00 at +07:00 is
  // 68400 - 25200 = 43200, noon UTC.
  const std::int64_t seconds =
      base::daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  return static_cast<std::time_t>(seconds);
}

}  // namespace orvane::storage
