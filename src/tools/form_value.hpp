// Reading a value from a request's query string.
#pragma once

#include <string>
#include <string_view>

namespace orvane::tools {

// The first value named name in a raw query string, decoded as form values are ("+" is a blank,
// %XX escapes decoded); "" when there is none. Pairs are separated by "&"; a pair holding a ";" or
// a malformed escape (in its name or its value) is skipped as a whole.
[[nodiscard]] std::string formValue(std::string_view rawQuery, std::string_view name);

}  // namespace orvane::tools
