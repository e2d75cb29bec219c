// What counts as white space (the Unicode White_Space property), and trimming it.
#pragma once

#include <string_view>

namespace orvane::text {

// The Unicode White_Space property: TAB, LF, VT, FF, CR, the blank, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] constexpr bool isWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Whether text begins, or ends, with a white-space character (an invalid byte is none).
[[nodiscard]] bool startsWithWhiteSpace(std::string_view text);
[[nodiscard]] bool endsWithWhiteSpace(std::string_view text);

// text without white-space characters at either end.
[[nodiscard]] std::string_view trim(std::string_view text);

// text without blanks and tabs at either end: the optional white space around the words of a
// protocol line (header values and their list elements).
[[nodiscard]] std::string_view trimBlanks(std::string_view text);

// Whether text is empty or white space only.
[[nodiscard]] bool isBlank(std::string_view text);

}  // namespace orvane::text
