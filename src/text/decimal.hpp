// Whole numbers as decimal text: appended in place, and read back.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::text {

// Appends value in decimal ("-12", "0", "18446744073709551615"), without a temporary string.
template <std::integral T>
void appendDecimal(std::string& out, T value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// Appends value in decimal with leading zeros to at least `width` digits (a width of 3 gives "007").
template <std::unsigned_integral T>
void appendZeroPadded(std::string& out, T value, std::size_t width) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  const auto length = static_cast<std::size_t>(result.ptr - digits);
  if (length < width) out.append(width - length, '0');
  out.append(digits, result.ptr);
}

namespace detail {

template <std::integral T>
std::optional<T> parseDigits(std::string_view text, bool saturate) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    return saturate ? std::optional<T>(std::numeric_limits<T>::max()) : std::nullopt;
  }
  return value;  // only digits: every one of them was taken
}

}  // namespace detail

// The whole number that the whole of text spells in decimal digits: at least one digit, no sign,
// no blank, leading zeros allowed ("007" is 7). nullopt for any other text, and for a number beyond
// T's range.
template <std::integral T>
[[nodiscard]] std::optional<T> parseWhole(std::string_view text) {
  return detail::parseDigits<T>(text, false);
}

// As parseWhole, except that a number beyond T's range reads as T's largest value.
template <std::integral T>
[[nodiscard]] std::optional<T> parseWholeSaturating(std::string_view text) {
  return detail::parseDigits<T>(text, true);
}

}  // namespace orvane::text
