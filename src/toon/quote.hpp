// Texts and characters quoted for error messages, with their non-printable characters escaped.
#pragma once

#include <string>
#include <string_view>

namespace orvane::toon {

// %q of a text: double quotes, with escapes for quotes, backslashes, non-printable characters and
// invalid bytes.
[[nodiscard]] std::string quoteText(std::string_view text);
// %q of one character: single quotes, with escapes for a single quote, a backslash and non-printables.
[[nodiscard]] std::string quoteCharacter(char32_t cp);

}  // namespace orvane::toon
