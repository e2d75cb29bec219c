// The process-wide logger: one time-stamped line per call on standard error.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvane::server {

// Writes "YYYY/MM/DD HH:MM:SS " (local time), the text and a line feed in one write, so lines
// from concurrent tasks never interleave.
void logLine(std::string_view text);

// Writes the line, then ends the process with status 1.
[[noreturn]] void fatalLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatalLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace orvane::server
