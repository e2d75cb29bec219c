// The preconditions of a request, in their standard order.
#include "site/preconditions.hpp"

#include "server/http_date.hpp"
#include "text/white_space.hpp"

namespace orvane::site {

namespace {

// Whether an If-Match or If-None-Match list holds "*".
bool listHasStar(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (text::trimBlanks(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

ConditionOutcome evaluateConditions(const ConditionalHeaders& headers, std::int64_t modifiedAt) {
  ConditionOutcome out;
  const bool knownTime = modifiedAt > 0;

  if (!text::trimBlanks(headers.ifMatch).empty()) {
    // The resource has no entity tag, so only "*" can match it.
    if (!listHasStar(headers.ifMatch)) return {Precondition::Failed, false};
  } else if (knownTime && !headers.ifUnmodifiedSince.empty()) {
    if (auto date = server::parseHttpDate(headers.ifUnmodifiedSince); date && modifiedAt > *date) {
      return {Precondition::Failed, false};
    }
  }

  if (!text::trimBlanks(headers.ifNoneMatch).empty()) {
    if (listHasStar(headers.ifNoneMatch)) return {Precondition::NotModified, false};
  } else if (knownTime && !headers.ifModifiedSince.empty()) {
    if (auto date = server::parseHttpDate(headers.ifModifiedSince); date && modifiedAt <= *date) {
      return {Precondition::NotModified, false};
    }
  }

  const std::string_view ifRange = text::trimBlanks(headers.ifRange);
  if (!ifRange.empty()) {
    // An entity tag can never match; a date must equal the modification time exactly.
    const auto date = server::parseHttpDate(ifRange);
    out.rangeAllowed = knownTime && date && *date == modifiedAt;
  }
  return out;
}

}  // namespace orvane::site
