// UTF-8 decoding with per-byte failure, the one decoder every module uses: the TOON reader and writer,
// the JSON answers, the contact checks and the host trimming all agree on what a character is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::text {

// One decoded character: its code point, or kInvalid for a byte that starts no well-formed sequence,
// and the number of bytes it takes (1 for an invalid byte).
struct Decoded {
  static constexpr char32_t kInvalid = 0xFFFFFFFF;
  char32_t codePoint;
  std::size_t length;

  [[nodiscard]] bool valid() const { return codePoint != kInvalid; }
};

// Decodes the character at text[at]; at must be inside text. Overlong forms, surrogates, code points
// beyond U+10FFFF and truncated sequences are invalid, each of their bytes on its own.
[[nodiscard]] inline Decoded decodeAt(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  const unsigned char b0 = s[0];
  const auto continues = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  constexpr Decoded invalid{Decoded::kInvalid, 1};
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2) return invalid;
  if (b0 < 0xE0) {
    if (left < 2 || !continues(s[1])) return invalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (s[1] & 0x3F)), 2};
  }
  if (b0 < 0xF0) {
    if (left < 3 || !continues(s[1]) || !continues(s[2])) return invalid;
    if (b0 == 0xE0 && s[1] < 0xA0) return invalid;   // overlong
    if (b0 == 0xED && s[1] >= 0xA0) return invalid;  // surrogate
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F)), 3};
  }
  if (b0 < 0xF5) {
    if (left < 4 || !continues(s[1]) || !continues(s[2]) || !continues(s[3])) return invalid;
    if (b0 == 0xF0 && s[1] < 0x90) return invalid;   // overlong
    if (b0 == 0xF4 && s[1] >= 0x90) return invalid;  // beyond U+10FFFF
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 | (s[3] & 0x3F)),
            4};
  }
  return invalid;
}

// Appends code point cp (at most U+10FFFF) as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

// The replacement character's encoding, written for each byte that is not part of a valid sequence.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// True when every byte of text belongs to a well-formed UTF-8 sequence.
[[nodiscard]] bool isValidUtf8(std::string_view text);

// Copies text to out with every invalid byte replaced by kReplacement.
void appendReplacingInvalid(std::string& out, std::string_view text);

}  // namespace orvane::text
