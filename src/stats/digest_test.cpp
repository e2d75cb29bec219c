// The weekly digest: its week, its figures from the closed days and its texts.
#include "stats/digest.hpp"

#include <gtest/gtest.h>

#include "base/civil_date.hpp"
#include "stats/calendar.hpp"

namespace {

using namespace orvane::stats;
using orvane::base::daysFromCivil;

// Day 20822. The tests need a real Monday here: (20822 + 3) % 7 is 0, so weekStart leaves it
// unchanged.
const std::int64_t kMonday = daysFromCivil(2027, 1, 4);

TEST(Digest, WeekStartsOnMonday) {
  // Day 0 is a Thursday, so its Monday is day -3 and the result crosses into negative day numbers.
  EXPECT_EQ(dateText(weekStart(daysFromCivil(1970, 1, 1))), "1969-12-29");
  for (int d = 0; d < 7; ++d) EXPECT_EQ(weekStart(kMonday + d), kMonday) << d;
  // A Sunday closes its week, so the day before this Monday belongs to the Monday seven days
  // earlier.
  EXPECT_EQ(weekStart(kMonday - 1), kMonday - 7);
}

// Round figures that make the percentages easy to check: 120 views after 100 is +20%, 45 visitors
// after 50 is -10%.
WeekFigures sample() {
  WeekFigures f;
  f.week = kMonday;
  f.views = 120;
  f.viewsBefore = 100;
  f.visitors = 45;
  f.visitorsBefore = 50;
  f.pages = {{"/", 70}, {"/blog/a.html", 50}};
  f.direct = 30;
  f.referrers = {{"news.example", 60}};
  f.broken = {{"/old.html", "/blog/a.html", 3}};
  return f;
}

// Compares whole strings, so a change to spacing, key order or wording in any of the four texts
// fails here.
TEST(Digest, TextsOfFixedFigures) {
  const WeekFigures f = sample();
  EXPECT_EQ(digestSubject(f),
            "[Orvane] Weekly statistics: week of 2027-01-04, 120 views (+20%)");
  EXPECT_EQ(digestLine(f), "Weekly statistics: 2027-01-04 to 2027-01-10, 120 views (+20%), 45 visitors (-10%)");
  EXPECT_EQ(digestText(f),
            "Statistics of the week from 2027-01-04 to 2027-01-10\n\n"
            "Views:    120 (100 the week before, +20%)\n"
            "Visitors: 45 (50 the week before, -10%)\n"
            "\nTop pages:\n  70  /\n  50  /blog/a.html\n"
            "\nTop referrers (30 views came direct):\n  60  news.example\n"
            "\nBroken links:\n  3  /old.html (linked from /blog/a.html)\n");
  EXPECT_EQ(digestJson(f),
            R"({"week":"2027-01-04","week_end":"2027-01-10","views":120,"visitors":45,"views_before":100,)"
            R"("visitors_before":50,"top_pages":[{"path":"/","views":70},{"path":"/blog/a.html","views":50}],)"
            R"("direct":30,"referrers":[{"site":"news.example","views":60}],)"
            R"("broken_links":[{"path":"/old.html","from":"/blog/a.html","views":3}]})");
}

// Covers both answers for a zero base: 4 views after 0 read "new", 0 visitors after 0 read "0%".
// The empty lists must still appear, as [] in the JSON and "none" in the mail.
TEST(Digest, QuietWeeksSayNoneAndNoChange) {
  WeekFigures f;
  f.week = kMonday;
  f.views = 4;
  EXPECT_EQ(digestLine(f), "Weekly statistics: 2027-01-04 to 2027-01-10, 4 views (new), 0 visitors (0%)");
  EXPECT_EQ(digestJson(f),
            R"({"week":"2027-01-04","week_end":"2027-01-10","views":4,"visitors":0,"views_before":0,)"
            R"("visitors_before":0,"top_pages":[],"direct":0,"referrers":[],"broken_links":[]})");
  EXPECT_NE(digestText(f).find("Top pages:\n  none\n"), std::string::npos);
}

// Builds one closed day for restore; the figures it doesn't take keep their defaults.
DaySummary day(std::int64_t d, std::uint64_t views, std::uint64_t visitors, std::vector<Item> paths = {}) {
  DaySummary s;
  s.day = d;
  s.counts.views = views;
  s.visitors = visitors;
  s.paths = std::move(paths);
  return s;
}

TEST(Digest, FiguresComeFromTheWeekAndTheWeekBefore) {
  VisitorStats stats;
  // The Sunday before the week, its Monday and Sunday, and the Monday after: only the middle two count.
  stats.restore({day(kMonday - 1, 7, 3, {{"/before.html", "", 7, 3}}), day(kMonday, 10, 4, {{"/", "", 6, 2}, {"/a.html", "", 4, 2}}),
                 day(kMonday + 6, 5, 2, {{"/a.html", "", 5, 2}}), day(kMonday + 7, 100, 50)},
                {}, std::nullopt);
  // Days without a summary add nothing, so the week is 10 + 5 views and 4 + 2 visitors.
  const WeekFigures f = weekFigures(stats, kMonday);
  EXPECT_EQ(f.views, 15u);
  EXPECT_EQ(f.visitors, 6u);
  // The Sunday before is the only restored day of the earlier week, so it alone supplies these two
  // figures.
  EXPECT_EQ(f.viewsBefore, 7u);
  EXPECT_EQ(f.visitorsBefore, 3u);
  // An ASSERT, so that the test stops before indexing a list that is too short. Two entries also
  // show that /before.html stayed out of this week's pages.
  ASSERT_EQ(f.pages.size(), 2u);
  // The two days are added before ranking: 4 + 5 = 9 puts /a.html ahead of the 6 views of "/".
  EXPECT_EQ(f.pages[0], (PathFigure{"/a.html", 9}));
  EXPECT_EQ(f.pages[1], (PathFigure{"/", 6}));
}

}  // namespace
