// Trimming white space at the front and at the back of UTF-8 texts.
#include "text/white_space.hpp"

#include "text/utf8.hpp"

namespace orvane::text {
namespace {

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
    if (d.length == len && d.valid() && isWhiteSpace(d.codePoint)) return len;
  }
  return 0;
}

}  // namespace

bool startsWithWhiteSpace(std::string_view text) {
  if (text.empty()) return false;
  const Decoded d = decodeAt(text, 0);
  return d.valid() && isWhiteSpace(d.codePoint);
}

bool endsWithWhiteSpace(std::string_view text) { return trailingWhiteSpaceLength(text) != 0; }

std::string_view trim(std::string_view text) {
  if (text.empty()) return text;
  const auto first = static_cast<unsigned char>(text.front());
  const auto last = static_cast<unsigned char>(text.back());
  if (first < 0x80 && last < 0x80 && !isWhiteSpace(first) && !isWhiteSpace(last)) return text;
  while (!text.empty()) {
    const Decoded d = decodeAt(text, 0);
    if (!d.valid() || !isWhiteSpace(d.codePoint)) break;
    text.remove_prefix(d.length);
  }
  while (const std::size_t len = trailingWhiteSpaceLength(text)) text.remove_suffix(len);
  return text;
}

bool isBlank(std::string_view text) {
  if (text.empty()) return true;
  const auto first = static_cast<unsigned char>(text.front());
  if (first < 0x80 && !isWhiteSpace(first)) return false;
  return trim(text).empty();
}

std::string_view trimBlanks(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

}  // namespace orvane::text
