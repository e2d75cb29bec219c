// The statistics answer's text, and which of the most viewed paths it lists.
#include "stats/endpoint.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "site/static_files.hpp"
#include "base/civil_date.hpp"
#include "stats/calendar.hpp"
#include "support/scratch.hpp"

namespace {

using namespace orvane::stats;
using orvane::testing::ScratchDir;

// The tests pin the exact text that statsJson, statsCsv and queryValue return, and the choice
// servedPaths makes among candidate paths. The first builds a snapshot by hand and compares the
// whole answer with a literal, so a change in the order of keys, the escaping or the zero entries
// shows up here. The path test runs on a scratch directory through the site's own check. Its steps
// depend on each other: the cache filled by one call answers later ones.
TEST(StatsJson, WritesEveryFigureInItsPlace) {
  const orvane::testing::ScopedTimeZone zone("UTC0");
  StatsSnapshot s;
  constexpr std::int64_t kToday = 20803;  // 2026-12-16
  // One hour into day 20803, which the answer must write as 2026-12-16T01:00:00Z.
  s.at = kToday * 86400 + 3600;
  s.since = (kToday - 40) * 86400;
  s.period = Period::Days7;
  s.totals.views = 12;
  s.totals.files = 30;
  s.totals.missing = 5;
  s.totals.empty = 1;
  s.totals.crawlers = 2;
  s.totals.tools = 3;
  s.totals.noAssets = 4;
  s.totals.direct = 7;
  s.viewsToday = 4;
  s.visitorsToday = 2;
  // Seven rows, from 20797 (2026-12-10) to 20803. Only the last gets figures, so the first six
  // must come out as zeros rather than be left out.
  for (std::int64_t d = kToday - 6; d <= kToday; ++d) s.rows.push_back({d, false, {}, 0});
  s.rows.back().counts.views = 4;
  s.rows.back().counts.files = 9;
  s.rows.back().counts.tools = 3;
  s.rows.back().visitors = 2;
  s.totals.browsers[static_cast<std::size_t>(Browser::Chrome)] = 10;
  s.totals.browsers[static_cast<std::size_t>(Browser::Other)] = 2;
  s.totals.systems[static_cast<std::size_t>(System::IOS)] = 12;
  s.referrers = {{"Google", 3}, {"<i>x</i>.example", 1}};
  s.sources = {{"news", 2}};
  s.campaigns = {{"</script>", 1}};
  s.broken = {{"/gone", "/about.html", 2}};
  const PathFigure listed[] = {{"/", 3}, {"/a <b>.html", 1}};

  std::string days;
  // Stops before kToday: the last day has figures of its own and no comma after it.
  for (std::int64_t d = kToday - 6; d < kToday; ++d) {
    days += "{\"date\":\"" + dateText(d) + "\",\"views\":0,\"visitors\":0,\"files\":0,\"missing\":0,\"automated\":0},";
  }
  days += R"({"date":"2026-12-16","views":4,"visitors":2,"files":9,"missing":0,"automated":3})";
  // Browsers and systems without views are still written, as 0, and the missing utm_medium list as
  // [].
  EXPECT_EQ(statsJson(s, listed, false),
            R"({"time":"2026-12-16T01:00:00Z","since":"2026-11-06T00:00:00Z","period":"7d","views":12,"views_today":4,)"
            R"("visitors_today":2,"files":30,"missing":5,"days":[)" +
                days +
                R"(],"top_paths":[{"path":"/","views":3},{"path":"/a \u003cb\u003e.html","views":1}],"direct":7,)"
                R"("referrers":[{"site":"Google","views":3},{"site":"\u003ci\u003ex\u003c/i\u003e.example","views":1}],)"
                R"("campaigns":{"utm_campaign":[{"name":"\u003c/script\u003e","views":1}],"utm_medium":[],)"
                R"("utm_source":[{"name":"news","views":2}]},"broken_links":[{"path":"/gone","from":"/about.html","views":2}],)"
                R"("browsers":{"Chrome":10,"Edge":0,"Firefox":0,"Internet Explorer":0,"Opera":0,"Other":2,"Safari":0,"Samsung Internet":0},)"
                R"("systems":{"Android":0,"ChromeOS":0,"Linux":0,"Other":0,"Windows":0,"iOS":12,"macOS":0},)"
                R"("automated":{"crawlers":2,"empty":1,"no_assets":4,"tools":3},"this_browser_ignored":false})");

  // An unset since and an unknown ignored state drop their keys altogether, while an empty path
  // list keeps its key.
  s.since.reset();
  EXPECT_EQ(statsJson(s, {}).find("since"), std::string::npos);
  EXPECT_EQ(statsJson(s, {}).find("this_browser_ignored"), std::string::npos);
  EXPECT_NE(statsJson(s, {}).find(R"("top_paths":[])"), std::string::npos);

  // Months are named by their month; the export has one line a row.
  s.period = Period::Months12;
  // A month's row carries the first day of that month and true as its second field; its date is
  // then cut to "2026-11".
  s.rows = {{orvane::base::daysFromCivil(2026, 11, 1), true, {}, 5}, {orvane::base::daysFromCivil(2026, 12, 1), true, {}, 2}};
  s.rows.back().counts.views = 4;
  // Views without assets count as automated in a row, just as the 3 tool views did above.
  s.rows.back().counts.noAssets = 6;
  EXPECT_NE(statsJson(s, {}).find(R"("months":[{"date":"2026-11","views":0,"visitors":5,)"), std::string::npos);
  EXPECT_EQ(statsCsv(s), "date,views,visitors,files,missing,automated\r\n2026-11,0,5,0,0,0\r\n2026-12,4,2,0,0,6\r\n");
}

TEST(StatsQuery, ValuesAreDecoded) {
  EXPECT_EQ(queryValue("period=7d&path=%2Fa%20b.html", "path"), "/a b.html");
  EXPECT_EQ(queryValue("period=7d&path=/a+b", "path"), "/a b");
  // The whole name must match: pathx is passed over.
  EXPECT_EQ(queryValue("pathx=1&path=2", "path"), "2");
  // A malformed escape gives the same empty text as an absent parameter.
  EXPECT_EQ(queryValue("path=%zz", "path"), "");
  EXPECT_EQ(queryValue("", "period"), "");
}

TEST(ServedPaths, ListsOnlyFilesAndDirectoriesTheSiteServes) {
  ScratchDir site;
  site.write("index.html", "home");
  site.write("blog/post.html", "post");
  // This file exists on disk, yet neither it nor its directory may be listed.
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
    // A C string ends at its first nul, so c.path reads as "/with" here; the full nine bytes are
    // rebuilt with an explicit length.
    const std::string path = std::string_view(c.path) == "/with" ? std::string("/with\0nul", 9) : c.path;
    candidates.push_back({path, 1});
    if (c.listed) expected.push_back({path, 1});
  }
  const ServedCheck isServed = [&root](std::string_view path) { return orvane::site::namesServedEntry(root, path); };
  ServedPathCache cache;
  EXPECT_EQ(servedPaths(candidates, 100, cache, nullptr), std::nullopt) << "nothing is known before a look";
  // Looks at the disk and fills the cache with refusals as well as finds, which the calls below
  // rely on.
  EXPECT_EQ(servedPaths(candidates, 100, cache, &isServed), expected);
  EXPECT_EQ(servedPaths(candidates, 2, cache, &isServed), (std::vector<PathFigure>{{"/", 1}, {"/index.html", 1}}));

  // What was found is remembered for a while: a new file is not seen at once, and no disk is needed.
  site.write("wp-login.php", "now it exists");
  // With no check given, one unknown candidate would make the result nullopt. The remembered
  // refusal still holds for the new file.
  EXPECT_EQ(servedPaths(candidates, 100, cache, nullptr), expected);
  // The entries were stored before this now(), so at this time they are at least kFresh old and no
  // longer count.
  const auto later = ServedPathCache::Clock::now() + ServedPathCache::kFresh;
  EXPECT_EQ(cache.lookup("/wp-login.php", later), std::nullopt);
  cache.store("/wp-login.php", true, later);
  EXPECT_EQ(cache.lookup("/wp-login.php", later), true);
}

}  // namespace
