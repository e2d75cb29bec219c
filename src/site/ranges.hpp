// Byte ranges of a static file: the Range header and the Content-Range of one range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::site {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangeRequest {
  enum class Kind {
    Ignored,        // no usable Range header (absent, another unit, malformed): send the whole file
    Unsatisfiable,  // 416 with "bytes */SIZE"
    Satisfiable,    // 206 with these ranges, in the order asked
  };
  Kind kind = Kind::Ignored;
  std::vector<ByteRange> ranges;
};

// Parses a Range header value against a resource of size bytes. Ranges that start at or beyond the
// end are dropped; the others are clipped to the end.
[[nodiscard]] RangeRequest parseRange(std::string_view header, std::uint64_t size);

// The "Content-Range" value of one range: "bytes FIRST-LAST/SIZE".
[[nodiscard]] std::string contentRange(const ByteRange& range, std::uint64_t size);

}  // namespace orvane::site
