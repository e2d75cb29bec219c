// The weekly digest's figures and texts.
#include "stats/digest.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/civil_date.hpp"
#include "server/json.hpp"
#include "stats/calendar.hpp"
#include "text/decimal.hpp"

namespace orvane::stats {

namespace {

// Noon of the local day: an instant whose local date is that day whatever the time zone's changes.
std::time_t noonOf(std::int64_t day) {
  const base::CivilDate date = base::civilFromDays(day);
  // tm counts years from 1900 and months from 0, hence the two shifts below; 2027-01-04 becomes
  // year 127, month 0, day 4.
  std::tm local{};
  local.tm_year = static_cast<int>(date.year - 1900);
  local.tm_mon = static_cast<int>(date.month) - 1;
  local.tm_mday = static_cast<int>(date.day);
  local.tm_hour = 12;
  // A negative tm_isdst has mktime work out whether summer time holds on that date; a fixed 0 or 1
  // could shift the result by an hour.
  local.tm_isdst = -1;
  const std::time_t at = std::mktime(&local);
  // When mktime can't represent the time it returns -1, and noon UTC of the day stands in: 86400
  // seconds for each day plus 43200 for the half day.
  return at == -1 ? static_cast<std::time_t>(day * 86400 + 43200) : at;
}

// "+20%", "-10%", "0%"; "new" when the week before had none.
std::string change(std::uint64_t now, std::uint64_t before) {
  // Handled first, since the division below needs a nonzero base.
  if (before == 0) return now == 0 ? "0%" : "new";
  // Both counts become doubles before the subtraction, because an unsigned difference would wrap
  // when the figure fell. 45 after 50 gives -5 * 100 / 50 = -10.
  const double percent = (static_cast<double>(now) - static_cast<double>(before)) * 100.0 / static_cast<double>(before);
  const long long rounded = std::llround(percent);
  // Only a rise needs its sign written; a fall brings its own minus. A small change can round to
  // zero: 1001 after 1000 is 0.1 %, shown as "0%".
  return rounded > 0 ? fmt::format("+{}%", rounded) : fmt::format("{}%", rounded);
}

// Writes the comma first, so the object must already hold a member when this is called.
void appendField(std::string& out, std::string_view key, std::uint64_t value) {
  out.push_back(',');
  server::appendJsonString(out, key);
  out.push_back(':');
  text::appendDecimal(out, value);
}

}  // namespace

// The inner remainder is negative for days before -3, so 7 is added and the remainder taken again
// to get 0 for Monday up to 6 for Sunday. Day 0 gives 3 and so Monday -3; day -4, a Sunday, gives
// 6 and so Monday -10.
std::int64_t weekStart(std::int64_t day) {
  // Day 0, 1970-01-01, was a Thursday.
  return day - (((day + 3) % 7) + 7) % 7;
}

// The week that holds the instant is never the answer, even on its Sunday: on 2027-01-10 the
// result is 2026-12-28, and from Monday 2027-01-11 it is 2027-01-04.
std::int64_t lastWholeWeek(std::time_t now) { return weekStart(localDay(now)) - 7; }

// Expects a Monday, as weekStart and lastWholeWeek return; nothing here moves another day back to
// one.
WeekFigures weekFigures(const VisitorStats& stats, std::int64_t week) {
  WeekFigures out;
  out.week = week;
  // The seven days' figures as the statistics answer them for a period of 7 days ending on Sunday.
  const StatsSnapshot current = stats.snapshot(noonOf(week + 6), Period::Days7);
  // The day before this Monday is the Sunday that ends the earlier week, so the two periods touch
  // without overlapping.
  const StatsSnapshot before = stats.snapshot(noonOf(week - 1), Period::Days7);
  out.views = current.totals.views;
  out.viewsBefore = before.totals.views;
  for (const PeriodRow& row : current.rows) out.visitors += row.visitors;
  for (const PeriodRow& row : before.rows) out.visitorsBefore += row.visitors;
  // The lists keep the snapshot's order and are cut to their first kDigestListed entries; the min
  // keeps the end iterator inside a shorter or empty vector.
  out.pages.assign(current.paths.begin(), current.paths.begin() + static_cast<std::ptrdiff_t>(
                                                                      std::min(kDigestListed, current.paths.size())));
  out.direct = current.totals.direct;
  out.referrers.assign(current.referrers.begin(),
                       current.referrers.begin() +
                           static_cast<std::ptrdiff_t>(std::min(kDigestListed, current.referrers.size())));
  out.broken.assign(current.broken.begin(),
                    current.broken.begin() + static_cast<std::ptrdiff_t>(std::min(kDigestListed, current.broken.size())));
  return out;
}

std::string digestLine(const WeekFigures& f) {
  return fmt::format("Weekly statistics: {} to {}, {} views ({}), {} visitors ({})", dateText(f.week),
                     dateText(f.week + 6), f.views, change(f.views, f.viewsBefore), f.visitors,
                     change(f.visitors, f.visitorsBefore));
}

std::string digestSubject(const WeekFigures& f) {
  return fmt::format("[Orvane] Weekly statistics: week of {}, {} views ({})", dateText(f.week), f.views,
                     change(f.views, f.viewsBefore));
}

// An empty list prints "none" under its heading, so the three sections appear in every mail.
std::string digestText(const WeekFigures& f) {
  std::string out = fmt::format("Statistics of the week from {} to {}\n\n", dateText(f.week), dateText(f.week + 6));
  out += fmt::format("Views:    {} ({} the week before, {})\n", f.views, f.viewsBefore, change(f.views, f.viewsBefore));
  out += fmt::format("Visitors: {} ({} the week before, {})\n", f.visitors, f.visitorsBefore,
                     change(f.visitors, f.visitorsBefore));
  out += "\nTop pages:\n";
  if (f.pages.empty()) out += "  none\n";
  for (const PathFigure& p : f.pages) out += fmt::format("  {}  {}\n", p.views, p.path);
  out += fmt::format("\nTop referrers ({} views came direct):\n", f.direct);
  if (f.referrers.empty()) out += "  none\n";
  for (const NamedCount& r : f.referrers) out += fmt::format("  {}  {}\n", r.views, r.name);
  out += "\nBroken links:\n";
  if (f.broken.empty()) out += "  none\n";
  for (const BrokenLink& b : f.broken) out += fmt::format("  {}  {} (linked from {})\n", b.views, b.path, b.from);
  return out;
}

std::string digestJson(const WeekFigures& f) {
  // The first member is written by hand because appendField would put a comma right after the
  // brace.
  std::string out = "{\"week\":";
  server::appendJsonString(out, dateText(f.week));
  out.append(",\"week_end\":");
  server::appendJsonString(out, dateText(f.week + 6));
  appendField(out, "views", f.views);
  appendField(out, "visitors", f.visitors);
  appendField(out, "views_before", f.viewsBefore);
  appendField(out, "visitors_before", f.visitorsBefore);
  out.append(",\"top_pages\":[");
  for (const PathFigure& p : f.pages) {
    // The text ends in '[' only before the first element, as each finished element ends in '}';
    // this places the commas without a counter.
    if (out.back() != '[') out.push_back(',');
    out.append("{\"path\":");
    server::appendJsonString(out, p.path);
    appendField(out, "views", p.views);
    out.push_back('}');
  }
  out.push_back(']');
  appendField(out, "direct", f.direct);
  out.append(",\"referrers\":[");
  for (const NamedCount& r : f.referrers) {
    if (out.back() != '[') out.push_back(',');
    out.append("{\"site\":");
    server::appendJsonString(out, r.name);
    appendField(out, "views", r.views);
    out.push_back('}');
  }
  // Closes the referrers and opens the next array in one piece; it has to end in '[' for the comma
  // test in the loop below.
  out.append("],\"broken_links\":[");
  for (const BrokenLink& b : f.broken) {
    if (out.back() != '[') out.push_back(',');
    out.append("{\"path\":");
    server::appendJsonString(out, b.path);
    out.append(",\"from\":");
    server::appendJsonString(out, b.from);
    appendField(out, "views", b.views);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

}  // namespace orvane::stats
