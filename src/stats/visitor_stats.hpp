// Visitor statistics of the page views: totals, the last 30 days, top paths, browser and system shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stats/user_agent.hpp"

namespace orvane::stats {

inline constexpr std::size_t kWindowDays = 30;
// Counters of the path summary of each day.
inline constexpr std::size_t kPathsPerDay = 512;
// Longer paths are counted as views but never listed among the top paths.
inline constexpr std::size_t kMaxListedPathBytes = 256;
// Paths a snapshot offers as the most viewed, for the caller to pick from.
inline constexpr std::size_t kPathCandidates = 256;

struct DayFigures {
  std::int64_t day = 0;         // local day number (see calendar.hpp)
  std::uint64_t views = 0;
  std::uint64_t visitors = 0;   // distinct addresses, estimated
};

struct PathFigure {
  std::string path;
  std::uint64_t views = 0;
  friend bool operator==(const PathFigure&, const PathFigure&) = default;
};

// The figures at one moment. Everything but `automated*` counts people's views only.
struct StatsSnapshot {
  std::time_t at = 0;
  std::optional<std::time_t> since;  // the earliest view recorded, automated ones included
  std::uint64_t views = 0;
  std::uint64_t viewsToday = 0;
  std::uint64_t automatedEmpty = 0;
  std::uint64_t automatedCrawlers = 0;
  std::uint64_t automatedTools = 0;
  std::array<DayFigures, kWindowDays> days{};  // oldest first; the last one is today
  std::array<std::uint64_t, kBrowserCount> browsers{};  // indexed by Browser
  std::array<std::uint64_t, kSystemCount> systems{};    // indexed by System
  // The most viewed paths of the window's days, most viewed first (ties by path), at most
  // kPathCandidates of them; whether each names a file of the site is the caller's question.
  std::vector<PathFigure> paths;
};

// Statistics kept in bounded memory however many views and distinct paths or addresses arrive:
// a fixed ring of 30 days, each with a view count, a HyperLogLog sketch of its visitors' addresses
// (4 KiB, about 1.6 % standard error) and a Space-Saving summary of its paths (kPathsPerDay
// counters: a listed count exceeds the true one by at most the day's views / kPathsPerDay).
//
// Thread-safe. record() holds one small mutex for a few hundred nanoseconds (classification and
// hashing happen before it), so many threads can record at once. snapshot() holds that mutex only
// to copy the day being filled (and, once a day or when an older day changes, the closed days'
// summaries); the merged closed days are kept between snapshots.
class VisitorStats {
 public:
  VisitorStats();
  ~VisitorStats();
  VisitorStats(const VisitorStats&) = delete;
  VisitorStats& operator=(const VisitorStats&) = delete;

  // Counts one view at the instant `when` from a client at remoteAddr ("IP:port", an IPv6 address
  // in brackets; the port is dropped). A view older than the 30 days (by the server's local date)
  // counts in the totals and shares only. Never fails.
  void record(std::string_view path, std::string_view remoteAddr, std::string_view userAgent, std::time_t when);
  // The same with the time stamp as the page-view file holds it ("2026-12-16T11:05:00+07:00"); a
  // view whose time stamp has another form counts in the totals and shares only.
  void record(std::string_view path, std::string_view remoteAddr, std::string_view userAgent,
              std::string_view timestamp);

  // Forgets every view, as if none had been recorded.
  void clear();

  // The figures as of `now`, whose local date is "today".
  [[nodiscard]] StatsSnapshot snapshot(std::time_t now) const;

  // Bytes the statistics hold, their summaries and the snapshot cache included.
  [[nodiscard]] std::size_t memoryBytes() const;

 private:
  struct Day;
  struct Closed;

  void count(std::string_view path, std::string_view remoteAddr, std::string_view userAgent,
             std::optional<std::time_t> when);

  mutable std::mutex mu_;  // guards every member below up to closed_
  std::uint64_t views_ = 0;
  std::uint64_t automated_[3] = {};  // Empty, Crawler, Tool
  std::array<std::uint64_t, kBrowserCount> browsers_{};
  std::array<std::uint64_t, kSystemCount> systems_{};
  std::optional<std::time_t> since_;
  std::uint64_t changes_ = 0;  // the last version handed to a day
  std::unique_ptr<std::array<Day, kWindowDays>> days_;  // indexed by day number modulo kWindowDays

  mutable std::mutex snapshotMu_;  // one snapshot at a time; guards closed_
  std::unique_ptr<Closed> closed_;
};

}  // namespace orvane::stats
