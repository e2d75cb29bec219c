// Visitor statistics: the figures of a table of synthetic days, people against robots, periods, one
// path, concurrency and bounded memory.
#include "stats/visitor_stats.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "stats/calendar.hpp"
#include "stats/feed.hpp"
#include "support/scratch.hpp"
#include "support/user_agents.hpp"

namespace {

using namespace orvane::stats;

constexpr std::int64_t kToday = 20803;  // 2026-12-16
constexpr std::time_t kNow = kToday * 86400 + 15 * 3600;  // 15:00 UTC
constexpr const char* kChrome = orvane::testing::kChromeOnWindows;
constexpr const char* kIPhone = orvane::testing::kSafariOnIPhone;
constexpr const char* kFirefox = orvane::testing::kFirefoxOnLinux;
constexpr const char* kGooglebot = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";

std::time_t daysAgo(int days, int second = 36000) { return (kToday - days) * 86400 + second; }

// The statistics count days by the server's local date; these tests fix it to UTC.
class VisitorStatsTest : public testing::Test {
 private:
  // Being a fixture member, it is constructed before each test body and destroyed after it. In a
  // zone nine or more hours ahead of UTC, kNow at 15:00 would already be the next local day.
  orvane::testing::ScopedTimeZone zone_{"UTC0"};
};

// One request of a synthetic day, as the static-file handler reports it.
struct Request {
  int daysAgo;
  const char* visitor;
  const char* userAgent;
  const char* path;
  int status;
  const char* contentType;
  std::string referer = {};
  const char* query = "";
  const char* cookie = "";
};

const std::string kOwnCookie = std::string(kIgnoreCookie) + "=0123456789abcdef";

FeedSettings feedSettings() {
  FeedSettings s;
  s.ignored = *AddressSet::parse("192.0.2.200, 10.9.0.0/16");
  s.ignoreCookie = "0123456789abcdef";
  s.ownHosts = {"www.example.org"};
  return s;
}

void feed(VisitorStats& stats, const std::vector<Request>& requests, const FeedSettings& settings = feedSettings()) {
  int second = 0;
  for (const Request& r : requests) {
    orvane::views::AnsweredView view;
    view.path = r.path;
    view.rawQuery = r.query;
    view.visitor = r.visitor;
    view.userAgent = r.userAgent;
    view.referer = r.referer;
    view.host = "example.org";
    view.cookie = r.cookie;
    view.contentType = r.contentType;
    view.status = r.status;
    Referrer referrer;
    Campaign campaign;
    Hit hit;
    if (hitOf(view, settings, daysAgo(r.daysAgo, 36000 + ++second), referrer, campaign, hit)) stats.record(hit);
  }
}

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kCss = "text/css; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

// Yesterday and today of a small site, with every kind of visitor.
std::vector<Request> syntheticDays() {
  return {
      // Yesterday: a person who loads the home page with its files.
      {1, "198.51.100.20", kFirefox, "/", 200, kHtml, "https://duckduckgo.com/"},
      {1, "198.51.100.20", kFirefox, "/css/site.css", 200, kCss, "https://example.org/"},
      // ... and a robot with a browser's user agent that reads pages only.
      {1, "192.0.2.66", kChrome, "/", 200, kHtml},
      {1, "192.0.2.66", kChrome, "/about.html", 200, kHtml},

      // Today. A person from a newsletter: the page, its stylesheet, a missing icon; then a page of
      // the site, and a broken link on it.
      {0, "203.0.113.5", kChrome, "/", 200, kHtml, "", "utm_source=news&utm_medium=email&utm_campaign=winter%20sale"},
      {0, "203.0.113.5", kChrome, "/css/site.css", 200, kCss, "https://example.org/"},
      {0, "203.0.113.5", kChrome, "/favicon.ico", 404, kText, "https://example.org/"},
      {0, "203.0.113.5", kChrome, "/about.html", 200, kHtml, "https://example.org/"},
      {0, "203.0.113.5", kChrome, "/gone.html", 404, kText, "https://example.org/about.html?x=1"},
      // A person from Google: a directory's index, then a script answered 304 (no type).
      {0, "2001:db8::7", kIPhone, "/blog/", 200, kHtml, "https://www.google.co.uk/search?q=orvane"},
      {0, "2001:db8::7", kIPhone, "/js/site.js", 304, ""},
      // A person who follows a dead link from another site, then finds the home page.
      {0, "198.51.100.9", kFirefox, "/old-post.html", 404, kText, "https://Blog.Example.NET/links"},
      {0, "198.51.100.9", kFirefox, "/", 200, kHtml, "https://blog.example.net/links"},
      {0, "198.51.100.9", kFirefox, "/css/site.css", 200, kCss, "https://www.example.org/"},
      // Yesterday's person returns: the browser keeps the files, so it fetches the page alone.
      {0, "198.51.100.20", kFirefox, "/about.html", 200, kHtml},
      // Robots with a browser's user agent: pages only, with referrers of their own making.
      {0, "192.0.2.66", kChrome, "/", 200, kHtml, "https://spam.example/"},
      {0, "192.0.2.67", kChrome, "/blog/", 200, kHtml, "https://spam.example/", "utm_source=spam"},
      // Crawlers, tools, a client without a user agent, and probes.
      {0, "66.249.66.1", kGooglebot, "/", 200, kHtml},
      {0, "66.249.66.1", kGooglebot, "/robots.txt", 200, kText},
      {0, "192.0.2.77", "curl/8.5.0", "/", 200, kHtml},
      {0, "192.0.2.78", "", "/about.html", 200, kHtml},
      {0, "192.0.2.90", kChrome, "/wp-login.php", 404, kText},
      {0, "192.0.2.90", kChrome, "/.env", 404, kText},
      // A redirect counts nowhere.
      {0, "203.0.113.5", kChrome, "/blog", 301, kText},
      // The owner: from an ignored address and prefix, and with the cookie.
      {0, "192.0.2.200", kChrome, "/", 200, kHtml},
      {0, "10.9.3.4", kChrome, "/", 200, kHtml},
      {0, "203.0.113.99", kChrome, "/", 200, kHtml, "", "", kOwnCookie.c_str()},
      // Hostile referrers: huge, not UTF-8, not a web address, HTML where a host should be. Each
      // from a person (the files follow).
      {0, "203.0.113.30", kChrome, "/", 200, kHtml, "https://" + std::string(64 * 1024, 'a') + ".com/"},
      {0, "203.0.113.30", kChrome, "/css/site.css", 200, kCss},
      {0, "203.0.113.31", kChrome, "/", 200, kHtml, "https://\xff\xfe.example/"},
      {0, "203.0.113.31", kChrome, "/css/site.css", 200, kCss},
      {0, "203.0.113.32", kChrome, "/", 200, kHtml, "javascript:alert(1)"},
      {0, "203.0.113.32", kChrome, "/css/site.css", 200, kCss},
      {0, "203.0.113.33", kChrome, "/", 200, kHtml, "https://<script>x</script>/"},
      {0, "203.0.113.33", kChrome, "/css/site.css", 200, kCss},
      {0, "203.0.113.34", kChrome, "/", 200, kHtml, "https://evil.example/<img src=x onerror=alert(1)>", "utm_campaign=%3Cb%3Ebold%3C%2Fb%3E"},
      {0, "203.0.113.34", kChrome, "/css/site.css", 200, kCss},
  };
}

// The figures the synthetic days must give, checked against a snapshot of the 30 days.
void expectSyntheticFigures(const StatsSnapshot& s) {
  // People's page views: yesterday 1; today 2 (newsletter) + 1 (Google) + 1 (dead link) + 1
  // (returning) + 5 (hostile referrers).
  EXPECT_EQ(s.totals.views, 11u);
  EXPECT_EQ(s.viewsToday, 10u);
  EXPECT_EQ(s.visitorsToday, 9u);
  EXPECT_EQ(s.totals.files, 1u + 1 + 1 + 1 + 1 + 5);  // yesterday's css; css, js, css, robots.txt; 5 css
  EXPECT_EQ(s.totals.missing, 5u);  // favicon, gone, old-post, wp-login, .env
  EXPECT_EQ(s.totals.noAssets, 2u + 2);
  EXPECT_EQ(s.totals.crawlers, 1u);
  EXPECT_EQ(s.totals.tools, 1u);
  EXPECT_EQ(s.totals.empty, 1u);
  // Direct: the newsletter's landing, the returning person, four hostile referrers.
  EXPECT_EQ(s.totals.direct, 6u);
  EXPECT_EQ(s.referrers, (std::vector<NamedCount>{{"DuckDuckGo", 1}, {"Google", 1}, {"blog.example.net", 1}, {"evil.example", 1}}));
  EXPECT_EQ(s.sources, (std::vector<NamedCount>{{"news", 1}}));
  EXPECT_EQ(s.mediums, (std::vector<NamedCount>{{"email", 1}}));
  EXPECT_EQ(s.campaigns, (std::vector<NamedCount>{{"<b>bold</b>", 1}, {"winter sale", 1}}));
  EXPECT_EQ(s.broken, (std::vector<BrokenLink>{{"/favicon.ico", "/", 1}, {"/gone.html", "/about.html", 1},
                                               {"/old-post.html", "blog.example.net", 1}}));
  EXPECT_EQ(s.paths, (std::vector<PathFigure>{{"/", 8}, {"/about.html", 2}, {"/blog/", 1}}));
  EXPECT_EQ(s.totals.browsers[static_cast<std::size_t>(Browser::Chrome)], 7u);
  EXPECT_EQ(s.totals.browsers[static_cast<std::size_t>(Browser::Safari)], 1u);
  EXPECT_EQ(s.totals.browsers[static_cast<std::size_t>(Browser::Firefox)], 3u);
  ASSERT_EQ(s.rows.size(), 30u);
  EXPECT_EQ(s.rows[28].counts.views, 1u);
  EXPECT_EQ(s.rows[28].counts.noAssets, 2u);
  EXPECT_EQ(s.rows[29].counts.views, 10u);
  EXPECT_EQ(s.rows[29].counts.automated(), 2u + 3);
}

TEST_F(VisitorStatsTest, FiguresOfSyntheticDays) {
  VisitorStats stats;
  feed(stats, syntheticDays());
  const StatsSnapshot s = stats.snapshot(kNow);
  expectSyntheticFigures(s);
  EXPECT_EQ(s.since, daysAgo(1, 36001));

  const PathReport home = stats.pathFigures(kNow, "/");
  EXPECT_EQ(home.views, 8u);
  ASSERT_EQ(home.rows.size(), 30u);
  EXPECT_EQ(home.rows[28].counts.views, 1u);
  EXPECT_EQ(home.rows[29].counts.views, 7u);
  EXPECT_EQ(home.rows[29].visitors, 7u);
  EXPECT_EQ(home.direct, 5u);
  EXPECT_EQ(home.referrers, (std::vector<NamedCount>{{"DuckDuckGo", 1}, {"blog.example.net", 1}, {"evil.example", 1}}));
}

TEST_F(VisitorStatsTest, ARobotIsAPersonOnceItsFirstFileArrivesButClosedDaysNeverChange) {
  VisitorStats stats;
  feed(stats, {{1, "192.0.2.1", kChrome, "/", 200, kHtml, "https://news.ycombinator.com/"}});
  feed(stats, {{0, "192.0.2.2", kChrome, "/a.html", 200, kHtml, "https://news.ycombinator.com/"},
               {0, "192.0.2.2", kChrome, "/b.html", 200, kHtml}});
  StatsSnapshot s = stats.snapshot(kNow);
  EXPECT_EQ(s.totals.views, 0u);
  EXPECT_EQ(s.totals.noAssets, 3u);
  // Its icon arrives (missing: a browser asks for it all the same).
  feed(stats, {{0, "192.0.2.2", kChrome, "/favicon.ico", 404, kText}});
  // Yesterday's visitor from the same address with its files: today it is a person, yesterday stays.
  feed(stats, {{0, "192.0.2.1", kChrome, "/js/site.js", 200, "text/javascript"}});
  s = stats.snapshot(kNow);
  EXPECT_EQ(s.totals.views, 2u);
  EXPECT_EQ(s.totals.noAssets, 1u);
  EXPECT_EQ(s.rows[28].counts.noAssets, 1u);
  EXPECT_EQ(s.referrers, (std::vector<NamedCount>{{"Hacker News", 1}}));
  EXPECT_EQ(s.totals.direct, 1u);
  EXPECT_EQ(s.paths, (std::vector<PathFigure>{{"/a.html", 1}, {"/b.html", 1}}));
  EXPECT_EQ(s.visitorsToday, 1u);
}

TEST_F(VisitorStatsTest, RemembersForThirtyDaysWhoFetchedFiles) {
  VisitorStats stats;
  feed(stats, {{29, "192.0.2.1", kChrome, "/", 200, kHtml}, {29, "192.0.2.1", kChrome, "/s.css", 200, kCss},
               {2, "192.0.2.2", kChrome, "/", 200, kHtml}, {2, "192.0.2.2", kChrome, "/s.css", 200, kCss}});
  // The memory moves across a restart with the closed days.
  VisitorStats restarted;
  restarted.restore(stats.closedDays(), stats.remembered(), stats.since());
  feed(restarted, {{0, "192.0.2.1", kChrome, "/", 200, kHtml}, {0, "192.0.2.2", kChrome, "/", 200, kHtml}});
  const StatsSnapshot s = restarted.snapshot(kNow);
  // 29 days ago is still within the 30 days the memory covers.
  EXPECT_EQ(s.viewsToday, 2u);
  VisitorStats later;
  later.restore(stats.closedDays(), stats.remembered(), stats.since());
  feed(later, {{-1, "192.0.2.1", kChrome, "/", 200, kHtml}, {-1, "192.0.2.2", kChrome, "/", 200, kHtml}});
  const StatsSnapshot t = later.snapshot(kNow + 86400);
  EXPECT_EQ(t.viewsToday, 1u);
  EXPECT_EQ(t.totals.noAssets, 1u);
}

TEST_F(VisitorStatsTest, DaysCloseAsTimePassesAndPeriodsSumThem) {
  VisitorStats stats;
  std::vector<DaySummary> closedSeen;
  stats.setOnClose([&](const DaySummary& d) { closedSeen.push_back(d); });
  for (int ago : {400, 200, 40, 8, 6, 1, 0}) {
    feed(stats, {{ago, "192.0.2.1", kChrome, "/", 200, kHtml}, {ago, "192.0.2.1", kChrome, "/s.css", 200, kCss}});
  }
  EXPECT_EQ(closedSeen.size(), 6u);
  EXPECT_EQ(stats.snapshot(kNow, Period::Days7).totals.views, 3u);
  EXPECT_EQ(stats.snapshot(kNow, Period::Days7).rows.size(), 7u);
  EXPECT_EQ(stats.snapshot(kNow, Period::Days30).totals.views, 4u);
  const StatsSnapshot year = stats.snapshot(kNow, Period::Months12);
  ASSERT_EQ(year.rows.size(), 12u);
  EXPECT_TRUE(year.rows.front().month);
  EXPECT_EQ(dateText(year.rows.front().day), "2026-01-01");
  EXPECT_EQ(dateText(year.rows.back().day), "2026-12-01");
  EXPECT_EQ(year.rows.back().counts.views, 4u);  // 8, 6, 1 and 0 days ago are all in December
  EXPECT_EQ(year.totals.views, 6u);             // 200 days ago is in June; 400 is before
  const StatsSnapshot all = stats.snapshot(kNow, Period::All);
  EXPECT_EQ(all.totals.views, 7u);
  EXPECT_EQ(dateText(all.rows.front().day), "2025-11-01");

  // Midnight passes with no view: today becomes a closed day, and stays one.
  stats.tick(kNow + 86400);
  EXPECT_EQ(closedSeen.size(), 7u);
  EXPECT_EQ(stats.snapshot(kNow + 86400).viewsToday, 0u);
  EXPECT_EQ(stats.snapshot(kNow + 86400).rows[28].counts.views, 1u);
  // A late hit of a closed day counts in the open one.
  feed(stats, {{0, "192.0.2.9", kChrome, "/late.html", 200, kHtml}, {0, "192.0.2.9", kChrome, "/s.css", 200, kCss}});
  EXPECT_EQ(stats.snapshot(kNow + 86400).rows[28].counts.views, 1u);
  EXPECT_EQ(stats.snapshot(kNow + 86400).viewsToday, 1u);
}

TEST_F(VisitorStatsTest, TheLogsViewsAreSortedByTheirPaths) {
  VisitorStats stats;
  stats.record("/", "10.0.0.1:1", kChrome, daysAgo(0));
  stats.record("/css/site.css", "10.0.0.1:2", kChrome, daysAgo(0));
  stats.record("/docs/", "10.0.0.1:3", kChrome, daysAgo(0));
  stats.record("/paper.pdf", "10.0.0.1:4", kChrome, daysAgo(0));
  stats.record("/", "10.0.0.2:1", kChrome, daysAgo(0));  // pages only: no_assets
  const StatsSnapshot s = stats.snapshot(kNow);
  EXPECT_EQ(s.totals.views, 2u);
  EXPECT_EQ(s.totals.files, 2u);
  EXPECT_EQ(s.totals.noAssets, 1u);
  EXPECT_EQ(s.totals.direct, 0u);  // the log knows no Referer
}

TEST_F(VisitorStatsTest, ClearForgetsEverything) {
  VisitorStats stats;
  feed(stats, syntheticDays());
  stats.clear();
  const StatsSnapshot s = stats.snapshot(kNow);
  EXPECT_EQ(s.totals, Counts{});
  EXPECT_FALSE(s.since.has_value());
  EXPECT_TRUE(s.paths.empty());
  EXPECT_TRUE(stats.closedDays().empty());
}

TEST_F(VisitorStatsTest, LongPathsCountButAreNotListed) {
  VisitorStats stats;
  const std::string longPath = "/" + std::string(kMaxListedPathBytes, 'a');
  feed(stats, {{0, "10.0.0.1", kChrome, longPath.c_str(), 200, kHtml}, {0, "10.0.0.1", kChrome, "/short", 200, kHtml},
               {0, "10.0.0.1", kChrome, "/s.css", 200, kCss}});
  const StatsSnapshot s = stats.snapshot(kNow);
  EXPECT_EQ(s.viewsToday, 2u);
  EXPECT_EQ(s.paths, (std::vector<PathFigure>{{"/short", 1}}));
}

TEST_F(VisitorStatsTest, ManyThreadsRecordAtOnceWhileSnapshotsAreTaken) {
  VisitorStats stats;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stats, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string ip = "10.0." + std::to_string(t) + "." + std::to_string(i % 50);
        Hit hit = guessedHit(i % 2 == 0 ? "/page" + std::to_string(i % 7) : "/s.css", ip, i % 10 == 0 ? "curl/8.0" : kChrome,
                             daysAgo(0));
        std::string path = i % 2 == 0 ? "/page" + std::to_string(i % 7) : "/s.css";
        hit.path = path;
        stats.record(hit);
      }
    });
  }
  threads.emplace_back([&stats] {
    for (int i = 0; i < 50; ++i) (void)stats.snapshot(kNow);
  });
  for (std::thread& t : threads) t.join();
  const StatsSnapshot s = stats.snapshot(kNow);
  // Even i are pages: one in five of those is curl's.
  EXPECT_EQ(s.totals.views + s.totals.noAssets, kThreads * kPerThread / 2u * 4 / 5);
  EXPECT_EQ(s.totals.tools, kThreads * kPerThread / 10u);
  std::uint64_t listed = 0;
  for (const PathFigure& p : s.paths) listed += p.views;
  EXPECT_EQ(listed, s.totals.views);
}

