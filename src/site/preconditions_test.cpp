// Preconditions against a file's modification time.
#include "site/preconditions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::site::ConditionalHeaders;
using orvane::site::Precondition;

// Runs evaluateConditions on single headers and on pairs of them against one fixed modification
// time, checking the outcome and whether a range may still be sent. The dates in the table lie one
// second before, exactly on and one second after that time, so the comparisons are tested at their
// boundary. A separate test covers an unknown modification time.
constexpr std::int64_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(Preconditions, FollowTheStandardOrder) {
  // The table holds string_views into these strings, so they must outlive it.
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string same = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string after = "Sun, 06 Nov 1994 08:49:38 GMT";
  const struct {
    const char* name;
    ConditionalHeaders headers;
    Precondition result;
    bool rangeAllowed;
  } cases[] = {
      {"none", {}, Precondition::Proceed, true},
      {"modified since earlier", {.ifModifiedSince = before}, Precondition::Proceed, true},
      {"not modified since same second", {.ifModifiedSince = same}, Precondition::NotModified, false},
      {"not modified since later", {.ifModifiedSince = after}, Precondition::NotModified, false},
      {"bad date ignored", {.ifModifiedSince = "yesterday"}, Precondition::Proceed, true},
      {"impossible date ignored", {.ifModifiedSince = "Thu, 31 Apr 2025 10:00:00 GMT"}, Precondition::Proceed, true},
      {"leap second ignored", {.ifModifiedSince = "Sun, 06 Nov 1994 08:49:60 GMT"}, Precondition::Proceed, true},
      {"unmodified since earlier fails", {.ifUnmodifiedSince = before}, Precondition::Failed, false},
      {"unmodified since same", {.ifUnmodifiedSince = same}, Precondition::Proceed, true},
      {"if-match star", {.ifMatch = "*"}, Precondition::Proceed, true},
      {"if-match tag fails", {.ifMatch = "\"abc\""}, Precondition::Failed, false},
      {"if-match wins over unmodified-since", {.ifMatch = "*", .ifUnmodifiedSince = before}, Precondition::Proceed,
       true},
      {"if-none-match star", {.ifNoneMatch = "*"}, Precondition::NotModified, false},
      {"if-none-match tag overrides modified-since", {.ifNoneMatch = "\"x\"", .ifModifiedSince = after},
       Precondition::Proceed, true},
      {"if-range same date", {.ifRange = same}, Precondition::Proceed, true},
      {"if-range other date", {.ifRange = before}, Precondition::Proceed, false},
      {"if-range entity tag", {.ifRange = "\"abc\""}, Precondition::Proceed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = orvane::site::evaluateConditions(c.headers, kNov6);
    EXPECT_EQ(outcome.result, c.result);
    // The range flag matters only when the request proceeds, so the value in the other rows of the
    // table is not compared.
    if (c.result == Precondition::Proceed) {
      EXPECT_EQ(outcome.rangeAllowed, c.rangeAllowed);
    }
  }
}

TEST(Preconditions, DateConditionsNeedAKnownModificationTime) {
  // A time of 0 means unknown. Were it compared as a real time, 0 would lie before the header's
  // date and the result would be NotModified instead of Proceed.
  const auto outcome = orvane::site::evaluateConditions({.ifModifiedSince = "Sun, 06 Nov 1994 08:49:37 GMT"}, 0);
  EXPECT_EQ(outcome.result, Precondition::Proceed);
}

}  // namespace
