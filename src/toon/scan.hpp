// The reader's byte scanner: finding bytes eight at a time, and walking a line by its quote rules.
// Header-only, so the loops stay inlined into the token readers that run them on every line.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvane::toon {

namespace detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Bytes of word equal to the byte in pattern (kOnes times it) get their high bit set; the lowest flagged
// byte is always a true match.
inline std::uint64_t matches(std::uint64_t word, std::uint64_t pattern) {
  const std::uint64_t x = word ^ pattern;
  return (x - kOnes) & ~x & kHighBits;
}

}  // namespace detail

// The offset of the first byte equal to a, b or c, or n; eight bytes at a time.
inline std::size_t findAny(const char* p, std::size_t n, char a, char b, char c) {
  const std::uint64_t pa = detail::kOnes * static_cast<unsigned char>(a);
  const std::uint64_t pb = detail::kOnes * static_cast<unsigned char>(b);
  const std::uint64_t pc = detail::kOnes * static_cast<unsigned char>(c);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t word = detail::load8(p + i);
    if (const std::uint64_t hit = detail::matches(word, pa) | detail::matches(word, pb) | detail::matches(word, pc)) {
      return i + static_cast<std::size_t>(std::countr_zero(hit) >> 3);
    }
  }
  for (; i < n; ++i) {
    if (p[i] == a || p[i] == b || p[i] == c) return i;
  }
  return n;
}

inline bool hasNonAscii(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= text.size(); i += 8) high |= detail::load8(text.data() + i);
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & detail::kHighBits) != 0;
}

// Walks text by the quote rules shared by every scan outside quotes: a double quote switches between
// outside and inside; inside, a backslash takes the next byte with it. Calls onOutside(i) for each
// occurrence of c or d outside quotes, until it returns false; returns whether the text ended inside
// quotes.
template <class OnOutside>
bool scanOutsideQuotes(std::string_view text, char c, char d, OnOutside onOutside) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (;;) {
    i += findAny(p + i, n - i, '"', c, d);
    if (i >= n) return false;
    if (p[i] != '"') {
      if (!onOutside(i)) return false;
      ++i;
      continue;
    }
    ++i;  // inside quotes
    for (;;) {
      i += findAny(p + i, n - i, '"', '\\', '\\');
      if (i >= n) return true;
      if (p[i] == '"') break;
      i += 2;  // the backslash and the byte after it
      if (i >= n) return true;
    }
    ++i;
  }
}

// Where c first occurs outside double quotes (inside, a backslash steps over the next byte), or npos.
[[nodiscard]] inline std::size_t findOutsideQuotes(std::string_view text, char c) {
  std::size_t found = std::string_view::npos;
  scanOutsideQuotes(text, c, c, [&](std::size_t at) {
    found = at;
    return false;
  });
  return found;
}

}  // namespace orvane::toon
