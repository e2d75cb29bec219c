// The character classes that decide quoting and key syntax (general categories from generated tables).
#pragma once

namespace orvane::toon::unicode {

// General category L (any letter).
[[nodiscard]] bool isLetter(char32_t cp);
// General category Nd (decimal digit).
[[nodiscard]] bool isDecimalDigit(char32_t cp);
// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
[[nodiscard]] bool isPrintable(char32_t cp);

}  // namespace orvane::toon::unicode
