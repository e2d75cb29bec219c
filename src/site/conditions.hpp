// Conditional requests and byte ranges for static files: HTTP dates, preconditions against the
// file's modification time, the Range header and the layout of a multipart/byteranges body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::site {

// Seconds since the epoch from an HTTP date in any of its three forms (IMF-fixdate, RFC 850,
// asctime); nullopt when the text is none of them.
[[nodiscard]] std::optional<std::int64_t> parseHttpDate(std::string_view text);

// The IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string formatHttpDate(std::int64_t secondsSinceEpoch);

// The request's conditional header values ("" when absent).
struct ConditionalHeaders {
  std::string_view ifMatch = {};
  std::string_view ifUnmodifiedSince = {};
  std::string_view ifNoneMatch = {};
  std::string_view ifModifiedSince = {};
  std::string_view ifRange = {};
};

enum class Precondition {
  Proceed,      // answer normally
  NotModified,  // 304
  Failed,       // 412
};

struct ConditionOutcome {
  Precondition result = Precondition::Proceed;
  bool rangeAllowed = true;  // false when If-Range does not hold: the Range header is then ignored
};

// Evaluates the preconditions in the standard order (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, then If-Range) for a resource that exists, has no entity tag and was last
// modified at modifiedAt (seconds; 0 or less: unknown, so date conditions are not evaluated).
[[nodiscard]] ConditionOutcome evaluateConditions(const ConditionalHeaders& headers, std::int64_t modifiedAt);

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

// The framing of a multipart/byteranges body: part i is partHeads[i] followed by the bytes of
// range i; closing follows the last part.
struct MultipartLayout {
  std::vector<std::string> partHeads;
  std::string closing;
  std::uint64_t contentLength = 0;
};

[[nodiscard]] MultipartLayout multipartLayout(const std::vector<ByteRange>& ranges, std::uint64_t size,
                                              std::string_view contentType, std::string_view boundary);

}  // namespace orvane::site
