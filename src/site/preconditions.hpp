// Conditional requests for static files: the preconditions against the file's modification time.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::site {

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

}  // namespace orvane::site
