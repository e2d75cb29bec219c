// Standard-error logging with the local date and time in front of each line.
#include "server/log.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace orvane::server {

void logLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 32> prefix{};
  const std::size_t n = std::strftime(prefix.data(), prefix.size(), "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(prefix.data(), n).append(text).push_back('\n');
  // One write(2) per line: the kernel keeps it whole even when other threads log at the same time.
  const char* p = line.data();
  std::size_t left = line.size();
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

void fatalLine(std::string_view text) {
  logLine(text);
  std::_Exit(1);
}

}  // namespace orvane::server
