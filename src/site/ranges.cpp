// The Range header read against a file's size.
#include "site/ranges.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/white_space.hpp"

namespace orvane::site {

// Turns a Range header into start and length pairs clipped to the file, and formats one such pair
// for Content-Range. One malformed range anywhere discards those already collected and gives
// Ignored, while well-formed ranges that all miss the file give Unsatisfiable.
RangeRequest parseRange(std::string_view header, std::uint64_t size) {
  header = text::trimBlanks(header);
  const std::size_t equals = header.find('=');
  if (equals == std::string_view::npos ||
      !text::equalsIgnoreCase(text::trimBlanks(header.substr(0, equals)), "bytes")) {
    return {};
  }

  RangeRequest out;
  bool anySpec = false;
  std::string_view list = header.substr(equals + 1);
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view rangeText = text::trimBlanks(list.substr(0, comma));
    if (!rangeText.empty()) {
      anySpec = true;
      const std::size_t dash = rangeText.find('-');
      if (dash == std::string_view::npos) return {};
      const std::string_view firstText = text::trimBlanks(rangeText.substr(0, dash));
      const std::string_view lastText = text::trimBlanks(rangeText.substr(dash + 1));
      if (firstText.empty()) {
        const auto suffix = text::parseWholeSaturating<std::uint64_t>(lastText);
        if (!suffix) return {};
        if (*suffix > 0 && size > 0) {
          // A suffix longer than the file selects all of it: "-30" of 10 bytes gives start 0 and
          // length 10.
          const std::uint64_t length = std::min(*suffix, size);
          out.ranges.push_back({size - length, length});
        }
      } else {
        const auto first = text::parseWholeSaturating<std::uint64_t>(firstText);
        if (!first) return {};
        std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
        if (!lastText.empty()) {
          const auto parsed = text::parseWholeSaturating<std::uint64_t>(lastText);
          if (!parsed || *parsed < *first) return {};
          last = *parsed;
        }
        if (*first < size) {
          // Here size is at least 1, because first lies below it, so size - 1 cannot wrap. "8-100"
          // of 10 gives last 9 and length 2.
          last = std::min(last, size - 1);
          out.ranges.push_back({*first, last - *first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Only empty items were found, as in "bytes=", which counts as malformed and not as
  // unsatisfiable.
  if (!anySpec) return {};
  out.kind = out.ranges.empty() ? RangeRequest::Kind::Unsatisfiable : RangeRequest::Kind::Satisfiable;
  return out;
}

// The last position is inclusive, so start 8 and length 2 of 10 give "bytes 8-9/10". The length
// must be at least 1.
std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size);
}

}  // namespace orvane::site