TEST_F(VisitorStatsTest, MemoryStaysBoundedWhateverTheTraffic) {
  VisitorStats stats;
  constexpr int kHits = 600'000;
  for (int i = 0; i < kHits; ++i) {
    const std::string n = std::to_string(i);
    const std::string path = "/" + n + std::string(kMaxListedPathBytes - 1 - n.size(), 'p');
    const std::string site = "https://" + n + std::string(200, 'r') + ".example/";
    const std::string agent = std::string(kChrome) + n;
    const std::string query = "utm_source=" + n + std::string(90, 's') + "&utm_campaign=" + n;
    const std::string visitor =
        "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    orvane::views::AnsweredView view;
    view.path = path;
    view.visitor = visitor;
    view.userAgent = agent;
    view.referer = site;
    view.rawQuery = query;
    view.host = "example.org";
    view.contentType = i % 3 == 0 ? kCss : kHtml;
    view.status = i % 7 == 0 ? 404 : 200;
    Referrer referrer;
    Campaign campaign;
    Hit hit;
    ASSERT_TRUE(hitOf(view, {}, daysAgo(29 - i / (kHits / 30)), referrer, campaign, hit));
    stats.record(hit);
  }
  feed(stats, {{0, "10.0.0.1", kChrome, "/s.css", 200, kCss}}, {});
  for (int i = 0; i < 30000; ++i) {
    feed(stats, {{0, "10.0.0.1", kChrome, "/popular", 200, kHtml}}, {});
  }
  const StatsSnapshot s = stats.snapshot(kNow);
  ASSERT_FALSE(s.paths.empty());
  EXPECT_EQ(s.paths.front().path, "/popular");
  EXPECT_GE(s.paths.front().views, 30000u);
  EXPECT_LT(stats.memoryBytes(), 16u << 20);
  EXPECT_LT(stats.closedDays().size(), 31u);
}

}  // namespace
