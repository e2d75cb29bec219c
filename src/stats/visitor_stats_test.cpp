// Visitor statistics: figures from known views, the 30-day window, concurrency and bounded memory.
#include "stats/visitor_stats.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "stats/calendar.hpp"
#include "support/scratch.hpp"
#include "support/user_agents.hpp"

namespace {

using namespace orvane::stats;

constexpr std::int64_t kToday = 20803;  // 2026-12-16
constexpr std::time_t kNow = kToday * 86400 + 15 * 3600;  // 15:00 UTC
constexpr const char* kChrome = orvane::testing::kChromeOnWindows;
constexpr const char* kIPhone = orvane::testing::kSafariOnIPhone;
constexpr const char* kFirefoxLinux = orvane::testing::kFirefoxOnLinux;

std::time_t daysAgo(int days, int hour = 10) { return (kToday - days) * 86400 + hour * 3600; }

// The statistics count days by the server's local date; these tests fix it to UTC.
class VisitorStatsTest : public testing::Test {
 private:
  orvane::testing::ScopedTimeZone zone_{"UTC0"};
};

std::uint64_t browser(const StatsSnapshot& s, Browser b) { return s.browsers[static_cast<std::size_t>(b)]; }
std::uint64_t system(const StatsSnapshot& s, System b) { return s.systems[static_cast<std::size_t>(b)]; }

TEST_F(VisitorStatsTest, FiguresOfKnownViews) {
  struct View {
    const char* path;
    const char* ip;
    const char* userAgent;
    std::time_t when;
  };
  const View views[] = {
      {"/", "203.0.113.5:40001", kChrome, daysAgo(0)},
      {"/", "203.0.113.5:40002", kChrome, daysAgo(0, 11)},  // same visitor, another port
      {"/about.html", "[2001:db8::7]:5000", kIPhone, daysAgo(0, 12)},
      {"/", "198.51.100.9:1000", kFirefoxLinux, daysAgo(1)},
      {"/about.html", "198.51.100.9:1001", kFirefoxLinux, daysAgo(1)},
      {"/blog/", "198.51.100.10:1000", kChrome, daysAgo(29)},
      {"/wp-login.php", "192.0.2.66:4444", "", daysAgo(0)},
      {"/robots.txt", "66.249.66.1:5555", "Mozilla/5.0 (compatible; Googlebot/2.1)", daysAgo(2)},
      {"/", "192.0.2.77:6666", "curl/8.5.0", daysAgo(0)},
      {"/old", "192.0.2.1:1", kChrome, daysAgo(45)},  // before the window: totals only
  };
  VisitorStats stats;
  for (const View& v : views) stats.record(v.path, v.ip, v.userAgent, v.when);
  const StatsSnapshot s = stats.snapshot(kNow);

  EXPECT_EQ(s.at, kNow);
  EXPECT_EQ(s.since, daysAgo(45));
  EXPECT_EQ(s.views, 7u);
  EXPECT_EQ(s.viewsToday, 3u);
  EXPECT_EQ(s.automatedEmpty, 1u);
  EXPECT_EQ(s.automatedCrawlers, 1u);
  EXPECT_EQ(s.automatedTools, 1u);
  EXPECT_EQ(browser(s, Browser::Chrome), 4u);
  EXPECT_EQ(browser(s, Browser::Safari), 1u);
  EXPECT_EQ(browser(s, Browser::Firefox), 2u);
  EXPECT_EQ(system(s, System::Windows), 4u);
  EXPECT_EQ(system(s, System::IOS), 1u);
  EXPECT_EQ(system(s, System::Linux), 2u);

  ASSERT_EQ(s.days.size(), 30u);
  EXPECT_EQ(s.days.front().day, kToday - 29);
  EXPECT_EQ(s.days.back().day, kToday);
  for (std::size_t i = 0; i < s.days.size(); ++i) {
    SCOPED_TRACE(dateText(s.days[i].day));
    const std::int64_t ago = kToday - s.days[i].day;
    EXPECT_EQ(s.days[i].views, ago == 0 ? 3u : ago == 1 ? 2u : ago == 29 ? 1u : 0u);
    EXPECT_EQ(s.days[i].visitors, ago == 0 ? 2u : ago == 1 ? 1u : ago == 29 ? 1u : 0u);
  }
  EXPECT_EQ(s.paths, (std::vector<PathFigure>{{"/", 3}, {"/about.html", 2}, {"/blog/", 1}}));
}

TEST_F(VisitorStatsTest, EmptyStatisticsHaveNoStart) {
  VisitorStats stats;
  const StatsSnapshot s = stats.snapshot(kNow);
  EXPECT_FALSE(s.since.has_value());
  EXPECT_EQ(s.views, 0u);
  EXPECT_TRUE(s.paths.empty());
  for (const DayFigures& d : s.days) EXPECT_EQ(d.views + d.visitors, 0u);
}

TEST_F(VisitorStatsTest, DaysLeaveTheWindowAsTimePasses) {
  VisitorStats stats;
  stats.record("/a", "10.0.0.1:1", kChrome, daysAgo(0));
  stats.record("/b", "10.0.0.2:1", kChrome, daysAgo(1));
  ASSERT_EQ(stats.snapshot(kNow).paths.size(), 2u);

  // 29 days later the first day is the window's oldest; a day after that, /b's day has left it.
  const StatsSnapshot later = stats.snapshot(kNow + 29 * 86400);
  EXPECT_EQ(later.days.front().views, 1u);
  EXPECT_EQ(later.viewsToday, 0u);
  EXPECT_EQ(later.paths, (std::vector<PathFigure>{{"/a", 1}}));
  const StatsSnapshot gone = stats.snapshot(kNow + 30 * 86400);
  EXPECT_TRUE(gone.paths.empty());
  EXPECT_EQ(gone.views, 2u);

  // A view 30 days on takes over the ring's place of the first day.
  stats.record("/c", "10.0.0.3:1", kChrome, kNow + 30 * 86400);
  const StatsSnapshot renewed = stats.snapshot(kNow + 30 * 86400);
  EXPECT_EQ(renewed.viewsToday, 1u);
  EXPECT_EQ(renewed.paths, (std::vector<PathFigure>{{"/c", 1}}));
  // Its old day is no longer in the ring, so a late view of that day counts in the totals only.
  stats.record("/late", "10.0.0.4:1", kChrome, daysAgo(0));
  EXPECT_EQ(stats.snapshot(kNow + 30 * 86400).views, 4u);
  EXPECT_EQ(stats.snapshot(kNow + 30 * 86400).paths, (std::vector<PathFigure>{{"/c", 1}}));
}

TEST_F(VisitorStatsTest, ASnapshotSeesChangesToClosedDays) {
  // The merged closed days are kept between snapshots; a late view of yesterday must still count.
  VisitorStats stats;
  stats.record("/x", "10.0.0.1:1", kChrome, daysAgo(1));
  stats.record("/y", "10.0.0.1:1", kChrome, daysAgo(0));
  EXPECT_EQ(stats.snapshot(kNow).paths, (std::vector<PathFigure>{{"/x", 1}, {"/y", 1}}));
  stats.record("/y", "10.0.0.2:1", kChrome, daysAgo(1));
  stats.record("/y", "10.0.0.3:1", kChrome, daysAgo(0));
  const StatsSnapshot s = stats.snapshot(kNow);
  EXPECT_EQ(s.paths, (std::vector<PathFigure>{{"/y", 3}, {"/x", 1}}));
  EXPECT_EQ(s.days[28].visitors, 2u);
  EXPECT_EQ(s.days[29].visitors, 2u);
}

TEST_F(VisitorStatsTest, TakesTimeStampsAsTheFileHoldsThem) {
  VisitorStats stats;
  stats.record("/a", "10.0.0.1:1", kChrome, std::string_view("2026-12-16T23:30:00+07:00"));  // 16:30Z
  stats.record("/b", "10.0.0.1:1", kChrome, std::string_view("2026-12-16T01:00:00-05:00"));  // 06:00Z
  stats.record("/c", "10.0.0.1:1", kChrome, std::string_view("yesterday"));
  const StatsSnapshot s = stats.snapshot(kNow);
  EXPECT_EQ(s.views, 3u);
  EXPECT_EQ(s.viewsToday, 2u);
  EXPECT_EQ(s.since, kToday * 86400 + 6 * 3600);
  EXPECT_EQ(s.paths, (std::vector<PathFigure>{{"/a", 1}, {"/b", 1}}));
}

TEST_F(VisitorStatsTest, ClearForgetsEverything) {
  VisitorStats stats;
  stats.record("/a", "10.0.0.1:1", kChrome, daysAgo(1));
  stats.record("/a", "10.0.0.1:1", "", daysAgo(0));
  (void)stats.snapshot(kNow);
  stats.clear();
  const StatsSnapshot s = stats.snapshot(kNow);
  EXPECT_EQ(s.views + s.automatedEmpty + s.viewsToday, 0u);
  EXPECT_FALSE(s.since.has_value());
  EXPECT_TRUE(s.paths.empty());
  for (const DayFigures& d : s.days) EXPECT_EQ(d.views + d.visitors, 0u);
}

TEST_F(VisitorStatsTest, LongPathsCountButAreNotListed) {
  VisitorStats stats;
  const std::string longPath = "/" + std::string(kMaxListedPathBytes, 'a');
  stats.record(longPath, "10.0.0.1:1", kChrome, daysAgo(0));
  stats.record("/short", "10.0.0.1:1", kChrome, daysAgo(0));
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
        const std::string path = "/page" + std::to_string(i % 7);
        const std::string ip = "10.0." + std::to_string(t) + "." + std::to_string(i % 50) + ":1";
        stats.record(path, ip, i % 10 == 0 ? "curl/8.0" : kChrome, daysAgo(i % 3));
      }
    });
  }
  threads.emplace_back([&stats] {
    for (int i = 0; i < 50; ++i) (void)stats.snapshot(kNow);
  });
  for (std::thread& t : threads) t.join();
  const StatsSnapshot s = stats.snapshot(kNow);
  EXPECT_EQ(s.views, kThreads * kPerThread * 9u / 10);
  EXPECT_EQ(s.automatedTools, kThreads * kPerThread / 10u);
  std::uint64_t windowViews = 0, listed = 0;
  for (const DayFigures& d : s.days) windowViews += d.views;
  for (const PathFigure& p : s.paths) listed += p.views;
  EXPECT_EQ(windowViews, s.views);
  EXPECT_EQ(listed, s.views);
  // Addresses 10.0.T.N with N a multiple of 10 send only curl views on that day.
  EXPECT_NEAR(static_cast<double>(s.days.back().visitors), 180.0, 3.0);
}

