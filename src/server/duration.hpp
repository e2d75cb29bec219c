// The text of an elapsed time as the access line prints it, and the pauses between tries.
#pragma once

#include <chrono>
#include <string>

namespace orvane::server {

// "0s", "850ns", "731.2µs", "1.504ms", "2.5s", "1m0.25s", "1h0m0s"; negative spans get a leading "-".
[[nodiscard]] std::string formatDuration(std::chrono::nanoseconds span);

// The longest pause between two tries of work that failed (a delivery, a certificate order).
inline constexpr std::chrono::hours kLongestRetryPause{24};

// The pause after the given number of failures in a row (1 for the first): first, doubled for each
// further failure, never more than a day.
[[nodiscard]] std::chrono::milliseconds retryPause(std::chrono::milliseconds first, unsigned failures);

}  // namespace orvane::server
