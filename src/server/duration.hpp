// The text of an elapsed time as the access line prints it.
#pragma once

#include <chrono>
#include <string>

namespace orvane::server {

// "0s", "850ns", "731.2µs", "1.504ms", "2.5s", "1m0.25s", "1h0m0s"; negative spans get a leading "-".
[[nodiscard]] std::string formatDuration(std::chrono::nanoseconds span);

}  // namespace orvane::server
