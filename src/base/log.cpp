// Standard-error logging with the local date and time in front of each line.
#include "base/log.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

namespace orvane::base {

namespace {

// "2026/12/15 20:33:45 ", made once per second and thread: local-time conversion takes a
// process-wide lock, and every request logs a line.
std::string_view linePrefix() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::array<char, 32> prefix{};
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm local{};
    localtime_r(&now, &local);
    length = std::strftime(prefix.data(), prefix.size(), "%Y/%m/%d %H:%M:%S ", &local);
    cachedSecond = now;
  }
  return {prefix.data(), length};
}

// Writes the bytes whole to standard error; gives up quietly when it cannot.
void writeAll(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += written;
    left -= static_cast<std::size_t>(written);
  }
}

// The lines an event loop gathers during one turn, and how it arranges their write.
struct Gathered {
  std::function<void()> schedule;
  std::string lines;
};
thread_local Gathered* gathered = nullptr;

// Past this many bytes the gathered lines are written at once.
constexpr std::size_t kGatherBytes = 64 * 1024;

}  // namespace

void logLine(std::string_view text) {
  const std::string_view prefix = linePrefix();
  if (gathered != nullptr) {
    const bool first = gathered->lines.empty();
    gathered->lines.append(prefix).append(text).push_back('\n');
    if (gathered->lines.size() >= kGatherBytes) {
      flushLogLines();
    } else if (first) {
      gathered->schedule();
    }
    return;
  }
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  // One write(2) per line: the kernel keeps it whole even when other threads log at the same time.
  writeAll(line);
}

void gatherLogLines(std::function<void()> schedule) {
  thread_local Gathered state;
  state.schedule = std::move(schedule);
  gathered = &state;
}

void flushLogLines() {
  if (gathered == nullptr || gathered->lines.empty()) return;
  writeAll(gathered->lines);
  gathered->lines.clear();
}

void stopGatheringLogLines() {
  flushLogLines();
  gathered = nullptr;
}

void fatalLine(std::string_view text) {
  stopGatheringLogLines();
  logLine(text);
  std::_Exit(1);
}

}  // namespace orvane::base
