// Token shapes that the writer and the reader must judge alike: the number form and bare keys.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::toon {

// An optional "-", ASCII digits, optionally "." and digits, optionally "e" or "E", an optional sign and
// digits, and nothing else.
[[nodiscard]] bool isNumberForm(std::string_view s);

// Not empty; "_" or a letter first, then letters, decimal digits, "_" or "."; invalid UTF-8 never is.
[[nodiscard]] bool isBareKey(std::string_view key);

// The largest magnitude that every reader's double holds exactly (2^53 - 1): integers beyond it are
// written as text, so that no reader rounds them.
inline constexpr std::uint64_t kMaxExactInteger = 9007199254740991;

[[nodiscard]] constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace orvane::toon
