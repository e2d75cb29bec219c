// Checks on contact texts: characters the data file cannot hold, and log-safe copies. Blank texts and
// UTF-8 repair are the shared rules of text/white_space.hpp and text/utf8.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "messages/message.hpp"

namespace orvane::messages {

// The first code point among name, e-mail, subject and message that the document writer refuses
// (toon::isRefusedControl), if any.
[[nodiscard]] std::optional<char32_t> refusedControlCharacter(const ContactMessage& message);

// The text with its control characters escaped (\n, \r, \t, \xHH for the other C0 controls and DEL,
// \u00HH for the C1 controls), so it can never break a log line; everything else is unchanged.
[[nodiscard]] std::string escapeControlsForLog(std::string_view text);

}  // namespace orvane::messages
