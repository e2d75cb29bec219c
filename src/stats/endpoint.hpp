// GET /api/stats: the visitor statistics as a JSON envelope.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

#include "lang/texts.hpp"
#include "server/http.hpp"
#include "stats/visitor_stats.hpp"

namespace orvane::stats {

// Paths listed in the answer at most.
inline constexpr std::size_t kListedPaths = 10;

// Whether a request path names a file or directory that the site serves; blocking (it looks at the
// disk), safe to call from any thread.
using ServedCheck = std::function<bool(std::string_view path)>;

// The handler of /api/stats, for any method: figures only, never an address or a user-agent text.
// ?period=7d|30d|12m|all (30d when absent) chooses the period; ?path=/page answers that page's
// figures instead. Keeps a reference to stats. Which of the most viewed paths the site serves
// (isServed) is remembered for a few seconds and otherwise checked on blocking (a pool for disk work,
// which must outlive the handler), so the I/O thread never waits on the disk. ignoreCookie is the
// value of the cookie that keeps a browser out of the figures (empty: none), so the answer can say
// whether the asking browser carries it. The refusals' messages are in the language of texts.
[[nodiscard]] server::Handler handleStats(const VisitorStats& stats, ServedCheck isServed,
                                          server::net::thread_pool& blocking, lang::Texts texts,
                                          std::string ignoreCookie = {});

// GET /api/stats/export?period=...: one CSV row a day (a month for 12m and all).
[[nodiscard]] server::Handler handleStatsExport(const VisitorStats& stats, lang::Texts texts);

// POST /api/stats/ignore?on=1|0: sets (or clears) the cookie that keeps this browser's views out of
// the figures. Answers 404 when there is no such cookie (no owner token).
[[nodiscard]] server::Handler handleIgnoreSwitch(std::string ignoreCookie, lang::Texts texts);

// The answer's "data" object for a snapshot and the paths chosen to list; ignored says whether the
// asking browser is left out of the figures (not written when unknown).
[[nodiscard]] std::string statsJson(const StatsSnapshot& snapshot, std::span<const PathFigure> topPaths,
                                    std::optional<bool> ignored = std::nullopt);
[[nodiscard]] std::string pathJson(const PathReport& report);
[[nodiscard]] std::string statsCsv(const StatsSnapshot& snapshot);
// The first value named name in a raw query, percent-decoded ("+" a blank); "" when none.
[[nodiscard]] std::string queryValue(std::string_view rawQuery, std::string_view name);

// Whether paths name a file or directory of the site, as found within the last few seconds.
// Thread-safe; holds at most a few thousand paths.
class ServedPathCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFresh = std::chrono::seconds(10);

  // The answer found for the path less than kFresh before now, if any.
  [[nodiscard]] std::optional<bool> lookup(const std::string& path, Clock::time_point now) const;
  void store(const std::string& path, bool served, Clock::time_point now);

 private:
  struct Entry {
    bool served;
    Clock::time_point checkedAt;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The first `limit` candidates (in their order) that name a file or directory the site serves.
// With isServed null, only what the cache knows is used, and nullopt means a candidate needs a
// look at the disk; otherwise candidates the cache does not know are checked (blocking) and
// remembered.
[[nodiscard]] std::optional<std::vector<PathFigure>> servedPaths(const std::vector<PathFigure>& candidates,
                                                                 std::size_t limit, ServedPathCache& cache,
                                                                 const ServedCheck* isServed);

}  // namespace orvane::stats
