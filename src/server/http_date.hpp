// HTTP dates: the current time as the Date header gives it, and dates read from and written to
// header fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::server {

// The current time as an HTTP date ("Tue, 15 Dec 2026 20:33:45 GMT"). Made once a second on each
// thread; the text stays valid until the thread asks again.
[[nodiscard]] std::string_view httpDate();

// Seconds since the epoch from an HTTP date in any of its three forms (IMF-fixdate, RFC 850,
// asctime); nullopt when the text is none of them.
[[nodiscard]] std::optional<std::int64_t> parseHttpDate(std::string_view text);

// The IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string formatHttpDate(std::int64_t secondsSinceEpoch);

}  // namespace orvane::server
