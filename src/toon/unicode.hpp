// The character classes that decide quoting and key syntax, and UTF-8 decoding with per-byte failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::toon::unicode {

// One decoded character: its code point, or kInvalid for a byte that starts no well-formed sequence,
// and the number of bytes it takes (1 for an invalid byte).
struct Decoded {
  static constexpr char32_t kInvalid = 0xFFFFFFFF;
  char32_t codePoint;
  std::size_t length;
};

// Decodes the character at text[at]; at must be inside text. Overlong forms, surrogates and code points
// beyond U+10FFFF are invalid, each of their bytes on its own.
[[nodiscard]] Decoded decodeAt(std::string_view text, std::size_t at);

// Appends code point cp (at most U+10FFFF) as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

// The replacement character's encoding, written for each byte that is not part of a valid sequence.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// True when every byte of text belongs to a well-formed UTF-8 sequence.
[[nodiscard]] bool isValidUtf8(std::string_view text);

// Copies text to out with every invalid byte replaced by kReplacement.
void appendReplacingInvalid(std::string& out, std::string_view text);

// The Unicode White_Space property.
[[nodiscard]] constexpr bool isWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// General category L (any letter).
[[nodiscard]] bool isLetter(char32_t cp);
// General category Nd (decimal digit).
[[nodiscard]] bool isDecimalDigit(char32_t cp);
// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
[[nodiscard]] bool isPrintable(char32_t cp);

// Whether text begins, or ends, with a white-space character.
[[nodiscard]] bool startsWithWhiteSpace(std::string_view text);
[[nodiscard]] bool endsWithWhiteSpace(std::string_view text);

// text without white-space characters at either end.
[[nodiscard]] std::string_view trim(std::string_view text);

}  // namespace orvane::toon::unicode
