// The statistics' state, how a view updates it, and how a snapshot reads it.
#include "stats/visitor_stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "server/client_address.hpp"
#include "stats/calendar.hpp"
#include "stats/distinct_count.hpp"
#include "stats/hash.hpp"
#include "stats/top_counts.hpp"
#include "storage/time_text.hpp"

namespace orvane::stats {

namespace {

constexpr std::int64_t kNoDay = std::numeric_limits<std::int64_t>::min();
// The ring's place of a day number.
std::size_t slotOf(std::int64_t day) {
  constexpr auto kDays = static_cast<std::int64_t>(kWindowDays);
  return static_cast<std::size_t>(((day % kDays) + kDays) % kDays);
}

// Path texts a snapshot keeps between calls; past this many they are dropped and fetched again.
constexpr std::size_t kKeptTexts = 4 * kPathCandidates;

using KeyCount = std::pair<std::uint64_t, std::uint64_t>;

// Sums of counts by key, in open addressing; a count of zero marks a free slot.
class KeyCounts {
 public:
  void reset(std::size_t expected) {
    slots_.assign(std::bit_ceil(std::max<std::size_t>(16, expected * 2)), KeyCount{0, 0});
    mask_ = slots_.size() - 1;
  }
  void add(std::uint64_t key, std::uint64_t count) {
    for (std::size_t i = static_cast<std::size_t>(key) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].second == 0) {
        slots_[i] = {key, count};
        return;
      }
      if (slots_[i].first == key) {
        slots_[i].second += count;
        return;
      }
    }
  }
  [[nodiscard]] std::uint64_t get(std::uint64_t key) const {
    if (slots_.empty()) return 0;
    for (std::size_t i = static_cast<std::size_t>(key) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].second == 0) return 0;
      if (slots_[i].first == key) return slots_[i].second;
    }
  }
  [[nodiscard]] const std::vector<KeyCount>& slots() const { return slots_; }
  [[nodiscard]] std::size_t memoryBytes() const { return slots_.capacity() * sizeof(KeyCount); }

 private:
  std::vector<KeyCount> slots_;
  std::size_t mask_ = 0;
};

// Keeps the `limit` largest counts, largest first; equal counts by key, so the choice is stable.
void keepLargest(std::vector<KeyCount>& counts, std::size_t limit) {
  const auto larger = [](const KeyCount& a, const KeyCount& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  if (counts.size() > limit) {
    std::nth_element(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(limit), counts.end(), larger);
    counts.resize(limit);
  }
  std::sort(counts.begin(), counts.end(), larger);
}

std::uint64_t roundedEstimate(const DistinctCount& sketch, std::uint64_t atMost) {
  return std::min(static_cast<std::uint64_t>(std::llround(sketch.estimate())), atMost);
}

// Classifying a long user agent costs far more than the rest of a view, and a site sees few
// distinct ones: each thread remembers its recent classifications by hash.
ClientFamily cachedFamily(std::string_view userAgent) {
  struct Remembered {
    std::uint64_t hash = 0;
    ClientFamily family;
    bool filled = false;
  };
  thread_local std::array<Remembered, 256> remembered;
  const std::uint64_t hash = hashText(userAgent);
  Remembered& entry = remembered[hash & (remembered.size() - 1)];
  if (!entry.filled || entry.hash != hash) entry = {hash, classifyUserAgent(userAgent), true};
  return entry.family;
}

}  // namespace

struct VisitorStats::Day {
  std::int64_t day = kNoDay;
  std::uint64_t views = 0;
  std::uint64_t version = 0;  // a number never used before, taken at each change
  DistinctCount visitors;
  TopCounts paths{kPathsPerDay};
};

// What the snapshots keep between calls about the window's closed days (all but today), valid
// while today is the same day and none of those days has changed.
struct VisitorStats::Closed {
  std::int64_t today = kNoDay;
  std::array<std::uint64_t, kWindowDays - 1> versions{};  // 0: no views that day
  std::array<std::uint64_t, kWindowDays - 1> visitors{};
  KeyCounts counts;                // paths' views summed over the closed days
  std::vector<KeyCount> top;       // the largest of counts, largest first
  std::unordered_map<std::uint64_t, std::string> texts;  // path texts fetched so far
};

