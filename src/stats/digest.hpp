// The weekly statistics digest: a week's figures against the week before, as text for a mail, one
// line for a chat service and a JSON object for a webhook.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "stats/visitor_stats.hpp"

namespace orvane::stats {

// Pages, referrers and broken links a digest lists at most.
inline constexpr std::size_t kDigestListed = 5;

struct WeekFigures {
  std::int64_t week = 0;  // the day number of its Monday
  std::uint64_t views = 0, visitors = 0;              // visitors: each day's, summed
  std::uint64_t viewsBefore = 0, visitorsBefore = 0;  // the week before
  std::vector<PathFigure> pages;
  std::uint64_t direct = 0;
  std::vector<NamedCount> referrers;
  std::vector<BrokenLink> broken;
};

// The day number of the Monday of the day's week.
[[nodiscard]] std::int64_t weekStart(std::int64_t day);
// The Monday of the last whole week (Monday to Sunday, local dates) before the instant.
[[nodiscard]] std::int64_t lastWholeWeek(std::time_t now);

// The figures of the week from its Monday, and of the week before, from the statistics' days.
[[nodiscard]] WeekFigures weekFigures(const VisitorStats& stats, std::int64_t week);

// "[Orvane] Weekly statistics: week of 2027-01-04, 120 views (+20%)": short enough for a subject
// line that mail programs show as it is.
[[nodiscard]] std::string digestSubject(const WeekFigures& figures);
// "Weekly statistics: 2027-01-04 to 2027-01-10, 120 views (+20%), 45 visitors (-10%)"
[[nodiscard]] std::string digestLine(const WeekFigures& figures);
[[nodiscard]] std::string digestText(const WeekFigures& figures);
[[nodiscard]] std::string digestJson(const WeekFigures& figures);

}  // namespace orvane::stats
