// Character classes from generated range tables.
#include "toon/unicode.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace orvane::toon::unicode {
namespace {

// Answers ASCII code points by direct comparison and looks up the others by binary search in
// tables of ranges whose two ends are both included.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "toon/unicode_tables.inc"

template <std::size_t N>
bool inRanges(const CodePointRange (&ranges)[N], char32_t cp) {
  // Finds the first range that starts after cp, so the one before it is the sole candidate. This
  // needs ranges in ascending order without overlap.
  const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                    [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return it != std::begin(ranges) && cp <= std::prev(it)->last;
}

}  // namespace

bool isLetter(char32_t cp) {
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61).
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  return inRanges(kLetterRanges, cp);
}

bool isDecimalDigit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return inRanges(kDecimalDigitRanges, cp);
}

bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  return inRanges(kPrintableRanges, cp);
}

}  // namespace orvane::toon::unicode
