// The process-wide logger: one time-stamped line per call on standard error.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvane::base {

// Writes "YYYY/MM/DD HH:MM:SS " (local time), the text and a line feed in one write, so lines
// from concurrent tasks never interleave.
void logLine(std::string_view text);

// From now on the calling thread (an event loop) gathers its lines instead of writing each at once,
// and writes them together with flushLogLines(). The first line of a batch calls schedule, which
// must see to it that flushLogLines() runs on this thread before the loop next waits.
void gatherLogLines(std::function<void()> schedule);
// Writes the lines the calling thread has gathered, in order, with one write.
void flushLogLines();
// Writes the gathered lines and goes back to writing each line at once.
void stopGatheringLogLines();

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

}  // namespace orvane::base
