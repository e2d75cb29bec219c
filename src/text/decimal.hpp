// Whole numbers as decimal text, appended in place.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>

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

}  // namespace orvane::text
