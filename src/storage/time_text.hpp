// Local time stamps in the form the data files and the health report use.
#pragma once

#include <ctime>
#include <string>

namespace orvane::storage {

// RFC 3339 with whole seconds in local time: "2025-01-02T03:04:05+07:00", or "...Z" in UTC.
[[nodiscard]] std::string rfc3339(std::time_t when);
[[nodiscard]] std::string rfc3339Now();

// "YYYYMMDDTHHMMSS" in local time, for names of files set aside.
[[nodiscard]] std::string compactLocalTime(std::time_t when);

}  // namespace orvane::storage