VisitorStats::VisitorStats()
    : days_(std::make_unique<std::array<Day, kWindowDays>>()), closed_(std::make_unique<Closed>()) {}

VisitorStats::~VisitorStats() = default;

void VisitorStats::record(std::string_view path, std::string_view remoteAddr, std::string_view userAgent,
                          std::time_t when) {
  count(path, remoteAddr, userAgent, when);
}

void VisitorStats::record(std::string_view path, std::string_view remoteAddr, std::string_view userAgent,
                          std::string_view timestamp) {
  count(path, remoteAddr, userAgent, storage::parseRfc3339(timestamp));
}

void VisitorStats::clear() {
  std::lock_guard snapshotLock(snapshotMu_);
  std::lock_guard lock(mu_);
  views_ = 0;
  std::fill(std::begin(automated_), std::end(automated_), 0);
  browsers_.fill(0);
  systems_.fill(0);
  since_.reset();
  for (Day& d : *days_) {
    d.day = kNoDay;
    d.views = 0;
    d.version = ++changes_;
    d.visitors.clear();
    d.paths.clear();
  }
  *closed_ = Closed{};
}

void VisitorStats::count(std::string_view path, std::string_view remoteAddr, std::string_view userAgent,
                         std::optional<std::time_t> when) {
  const ClientFamily family = cachedFamily(userAgent);
  const auto noteTime = [this, when] {
    if (when && (!since_ || *when < *since_)) since_ = when;
  };
  if (family.kind != ClientKind::Person) {
    std::lock_guard lock(mu_);
    noteTime();
    ++automated_[static_cast<std::size_t>(family.kind) - 1];
    return;
  }
  const std::uint64_t visitor = hashText(server::addressWithoutPort(remoteAddr));
  const bool listable = path.size() <= kMaxListedPathBytes;
  const std::uint64_t pathKey = listable ? hashText(path) : 0;
  const std::int64_t day = when ? localDay(*when) : kNoDay;

  std::lock_guard lock(mu_);
  noteTime();
  ++views_;
  ++browsers_[static_cast<std::size_t>(family.browser)];
  ++systems_[static_cast<std::size_t>(family.system)];
  if (!when) return;
  Day& d = (*days_)[slotOf(day)];
  if (d.day > day) return;  // the ring has moved past that day
  if (d.day < day) {
    d.day = day;
    d.views = 0;
    d.visitors.clear();
    d.paths.clear();
  }
  ++d.views;
  d.version = ++changes_;
  d.visitors.add(visitor);
  if (listable) d.paths.add(pathKey, path);
}

