// The number form and the bare-key form.
#include "toon/syntax.hpp"

#include <cstddef>

#include "text/utf8.hpp"
#include "toon/unicode.hpp"

namespace orvane::toon {

// One cursor moves over the parts in order, and each run of digits needs at least one, so "1.",
// ".5" and "1e" fail. Leading zeros pass: callers that treat "007" as text must check for that
// themselves.
bool isNumberForm(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto digits = [&] {
    const std::size_t start = i;
    while (i < n && isAsciiDigit(s[i])) ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

bool isBareKey(std::string_view key) {
  if (key.empty()) return false;
  std::size_t i = 0;
  while (i < key.size()) {
    const text::Decoded d = text::decodeAt(key, i);
    if (d.codePoint == text::Decoded::kInvalid) return false;
    const char32_t cp = d.codePoint;
    // Digits and dots are refused only in first place: "a.1" is bare, "1a" is not.
    const bool ok = cp == '_' || unicode::isLetter(cp) || (i != 0 && (cp == '.' || unicode::isDecimalDigit(cp)));
    if (!ok) return false;
    i += d.length;
  }
  return true;
}

}  // namespace orvane::toon
