/*
 * Checks the log line and its time text by exact comparison. A table of requests goes through
 * appendCombinedLine, each compared with the whole line it must give, so a change in spacing,
 * quoting or escaping shows up. The line cases take a fixed time text and do not depend on the
 * clock or the time zone. combinedTime is checked apart from them, by changing the process's TZ
 * variable and putting it back at the end.
 */
#include "access_log/combined.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using orvane::access_log::appendCombinedLine;
using orvane::access_log::combinedTime;

// A case names only what differs from a plain GET of "/". Designated initializers must follow the
// order of these fields, so a new field has to go where the cases can still name theirs in order.
struct LineCase {
  const char* name;
  const char* method = "GET";
  const char* target = "/";
  int version = 11;
  const char* referer = nullptr;
  const char* userAgent = nullptr;
  int status = 200;
  std::uint64_t bytes = 0;
  const char* visitor = "203.0.113.9";
  // Has no default: a case that left it out would hold a null pointer, which must not be joined to
  // a std::string.
  const char* expected;
};

TEST(CombinedLine, FieldsAsLogToolsReadThem) {
  constexpr const char* kTime = "05/Jan/2027:12:09:13 +0700";
  const LineCase cases[] = {
      {.name = "a page",
       .target = "/blog/?page=2",
       .referer = "https://example.org/",
       .userAgent = "Mozilla/5.0 (X11; Linux x86_64) Firefox/133.0",
       .bytes = 2048,
       .expected = "203.0.113.9 - - [05/Jan/2027:12:09:13 +0700] \"GET /blog/?page=2 HTTP/1.1\" 200 2048 "
                   "\"https://example.org/\" \"Mozilla/5.0 (X11; Linux x86_64) Firefox/133.0\"\n"},
      {.name = "no body, no Referer, no User-Agent",
       .method = "HEAD",
       .status = 304,
       .expected = "203.0.113.9 - - [05/Jan/2027:12:09:13 +0700] \"HEAD / HTTP/1.1\" 304 - \"-\" \"-\"\n"},
      {.name = "HTTP/2 and HTTP/1.0",
       .target = "/a",
       .version = 20,
       .userAgent = "h2load",
       .status = 404,
       .bytes = 19,
       .visitor = "2001:db8::1",
       .expected = "2001:db8::1 - - [05/Jan/2027:12:09:13 +0700] \"GET /a HTTP/2.0\" 404 19 \"-\" \"h2load\"\n"},
      {.name = "HTTP/1.0",
       .version = 10,
       .expected = "203.0.113.9 - - [05/Jan/2027:12:09:13 +0700] \"GET / HTTP/1.0\" 200 - \"-\" \"-\"\n"},
      {.name = "a forged field cannot end its quotes or the line",
       .referer = "x\" 500 1 \"evil",
       .userAgent = "a\\b\r\n203.0.113.1 - - [01/Jan/2027:00:00:00 +0000] \"GET /admin HTTP/1.1\" 200 1 \"-\" \"-\"",
       .expected = "203.0.113.9 - - [05/Jan/2027:12:09:13 +0700] \"GET / HTTP/1.1\" 200 - \"x\\x22 500 1 \\x22evil\" "
                   "\"a\\x5Cb\\x0D\\x0A203.0.113.1 - - [01/Jan/2027:00:00:00 +0000] \\x22GET /admin HTTP/1.1\\x22 200 1 "
                   "\\x22-\\x22 \\x22-\\x22\"\n"},
      {.name = "a method with a blank and a quote",
       .method = "G T\"",
       .target = "/\x7f",
       .status = 405,
       .expected = "203.0.113.9 - - [05/Jan/2027:12:09:13 +0700] \"G T\\x22 /\\x7F HTTP/1.1\" 405 - \"-\" \"-\"\n"},
      {.name = "UTF-8 is kept as it came",
       .userAgent = "Peramban \xC3\xA9",
       .expected = "203.0.113.9 - - [05/Jan/2027:12:09:13 +0700] \"GET / HTTP/1.1\" 200 - \"-\" \"Peramban \xC3\xA9\"\n"},
      {.name = "no visitor address", .visitor = "",
       .expected = "- - - [05/Jan/2027:12:09:13 +0700] \"GET / HTTP/1.1\" 200 - \"-\" \"-\"\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::server::Request req;
    req.method = c.method;
    req.target = c.target;
    req.version = c.version;
    // A null pointer leaves the header out altogether, so these cases reach the "-" of an absent
    // field.
    if (c.referer != nullptr) req.headers.add("Referer", c.referer);
    if (c.userAgent != nullptr) req.headers.add("User-Agent", c.userAgent);
    // Text already in the string must survive, which shows that the line is appended and does not
    // replace it.
    std::string line = "kept|";
    appendCombinedLine(line, c.visitor, kTime, req, c.status, c.bytes);
    EXPECT_EQ(line, std::string("kept|") + c.expected);
  }
}

TEST(CombinedTime, LocalTimeWithItsOffset) {
  const char* before = std::getenv("TZ");
  // Copied, because the setenv calls below may invalidate the pointer getenv gave.
  const std::string saved = before != nullptr ? before : "";
  const std::time_t when = 1799125753;  // 2027-01-05 05:09:13 UTC
  ::setenv("TZ", "WIB-7", 1);
  ::tzset();
  // The sign in a POSIX TZ value counts westwards, so WIB-7 is seven hours ahead of UTC: 05:09:13
  // becomes 12:09:13. localtime_r need not read TZ again by itself, hence tzset after each change.
  EXPECT_EQ(combinedTime(when), "05/Jan/2027:12:09:13 +0700");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(combinedTime(when), "05/Jan/2027:05:09:13 +0000");
  ::setenv("TZ", "NST+3:30", 1);
  ::tzset();
  // NST+3:30 is behind UTC: 05:09:13 less 3:30 is 01:39:13, with an offset that is not a whole
  // hour.
  EXPECT_EQ(combinedTime(when), "05/Jan/2027:01:39:13 -0330");
  // An unset TZ and an empty one mean different things, so the pointer decides here, not the saved
  // text.
  if (before != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
