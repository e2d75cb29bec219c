// Time stamps in the form the data files and the answers use: written in local time, read back in
// any zone offset.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::storage {

// RFC 3339 with whole seconds in local time: "2025-01-02T03:04:05+07:00", or "...Z" in UTC.
[[nodiscard]] std::string rfc3339(std::time_t when);
[[nodiscard]] std::string rfc3339Now();

// The instant of a stored time stamp: RFC 3339 with whole seconds and a zone offset
// ("2026-12-16T11:05:00+07:00") or Z. nullopt when the text has another form.
[[nodiscard]] std::optional<std::time_t> parseRfc3339(std::string_view text);

// "YYYYMMDDTHHMMSS" in local time, for names of files set aside.
[[nodiscard]] std::string compactLocalTime(std::time_t when);

}  // namespace orvane::storage
