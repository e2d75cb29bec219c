// The statistics answer's text, and which of the most viewed paths it lists.
#include "stats/endpoint.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "site/static_files.hpp"
#include "stats/calendar.hpp"
#include "support/scratch.hpp"

namespace {

using namespace orvane::stats;
using orvane::testing::ScratchDir;

TEST(StatsJson, WritesEveryFigureInItsPlace) {
  const orvane::testing::ScopedTimeZone zone("UTC0");
  StatsSnapshot s;
  constexpr std::int64_t kToday = 20803;  // 2026-12-16
  s.at = kToday * 86400 + 3600;
  s.since = (kToday - 40) * 86400;
  s.views = 12;
  s.viewsToday = 4;
  s.automatedEmpty = 1;
  s.automatedCrawlers = 2;
  s.automatedTools = 3;
  for (std::size_t i = 0; i < kWindowDays; ++i) s.days[i] = {kToday - 29 + static_cast<std::int64_t>(i), 0, 0};
  s.days.back() = {kToday, 4, 2};
  s.browsers[static_cast<std::size_t>(Browser::Chrome)] = 10;
  s.browsers[static_cast<std::size_t>(Browser::Other)] = 2;
  s.systems[static_cast<std::size_t>(System::IOS)] = 12;
  const PathFigure listed[] = {{"/", 3}, {"/a <b>.html", 1}};

  std::string days;
  for (std::int64_t d = kToday - 29; d < kToday; ++d) days += "{\"date\":\"" + dateText(d) + "\",\"views\":0,\"visitors\":0},";
  days += R"({"date":"2026-12-16","views":4,"visitors":2})";
  EXPECT_EQ(statsJson(s, listed),
            R"({"time":"2026-12-16T01:00:00Z","since":"2026-11-06T00:00:00Z","views":12,"views_today":4,"days":[)" +
                days +
                R"(],"top_paths":[{"path":"/","views":3},{"path":"/a \u003cb\u003e.html","views":1}],)"
                R"("browsers":{"Chrome":10,"Edge":0,"Firefox":0,"Internet Explorer":0,"Opera":0,"Other":2,"Safari":0,"Samsung Internet":0},)"
                R"("systems":{"Android":0,"ChromeOS":0,"Linux":0,"Other":0,"Windows":0,"iOS":12,"macOS":0},)"
                R"("automated":{"crawlers":2,"empty":1,"tools":3}})");

  s.since.reset();
  EXPECT_EQ(statsJson(s, {}).find("since"), std::string::npos);
  EXPECT_NE(statsJson(s, {}).find(R"("top_paths":[])"), std::string::npos);
}

TEST(ServedPaths, ListsOnlyFilesAndDirectoriesTheSiteServes) {
  ScratchDir site;
  site.write("index.html", "home");
  site.write("blog/post.html", "post");
  site.write("data/pageviews.toon", "views[#0]{path,ip,user_agent,timestamp}:");
  std::filesystem::create_directories(site.path() / "empty dir");
  struct Case {
    const char* path;
    bool listed;
  };
  const Case cases[] = {
      {"/", true},          {"/index.html", true},          {"/blog", true},
      {"/blog/", true},     {"/blog/post.html", true},      {"/empty dir", true},
      {"/wp-login.php", false}, {"/blog/missing", false},   {"/data", false},
      {"/data/pageviews.toon", false}, {"/index.html/", false}, {"/../etc/passwd", false},
      {"/with\0nul", false},
  };
  const std::filesystem::path root = site.path();
  std::vector<PathFigure> candidates;
  std::vector<PathFigure> expected;
  for (const Case& c : cases) {
    const std::string path = std::string_view(c.path) == "/with" ? std::string("/with\0nul", 9) : c.path;
    candidates.push_back({path, 1});
    if (c.listed) expected.push_back({path, 1});
  }
  const ServedCheck isServed = [&root](std::string_view path) { return orvane::site::namesServedEntry(root, path); };
  ServedPathCache cache;
  EXPECT_EQ(servedPaths(candidates, 100, cache, nullptr), std::nullopt) << "nothing is known before a look";
  EXPECT_EQ(servedPaths(candidates, 100, cache, &isServed), expected);
  EXPECT_EQ(servedPaths(candidates, 2, cache, &isServed), (std::vector<PathFigure>{{"/", 1}, {"/index.html", 1}}));

  // What was found is remembered for a while: a new file is not seen at once, and no disk is needed.
  site.write("wp-login.php", "now it exists");
  EXPECT_EQ(servedPaths(candidates, 100, cache, nullptr), expected);
  const auto later = ServedPathCache::Clock::now() + ServedPathCache::kFresh;
  EXPECT_EQ(cache.lookup("/wp-login.php", later), std::nullopt);
  cache.store("/wp-login.php", true, later);
  EXPECT_EQ(cache.lookup("/wp-login.php", later), true);
}

}  // namespace
