// Visitor statistics: pages apart from files and misses, people apart from robots, where people came
// from, per day for today and as summaries for the closed days.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stats/origin.hpp"
#include "stats/user_agent.hpp"

namespace orvane::stats {

inline constexpr std::size_t kWindowDays = 30;
// Counters of today's summaries.
inline constexpr std::size_t kPathsPerDay = 512;
// Longer paths are counted as views but never listed among the top paths.
inline constexpr std::size_t kMaxListedPathBytes = 256;
// Paths a snapshot offers as the most viewed, for the caller to pick from.
inline constexpr std::size_t kPathCandidates = 256;
// What a closed day keeps of each list.
inline constexpr std::size_t kClosedPaths = 64;
inline constexpr std::size_t kClosedReferrers = 32;
inline constexpr std::size_t kClosedCampaigns = 16;
inline constexpr std::size_t kClosedBroken = 32;
inline constexpr std::size_t kClosedPathReferrers = 128;
// Visitors that fetched a page's files, remembered for kRememberDays so that a returning person whose
// browser keeps the files is not taken for a robot.
inline constexpr std::size_t kRememberedVisitors = 65536;
inline constexpr std::int64_t kRememberDays = 30;
// Answers listed at most.
inline constexpr std::size_t kListed = 10;

// How the server answered a request.
enum class Served : std::uint8_t {
  Page,     // an HTML document or a directory listing (200, 206 or 304)
  File,     // another file, answered with success
  Missing,  // 404
  Other,    // a redirect, a refusal, a failure: counted nowhere but in telling people from robots
};

// One answered request as the statistics count it. The texts are only read during the call.
struct Hit {
  std::time_t when = 0;
  std::optional<std::int64_t> day;  // the day it was counted in, when known (else the local date of when)
  Served served = Served::Other;
  bool asset = false;    // a stylesheet, script, image, font or icon, whatever the answer
  bool guessed = false;  // rebuilt from the page-view log: the answer and the Referer are not known
  ClientFamily family;
  std::uint64_t address = 0;  // hash of the visitor's address
  std::uint64_t agent = 0;    // hash of the visitor's address and user agent
  std::string_view path;
  Referrer::Kind referrer = Referrer::Kind::Direct;
  std::string_view site;      // External: the referring site
  std::string_view fromPage;  // Internal: the referring page
  std::string_view source, medium, campaign;
};

// The hit of a view of the page-view log, which knows only the path, address, user agent and
// time: pages and files are told apart by the path's extension.
[[nodiscard]] Hit guessedHit(std::string_view path, std::string_view address, std::string_view userAgent,
                             std::time_t when);
// The two visitor hashes of an address (without its port) and user agent.
[[nodiscard]] std::uint64_t addressKey(std::string_view address);
[[nodiscard]] std::uint64_t agentKey(std::string_view address, std::string_view userAgent);

enum class Period { Days7, Days30, Months12, All };
[[nodiscard]] std::optional<Period> parsePeriod(std::string_view text);
[[nodiscard]] std::string_view periodName(Period period);

// The counts of a day, or of several summed.
struct Counts {
  std::uint64_t views = 0;  // people's page views
  std::uint64_t files = 0;
  std::uint64_t missing = 0;
  std::uint64_t empty = 0;  // automated page views
  std::uint64_t crawlers = 0;
  std::uint64_t tools = 0;
  std::uint64_t noAssets = 0;
  std::uint64_t direct = 0;  // people's page views without a Referer
  std::array<std::uint64_t, kBrowserCount> browsers{};
  std::array<std::uint64_t, kSystemCount> systems{};
  void add(const Counts& other);
  [[nodiscard]] std::uint64_t automated() const { return empty + crawlers + tools + noAssets; }
  friend bool operator==(const Counts&, const Counts&) = default;
};

// One entry of a summary's list: a path (with its visitors), a site, a campaign value, a broken link
// (text the missing path, detail where the link is), a path's referrer (detail the site, empty for
// direct).
struct Item {
  std::string text;
  std::string detail;
  std::uint64_t count = 0;
  std::uint64_t visitors = 0;
  friend bool operator==(const Item&, const Item&) = default;
};

// A closed day: what it keeps for good.
struct DaySummary {
  std::int64_t day = 0;
  Counts counts;
  std::uint64_t visitors = 0;  // distinct addresses among people, estimated
  std::vector<Item> paths, referrers, sources, mediums, campaigns, broken, pathReferrers;
  friend bool operator==(const DaySummary&, const DaySummary&) = default;
};

struct PathFigure {
  std::string path;
  std::uint64_t views = 0;
  friend bool operator==(const PathFigure&, const PathFigure&) = default;
};

// A day's or a month's row of a period.
struct PeriodRow {
  std::int64_t day = 0;  // the first day of the row
  bool month = false;
  Counts counts;
  std::uint64_t visitors = 0;
};

struct NamedCount {
  std::string name;
  std::uint64_t views = 0;
  friend bool operator==(const NamedCount&, const NamedCount&) = default;
};

struct BrokenLink {
  std::string path, from;
  std::uint64_t views = 0;
  friend bool operator==(const BrokenLink&, const BrokenLink&) = default;
};

// The figures of a period at one moment. Everything but the automated counts, files and missing
// counts people's page views only.
struct StatsSnapshot {
  std::time_t at = 0;
  Period period = Period::Days30;
  std::optional<std::time_t> since;  // the earliest view counted
  Counts totals;                     // over the period
  std::uint64_t viewsToday = 0;
  std::uint64_t visitorsToday = 0;
  std::vector<PeriodRow> rows;  // days (7d, 30d) or months (12m, all), oldest first
  // The most viewed paths, most viewed first (ties by path), at most kPathCandidates of them.
  std::vector<PathFigure> paths;
  std::vector<NamedCount> referrers;  // at most kListed, "direct" apart (totals.direct)
  std::vector<NamedCount> sources, mediums, campaigns;
  std::vector<BrokenLink> broken;
};

// One path's figures over a period, per day.
struct PathReport {
  std::time_t at = 0;
  std::string path;
  std::vector<PeriodRow> rows;  // counts.views and visitors for the path only
  std::uint64_t views = 0;
  std::uint64_t direct = 0;
  std::vector<NamedCount> referrers;
};

// Statistics in bounded memory whatever the traffic: today in fixed summaries (Space-Saving top
// lists of kPathsPerDay and fewer counters, a HyperLogLog sketch of visitors, a bounded table of
// today's visitors with the page views of those not yet seen fetching a file), the closed days as
// DaySummary, and the visitors that fetched files in the last kRememberDays days.
//
// Thread-safe. record() holds one mutex for a few hundred nanoseconds.
class VisitorStats {
 public:
  VisitorStats();
  ~VisitorStats();
  VisitorStats(const VisitorStats&) = delete;
  VisitorStats& operator=(const VisitorStats&) = delete;