TEST_F(VisitorStatsTest, MemoryStaysBoundedWithAMillionDistinctPathsAndAddresses) {
  VisitorStats stats;
  constexpr int kViews = 1'000'000;
  for (int i = 0; i < kViews; ++i) {
    const std::string n = std::to_string(i);
    // Every day of the window fills its summary with paths as long as may be listed.
    const std::string path = "/" + n + std::string(kMaxListedPathBytes - 1 - n.size(), 'p');
    stats.record(path, "10." + n + ":80", kChrome, daysAgo(i % 30));
  }
  // A frequent path stays listed however many rare ones compete with it.
  for (int i = 0; i < 30000; ++i) stats.record("/popular", "10.0.0.1:1", kChrome, daysAgo(i % 30));
  const StatsSnapshot s = stats.snapshot(kNow);
  ASSERT_FALSE(s.paths.empty());
  EXPECT_EQ(s.paths.front().path, "/popular");
  EXPECT_GE(s.paths.front().views, 30000u);
  EXPECT_LE(s.paths.front().views, 30000u + (kViews + 30000u) / kPathsPerDay);
  EXPECT_NEAR(static_cast<double>(s.days.back().visitors), kViews / 30.0, kViews / 30.0 * 0.05);
  EXPECT_LT(stats.memoryBytes(), 16u << 20);
}

}  // namespace