StatsSnapshot VisitorStats::snapshot(std::time_t now) const {
  std::lock_guard snapshotLock(snapshotMu_);
  Closed& closed = *closed_;
  StatsSnapshot out;
  out.at = now;
  const std::int64_t today = localDay(now);
  const std::int64_t first = today - static_cast<std::int64_t>(kWindowDays - 1);
  const auto dayAt = [this](std::int64_t day) -> const Day& {
    return (*days_)[slotOf(day)];
  };

  std::vector<KeyCount> todayCounts;
  DistinctCount todayVisitors;
  bool rebuild = closed.today != today;
  std::vector<KeyCount> closedCounts;
  std::vector<DistinctCount> closedVisitors;
  {
    std::lock_guard lock(mu_);
    out.since = since_;
    out.views = views_;
    out.automatedEmpty = automated_[0];
    out.automatedCrawlers = automated_[1];
    out.automatedTools = automated_[2];
    out.browsers = browsers_;
    out.systems = systems_;
    for (std::size_t i = 0; i < kWindowDays; ++i) {
      const std::int64_t day = first + static_cast<std::int64_t>(i);
      const Day& d = dayAt(day);
      const bool present = d.day == day;
      out.days[i] = {day, present ? d.views : 0, 0};
      if (i + 1 < kWindowDays && closed.versions[i] != (present ? d.version : 0)) rebuild = true;
    }
    if (const Day& d = dayAt(today); d.day == today) {
      todayCounts.reserve(d.paths.size());
      d.paths.forEach([&](const TopCounts::Entry& e) { todayCounts.emplace_back(e.key, e.count); });
      todayVisitors = d.visitors;
    }
    if (rebuild) {
      closedVisitors.resize(kWindowDays - 1);
      for (std::size_t i = 0; i + 1 < kWindowDays; ++i) {
        const Day& d = dayAt(first + static_cast<std::int64_t>(i));
        const bool present = d.day == first + static_cast<std::int64_t>(i);
        closed.versions[i] = present ? d.version : 0;
        if (!present) continue;
        d.paths.forEach([&](const TopCounts::Entry& e) { closedCounts.emplace_back(e.key, e.count); });
        closedVisitors[i] = d.visitors;
      }
    }
  }

  if (rebuild) {
    closed.today = today;
    for (std::size_t i = 0; i + 1 < kWindowDays; ++i) {
      closed.visitors[i] = closed.versions[i] == 0 ? 0 : roundedEstimate(closedVisitors[i], out.days[i].views);
    }
    closed.counts.reset(closedCounts.size());
    for (const auto& [key, count] : closedCounts) closed.counts.add(key, count);
    closed.top.clear();
    for (const KeyCount& slot : closed.counts.slots()) {
      if (slot.second != 0) closed.top.push_back(slot);
    }
    keepLargest(closed.top, kPathCandidates);
  }
  for (std::size_t i = 0; i + 1 < kWindowDays; ++i) out.days[i].visitors = closed.visitors[i];
  out.days.back().visitors = roundedEstimate(todayVisitors, out.days.back().views);
  out.viewsToday = out.days.back().views;

  // A path outside the closed days' top list and absent today cannot rank above that list.
  KeyCounts todayByKey;
  todayByKey.reset(todayCounts.size());
  std::vector<KeyCount> candidates;
  candidates.reserve(todayCounts.size() + closed.top.size());
  for (const auto& [key, count] : todayCounts) {
    todayByKey.add(key, count);
    candidates.emplace_back(key, count + closed.counts.get(key));
  }
  for (const auto& [key, count] : closed.top) {
    if (todayByKey.get(key) == 0) candidates.emplace_back(key, count);
  }
  keepLargest(candidates, kPathCandidates);

  if (closed.texts.size() + candidates.size() > kKeptTexts) closed.texts.clear();
  std::vector<std::uint64_t> missing;
  for (const auto& [key, count] : candidates) {
    if (!closed.texts.contains(key)) missing.push_back(key);
  }
  if (!missing.empty()) {
    std::lock_guard lock(mu_);
    for (const std::uint64_t key : missing) {
      for (std::int64_t day = today; day >= first; --day) {
        const Day& d = dayAt(day);
        if (d.day != day) continue;
        if (const std::string* text = d.paths.text(key)) {
          closed.texts.emplace(key, *text);
          break;
        }
      }
    }
  }
  out.paths.reserve(candidates.size());
  for (const auto& [key, count] : candidates) {
    // A path pushed out of every summary since the counts were copied is left out.
    if (auto it = closed.texts.find(key); it != closed.texts.end()) out.paths.push_back({it->second, count});
  }
  std::stable_sort(out.paths.begin(), out.paths.end(), [](const PathFigure& a, const PathFigure& b) {
    return a.views != b.views ? a.views > b.views : a.path < b.path;
  });
  return out;
}

std::size_t VisitorStats::memoryBytes() const {
  std::size_t bytes = sizeof(*this) + sizeof(*days_) + sizeof(*closed_);
  {
    std::lock_guard lock(mu_);
    for (const Day& d : *days_) bytes += d.paths.memoryBytes();
  }
  std::lock_guard snapshotLock(snapshotMu_);
  bytes += closed_->counts.memoryBytes() + closed_->top.capacity() * sizeof(KeyCount);
  for (const auto& [key, text] : closed_->texts) bytes += sizeof(key) + sizeof(text) + 2 * sizeof(void*) + text.capacity();
  return bytes;
}

}  // namespace orvane::stats
