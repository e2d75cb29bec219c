// HTTP dates, preconditions, Range parsing and multipart framing.
#include "site/conditions.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using orvane::site::ByteRange;
using orvane::site::ConditionalHeaders;
using orvane::site::Precondition;
using orvane::site::RangeRequest;

// Runs the date, precondition, range and multipart functions over tables of inputs and expected
// results, with a trace naming the failing row. The dates turn on this one instant: it is the
// expected value for the three written forms, and the modification time against which the
// precondition rows set dates one second earlier, equal and one second later. The multipart test
// instead assembles a whole body and compares it with the announced length.
constexpr std::int64_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, ReadsAllThreeFormsAndRefusesOthers) {
  // The first three rows name one instant, so the forms must agree, and the two-digit 94 must be
  // read as 1994. The February rows cover each branch of the leap year rule: 2025 and 1900 are
  // refused, 2024 and 2000 accepted.
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
      {"Sun Nov  6 08:49:37 1994", kNov6},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", kNov6},
      {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      // Dates of the right shape that name no real time are not HTTP-dates.
      {"Thu, 31 Apr 2025 10:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Fri, 29 Feb 2025 10:00:00 GMT", std::nullopt},
      {"Thu, 29 Feb 2024 10:00:00 GMT", 1709200800},
      {"Thu, 29 Feb 1900 10:00:00 GMT", std::nullopt},
      {"Tue, 29 Feb 2000 10:00:00 GMT", 951818400},
      {"Thursday, 31-Apr-25 10:00:00 GMT", std::nullopt},
      {"Thu Apr 31 10:00:00 2025", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(orvane::site::parseHttpDate(c.text), c.seconds);
  }
}

TEST(HttpDate, WritesTheFixedForm) {
  EXPECT_EQ(orvane::site::formatHttpDate(kNov6), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Zero is a normal time to format, though evaluateConditions takes it as unknown. Its tm_wday of
  // 4 maps to index 3, "Thu".
  EXPECT_EQ(orvane::site::formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(Preconditions, FollowTheStandardOrder) {
  // ConditionalHeaders holds views, so these strings must outlive the table that refers to them.
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string same = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string after = "Sun, 06 Nov 1994 08:49:38 GMT";
  // Rows with two headers check precedence: in each, the date alone would give 412 or 304, but the
  // entity tag header present makes it unread.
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
    // rangeAllowed has a meaning only when the request proceeds, so the value in the 304 and 412
    // rows is not compared.
    if (c.result == Precondition::Proceed) {
      EXPECT_EQ(outcome.rangeAllowed, c.rangeAllowed);
    }
  }
}

TEST(Preconditions, DateConditionsNeedAKnownModificationTime) {
  // With the time taken literally, 0 would be earlier than the date and give 304; Proceed shows
  // that the condition was skipped.
  const auto outcome = orvane::site::evaluateConditions({.ifModifiedSince = "Sun, 06 Nov 1994 08:49:37 GMT"}, 0);
  EXPECT_EQ(outcome.result, Precondition::Proceed);
}

TEST(RangeHeader, ParsesSpecsAgainstTheSize) {
  using Kind = RangeRequest::Kind;
  // Covers the three kinds and their borders. With 10 bytes the last position is 9, so "10-"
  // misses while "8-100" is clipped to two bytes. Numbers too large for 64 bits saturate: as a
  // start they lie beyond the end, as an end they are clipped. "Bytes = 0-0 , 2-3,,-1" shows that
  // letter case, blanks and empty entries do not matter.
  const struct {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"bytes=0-4", 10, Kind::Satisfiable, {{0, 5}}},
      {"bytes=5-", 10, Kind::Satisfiable, {{5, 5}}},
      {"bytes=-3", 10, Kind::Satisfiable, {{7, 3}}},
      {"bytes=-30", 10, Kind::Satisfiable, {{0, 10}}},
      {"bytes=8-100", 10, Kind::Satisfiable, {{8, 2}}},
      {"Bytes = 0-0 , 2-3,,-1", 10, Kind::Satisfiable, {{0, 1}, {2, 2}, {9, 1}}},
      {"bytes=20-30,3-3", 10, Kind::Satisfiable, {{3, 1}}},
      {"bytes=10-", 10, Kind::Unsatisfiable, {}},
      {"bytes=10-20,30-", 10, Kind::Unsatisfiable, {}},
      {"bytes=-0", 10, Kind::Unsatisfiable, {}},
      {"bytes=0-", 0, Kind::Unsatisfiable, {}},
      {"bytes=99999999999999999999999-", 10, Kind::Unsatisfiable, {}},
      {"bytes=0-99999999999999999999999", 10, Kind::Satisfiable, {{0, 10}}},
      {"bytes=5-4", 10, Kind::Ignored, {}},
      {"bytes=a-b", 10, Kind::Ignored, {}},
      {"bytes=1", 10, Kind::Ignored, {}},
      {"bytes=+1-2", 10, Kind::Ignored, {}},
      {"bytes=", 10, Kind::Ignored, {}},
      {"items=0-1", 10, Kind::Ignored, {}},
      {"0-1", 10, Kind::Ignored, {}},
  };
  for (const auto& c : cases) {
    // The size belongs in the trace, because the same header can be satisfiable for one size and
    // not for another.
    SCOPED_TRACE(testing::Message() << c.header << " of " << c.size);
    const RangeRequest parsed = orvane::site::parseRange(c.header, c.size);
    EXPECT_EQ(parsed.kind, c.kind);
    // Compared for each kind, so an ignored or unsatisfiable header must also leave no ranges
    // behind.
    EXPECT_EQ(parsed.ranges, c.ranges);
  }
}

TEST(Multipart, LengthMatchesTheFramedBody) {
  const std::vector<ByteRange> ranges = {{0, 2}, {5, 3}};
  const auto layout = orvane::site::multipartLayout(ranges, 10, "text/plain; charset=utf-8", "XYZ");
  // The data between the heads must have the lengths of the ranges, 2 and 3: "ab" is bytes 0-1 and
  // "fgh" bytes 5-7 of "abcdefghij".
  const std::string body = layout.partHeads[0] + "ab" + layout.partHeads[1] + "fgh" + layout.closing;
  EXPECT_EQ(body,
            "--XYZ\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\nab"
            "\r\n--XYZ\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 5-7/10\r\n\r\nfgh"
            "\r\n--XYZ--\r\n");
  // The layout never holds the file's bytes, so this shows that their lengths were added to those
  // of the heads and the closing.
  EXPECT_EQ(layout.contentLength, body.size());
}

}  // namespace
