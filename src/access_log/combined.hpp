// The Combined Log Format line that web log tools read (GoAccess, AWStats, Apache's and nginx's own):
//   ADDRESS - - [05/Jan/2027:05:09:13 +0700] "GET /path?q HTTP/1.1" 200 1234 "REFERER" "USER-AGENT"
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "server/http.hpp"

namespace orvane::access_log {

// "05/Jan/2027:05:09:13 +0700": the local time with its offset, as the brackets of a line hold it.
[[nodiscard]] std::string combinedTime(std::time_t when);

// Appends the line for one answer, with its line feed. The request line, Referer and User-Agent are
// quoted, with a double quote, a backslash and every control character written as \xHH, so that no
// client can end a field or a line early; an absent or empty field is "-", and so is a body of no
// bytes. time: combinedTime's text.
void appendCombinedLine(std::string& out, std::string_view visitor, std::string_view time,
                        const server::Request& req, int status, std::uint64_t bodyBytes);

}  // namespace orvane::access_log
