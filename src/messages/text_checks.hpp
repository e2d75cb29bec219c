// Checks on contact texts: blank tests, characters the data file cannot hold, and log-safe copies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "toon/records.hpp"

namespace orvane::messages {

// Whether the text is empty once leading and trailing Unicode white space is removed.
[[nodiscard]] bool isBlank(std::string_view text);

// The first code point among name, e-mail, subject and message that the document writer refuses
// (U+0000 to U+001F apart from tab, line feed and carriage return), if any.
[[nodiscard]] std::optional<char32_t> refusedControlCharacter(const toon::ContactMessage& message);

// The text with its control characters escaped (\n, \r, \t, \xHH for the other C0 controls and DEL,
// \u00HH for the C1 controls), so it can never break a log line; everything else is unchanged.
[[nodiscard]] std::string escapeControlsForLog(std::string_view text);

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string repairUtf8(std::string_view text);

}  // namespace orvane::messages
