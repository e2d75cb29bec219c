// The statistics endpoint against the real server, from a page-view file whose figures are known.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/test_server.hpp"
#include "support/user_agents.hpp"
#include "toon/document.hpp"
#include "views/view_record.hpp"

namespace {

using orvane::testing::httpRequest;
using orvane::testing::ScratchDir;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;

constexpr const char* kChrome = orvane::testing::kChromeOnWindows;
constexpr const char* kIPhone = orvane::testing::kSafariOnIPhone;
constexpr const char* kFirefox = orvane::testing::kFirefoxOnLinux;

struct Row {
  const char* path;
  const char* ip;
  const char* userAgent;
  int daysAgo;
  int second;  // of that day, UTC
};

// What the page-view file holds. The server runs in UTC, so its days are UTC days.
const Row kRows[] = {
    {"/old.html", "192.0.2.1:1000", kChrome, 40, 3600},  // before the 30 days: totals only
    {"/blog/", "198.51.100.10:1000", kChrome, 29, 7200},
    {"/", "198.51.100.9:1000", kFirefox, 1, 100},
    {"/about.html", "198.51.100.9:1001", kFirefox, 1, 200},
    {"/", "203.0.113.5:40001", kChrome, 0, 1},
    {"/", "203.0.113.5:40002", kChrome, 0, 2},  // the same visitor from another port
    {"/about.html", "[2001:db8::7]:5000", kIPhone, 0, 3},
    {"/", "[2001:db8::7]:5001", kIPhone, 0, 4},
    // A scanner with a browser's user agent probes for files the site does not have, and for the
    // data directory, which it does not serve: they count as views but are never listed.
    {"/wp-login.php", "192.0.2.66:4444", kChrome, 0, 5},
    {"/wp-login.php", "192.0.2.66:4445", kChrome, 0, 6},
    {"/wp-login.php", "192.0.2.66:4446", kChrome, 0, 7},
    {"/wp-login.php", "192.0.2.66:4447", kChrome, 0, 8},
    {"/wp-login.php", "192.0.2.66:4448", kChrome, 0, 9},
    {"/.env", "192.0.2.66:4449", kChrome, 0, 10},
    {"/data/pageviews.toon", "192.0.2.66:4450", kChrome, 0, 11},
    // Automated clients, counted apart.
    {"/", "66.249.66.1:5555", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", 0, 12},
    {"/robots.txt", "66.249.66.1:5556", "Mozilla/5.0 (compatible; bingbot/2.0)", 2, 13},
    {"/", "192.0.2.77:6666", "curl/8.5.0", 0, 14},
    {"/about.html", "192.0.2.78:7777", "", 0, 15},
};

std::string stamp(std::int64_t day, int second) {
  const std::time_t when = static_cast<std::time_t>(day * 86400 + second);
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string date(std::int64_t day) { return stamp(day, 0).substr(0, 10); }

void writeSite(const ScratchDir& dir, std::int64_t today) {
  dir.write("index.html", "home");
  dir.write("about.html", "about");
  dir.write("old.html", "old");
  dir.write("blog/index.html", "blog");
  orvane::views::ViewsPayload payload;
  for (const Row& r : kRows) payload.Views.push_back({r.path, r.ip, r.userAgent, stamp(today - r.daysAgo, r.second)});
  auto text = orvane::views::encodeDocument(payload, orvane::toon::kDataFileOptions);
  ASSERT_TRUE(text) << text.error().message();
  dir.write("data/pageviews.toon", *text);
}

// The figures that change as the test records views of its own.
struct Expected {
  int views = 15;
  int todayViews = 11;
  int todayVisitors = 3;
  int aboutViews = 2;
  int firefox = 2;
  int empty = 1;
};

// The answer's "data" for these rows with today as given, from "since" on (the "time" value aside).
std::string expectedData(std::int64_t today, const Expected& e) {
  const std::map<int, std::pair<int, int>> byDaysAgo = {{29, {1, 1}}, {1, {2, 1}}, {0, {e.todayViews, e.todayVisitors}}};
  std::string days;
  for (int ago = 29; ago >= 0; --ago) {
    const auto it = byDaysAgo.find(ago);
    const auto [views, visitors] = it == byDaysAgo.end() ? std::pair{0, 0} : it->second;
    if (!days.empty()) days += ",";
    days += fmt::format(R"({{"date":"{}","views":{},"visitors":{}}})", date(today - ago), views, visitors);
  }
  return fmt::format(
      R"("since":"{}","views":{},"views_today":{},"days":[{}],)"
      R"("top_paths":[{{"path":"/","views":4}},{{"path":"/about.html","views":{}}},{{"path":"/blog/","views":1}}],)"
      R"("browsers":{{"Chrome":11,"Edge":0,"Firefox":{},"Internet Explorer":0,"Opera":0,"Other":0,"Safari":2,)"
      R"("Samsung Internet":0}},"systems":{{"Android":0,"ChromeOS":0,"Linux":{},"Other":0,"Windows":11,"iOS":2,)"
      R"("macOS":0}},"automated":{{"crawlers":2,"empty":{},"tools":1}}}}}})",
      stamp(today - 40, 3600), e.views, e.todayViews, days, e.aboutViews, e.firefox, e.firefox, e.empty);
}

std::int64_t utcDay(std::time_t when) { return static_cast<std::int64_t>(when) / 86400; }

// The body up to the "time" value, which is the server's clock; gives that value through `time`.
std::string bodyAfterTime(const std::string& body, std::string& time) {
  const std::string head = R"({"success":true,"data":{"time":")";
  if (!body.starts_with(head) || body.size() < head.size() + 22) return body;
  time = body.substr(head.size(), 20);
  return body.substr(head.size() + 22);
}

TEST(StatsEndpoint, AnswersTheKnownFiguresOfAPageViewFile) {
  // The rows are placed relative to today; should the date change while the test runs, it runs
  // again with the new date.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int64_t today = utcDay(std::time(nullptr));
    ScratchDir dir;
    writeSite(dir, today);
    ServerOptions options;
    options.workDir = dir.path();
    options.env = {{"TZ", "UTC0"}};
    TestServer server(options);

    auto answer = httpRequest(server.port(), "GET", "/api/stats");
    std::string time;
    const std::string rest = bodyAfterTime(answer.body, time);
    if (!time.empty() && date(today) != time.substr(0, 10)) continue;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    ASSERT_EQ(time.size(), 20u) << answer.body;
    EXPECT_EQ(rest, expectedData(today, {}) + "\n");

    // Views recorded while the server runs count at once; no text of a client leaves the server.
    EXPECT_EQ(httpRequest(server.port(), "GET", "/about.html", {}, {{"User-Agent", kFirefox}}).status, 200);
    EXPECT_EQ(httpRequest(server.port(), "POST", "/nothing-here").status, 404);
    auto later = httpRequest(server.port(), "GET", "/api/stats");
    const std::string laterRest = bodyAfterTime(later.body, time);
    if (date(today) != time.substr(0, 10)) continue;
    Expected e;
    e.views = 16;
    e.todayViews = 12;
    e.todayVisitors = 4;
    e.aboutViews = 3;
    e.firefox = 3;
    e.empty = 2;
    EXPECT_EQ(laterRest, expectedData(today, e) + "\n");
    for (const char* secret : {"203.0.113", "2001:db8", "127.0.0.1", "Mozilla", "Googlebot", "curl"}) {
      EXPECT_EQ(later.body.find(secret), std::string::npos) << secret;
    }
    return;
  }
  FAIL() << "the date changed during both attempts";
}

TEST(StatsEndpoint, StartsEmptyWithoutAPageViewFile) {
  ServerOptions options;
  options.env = {{"TZ", "UTC0"}};
  TestServer server(options);
  const auto answer = httpRequest(server.port(), "GET", "/api/stats");
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find(R"(,"views":0,"views_today":0,"days":[{"date":")"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find(R"("top_paths":[],)"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("since"), std::string::npos) << answer.body;
  // The endpoint itself is not a page view.
  const auto again = httpRequest(server.port(), "GET", "/api/stats");
  EXPECT_NE(again.body.find(R"(,"views":0,)"), std::string::npos) << again.body;
}

}  // namespace
