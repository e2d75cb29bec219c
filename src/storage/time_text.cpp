// Formatting of local time stamps.
#include "storage/time_text.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace orvane::storage {

std::string rfc3339(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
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

}  // namespace orvane::storage