  // Counts one answered request. A hit whose day is before today's is counted today (the clock
  // went back, or it waited a moment); one of a later day first closes today. Never fails.
  // Gives the day it was counted in.
  std::int64_t record(const Hit& hit);
  // A view of the page-view log (guessedHit).
  void record(std::string_view path, std::string_view remoteAddr, std::string_view userAgent, std::time_t when);

  // Closes today when `now` is a later day: its figures become a closed day.
  void tick(std::time_t now);

  // Called, with the lock held, with each day as it closes (and before the hit that closed it is
  // counted). Set before the first hit.
  void setOnClose(std::function<void(const DaySummary&)> onClose) { onClose_ = std::move(onClose); }

  // Forgets everything, as if nothing had been counted.
  void clear();

  // Puts back what a store kept: closed days (any order), the remembered visitors (agent key and
  // last day) and the earliest time. Call before any hit.
  void restore(std::vector<DaySummary> closed, const std::vector<std::pair<std::uint64_t, std::int64_t>>& remembered,
               std::optional<std::time_t> since);

  // The closed days, oldest first, and the remembered visitors, for a store to keep.
  [[nodiscard]] std::vector<DaySummary> closedDays() const;
  [[nodiscard]] std::vector<std::pair<std::uint64_t, std::int64_t>> remembered() const;
  [[nodiscard]] std::optional<std::time_t> since() const;
  // The day today's figures are of (none before the first hit).
  [[nodiscard]] std::optional<std::int64_t> liveDay() const;
  // Today's figures summarised as a closed day would keep them.
  [[nodiscard]] std::optional<DaySummary> liveSummary() const;

  // The figures of the period as of `now`, whose local date is "today".
  [[nodiscard]] StatsSnapshot snapshot(std::time_t now, Period period = Period::Days30) const;
  [[nodiscard]] PathReport pathFigures(std::time_t now, std::string_view path, Period period = Period::Days30) const;

  // Bytes the statistics hold, their summaries included.
  [[nodiscard]] std::size_t memoryBytes() const;

 private:
  struct Live;
  struct Memory;

  void count(const Hit& hit);
  void closeLive();
  [[nodiscard]] std::vector<const DaySummary*> daysOf(std::int64_t first, std::int64_t last,
                                                       std::optional<DaySummary>& live) const;

  mutable std::mutex mu_;  // guards every member
  std::optional<std::time_t> since_;
  std::unique_ptr<Live> live_;
  std::unique_ptr<Memory> memory_;
  std::map<std::int64_t, DaySummary> closed_;
  std::function<void(const DaySummary&)> onClose_;
};

// The first day of the period ending today, and whether it is given per month.
[[nodiscard]] std::int64_t periodStart(Period period, std::int64_t today, std::optional<std::int64_t> earliest);

}  // namespace orvane::stats
