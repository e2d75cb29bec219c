// GET /api/stats: the visitor statistics as a JSON envelope.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "server/http.hpp"
#include "stats/visitor_stats.hpp"

namespace orvane::stats {

// Paths listed in the answer at most.
inline constexpr std::size_t kListedPaths = 10;

// The handler of /api/stats, for any method: figures only, never an address or a user-agent text.
// Keeps references to stats and to nothing else; checks on the blocking pool which of the most
// viewed paths name a file or directory below siteRoot, so the I/O thread never waits on the disk.
[[nodiscard]] server::Handler handleStats(const VisitorStats& stats, std::filesystem::path siteRoot);

// The answer's "data" object for a snapshot and the paths chosen to list.
[[nodiscard]] std::string statsJson(const StatsSnapshot& snapshot, std::span<const PathFigure> topPaths);

// The first `limit` candidates (in their order) that name a file or directory the site serves.
// Blocking: one stat per candidate looked at.
[[nodiscard]] std::vector<PathFigure> servedPaths(const std::filesystem::path& siteRoot,
                                                  std::vector<PathFigure> candidates, std::size_t limit);

}  // namespace orvane::stats
