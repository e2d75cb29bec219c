// Character classes from generated range tables, and a strict UTF-8 decoder.
#include "toon/unicode.hpp"

#include <algorithm>
#include <iterator>

namespace orvane::toon::unicode {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "toon/unicode_tables.inc"

template <std::size_t N>
bool inRanges(const CodePointRange (&ranges)[N], char32_t cp) {
  const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                    [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return it != std::begin(ranges) && cp <= std::prev(it)->last;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of a well-formed sequence that a trailing white-space character would take, or 0.
std::size_t trailingWhiteSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return isWhiteSpace(last) ? 1 : 0;
  // Every non-ASCII white-space character is two or three bytes; its lead byte can never be the
  // continuation of an earlier sequence, so matching the suffix agrees with decoding from the front.
  for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
    if (text.size() < len) break;
    const Decoded d = decodeAt(text, text.size() - len);
    if (d.length == len && d.codePoint != Decoded::kInvalid && isWhiteSpace(d.codePoint)) return len;
  }
  return 0;
}

}  // namespace

Decoded decodeAt(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  const unsigned char b0 = s[0];
  constexpr Decoded invalid{Decoded::kInvalid, 1};
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2) return invalid;
  if (b0 < 0xE0) {
    if (left < 2 || !isContinuation(s[1])) return invalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (s[1] & 0x3F)), 2};
  }
  if (b0 < 0xF0) {
    if (left < 3 || !isContinuation(s[1]) || !isContinuation(s[2])) return invalid;
    if (b0 == 0xE0 && s[1] < 0xA0) return invalid;   // overlong
    if (b0 == 0xED && s[1] >= 0xA0) return invalid;  // surrogate
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F)), 3};
  }
  if (b0 < 0xF5) {
    if (left < 4 || !isContinuation(s[1]) || !isContinuation(s[2]) || !isContinuation(s[3])) return invalid;
    if (b0 == 0xF0 && s[1] < 0x90) return invalid;   // overlong
    if (b0 == 0xF4 && s[1] >= 0x90) return invalid;  // beyond U+10FFFF
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 | (s[3] & 0x3F)),
            4};
  }
  return invalid;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decodeAt(text, i);
    if (d.codePoint == Decoded::kInvalid) return false;
    i += d.length;
  }
  return true;
}

void appendReplacingInvalid(std::string& out, std::string_view text) {
  std::size_t i = 0;
  std::size_t copied = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decodeAt(text, i);
    if (d.codePoint == Decoded::kInvalid) {
      out.append(text.substr(copied, i - copied));
      out.append(kReplacement);
      copied = i + 1;
    }
    i += d.length;
  }
  out.append(text.substr(copied));
}

bool isLetter(char32_t cp) {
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

bool startsWithWhiteSpace(std::string_view text) {
  if (text.empty()) return false;
  const Decoded d = decodeAt(text, 0);
  return d.codePoint != Decoded::kInvalid && isWhiteSpace(d.codePoint);
}

bool endsWithWhiteSpace(std::string_view text) { return trailingWhiteSpaceLength(text) != 0; }

std::string_view trim(std::string_view text) {
  if (text.empty()) return text;
  const auto first = static_cast<unsigned char>(text.front());
  const auto last = static_cast<unsigned char>(text.back());
  if (first < 0x80 && last < 0x80 && !isWhiteSpace(first) && !isWhiteSpace(last)) return text;
  while (!text.empty()) {
    const Decoded d = decodeAt(text, 0);
    if (d.codePoint == Decoded::kInvalid || !isWhiteSpace(d.codePoint)) break;
    text.remove_prefix(d.length);
  }
  while (const std::size_t len = trailingWhiteSpaceLength(text)) text.remove_suffix(len);
  return text;
}

}  // namespace orvane::toon::unicode
