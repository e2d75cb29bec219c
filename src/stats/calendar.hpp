// Calendar arithmetic for the statistics: local day numbers and date texts.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace orvane::stats {

// "YYYY-MM-DD" of a day number.
[[nodiscard]] std::string dateText(std::int64_t day);

// The day number of the server's local date at the instant. Thread-safe; each thread keeps the
// bounds of the quarter hour it last asked about, so most calls are two comparisons.
[[nodiscard]] std::int64_t localDay(std::time_t when);

}  // namespace orvane::stats
