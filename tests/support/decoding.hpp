// Undoing the content codings of compressed answers, for tests.
#pragma once

#include <string>
#include <string_view>

namespace orvane::testing {

// The data decoded from the coding ("br", "gzip", or "" for none); a text in parentheses that names
// the coding when the data is not valid in it.
[[nodiscard]] std::string decodeContent(std::string_view data, std::string_view coding);

}  // namespace orvane::testing
