// The statistics endpoint and the text of its answer.
#include "stats/endpoint.hpp"

#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <utility>


#include "server/blocking.hpp"
#include "server/json.hpp"
#include "stats/calendar.hpp"
#include "storage/time_text.hpp"
#include "text/decimal.hpp"

namespace orvane::stats {

namespace {

void appendKey(std::string& out, std::string_view key) {
  out.push_back(',');
  server::appendJsonString(out, key);
  out.push_back(':');
}

void appendNumber(std::string& out, std::string_view key, std::uint64_t value) {
  appendKey(out, key);
  text::appendDecimal(out, value);
}

template <class Family, std::size_t N>
std::string familyObject(const std::array<std::uint64_t, N>& counts, std::string_view (*name)(Family)) {
  std::map<std::string, std::int64_t> byName;
  for (std::size_t i = 0; i < N; ++i) {
    byName[std::string(name(static_cast<Family>(i)))] = static_cast<std::int64_t>(counts[i]);
  }
  return server::jsonObject(byName);
}

struct Site {
  ServedCheck isServed;
  ServedPathCache served;
  server::net::thread_pool* blocking = nullptr;
};

server::net::awaitable<void> answer(const VisitorStats& stats, std::shared_ptr<Site> site,
                                    server::ResponseWriter& w) {
  const StatsSnapshot snapshot = stats.snapshot(std::time(nullptr));
  std::optional<std::vector<PathFigure>> listed = servedPaths(snapshot.paths, kListedPaths, site->served, nullptr);
  if (!listed) {
    // Named before the co_await: g++ 12 corrupts a capturing lambda passed there as a temporary.
    auto check = [site, &snapshot] {
      return servedPaths(snapshot.paths, kListedPaths, site->served, &site->isServed);
    };
    std::optional<std::vector<PathFigure>> checked = co_await server::runOn(*site->blocking, std::move(check));
    listed = std::move(checked);
  }
  server::writeJSON(w, 200, server::APIResponse{true, {}, server::RawJson{statsJson(snapshot, *listed)}});
}

}  // namespace

std::optional<bool> ServedPathCache::lookup(const std::string& path, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(path);
  if (it == entries_.end() || now - it->second.checkedAt >= kFresh) return std::nullopt;
  return it->second.served;
}

void ServedPathCache::store(const std::string& path, bool served, Clock::time_point now) {
  constexpr std::size_t kMostPaths = 4 * kPathCandidates;
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMostPaths && !entries_.contains(path)) entries_.clear();
  entries_.insert_or_assign(path, Entry{served, now});
}

std::optional<std::vector<PathFigure>> servedPaths(const std::vector<PathFigure>& candidates, std::size_t limit,
                                                   ServedPathCache& cache, const ServedCheck* isServed) {
  const auto now = ServedPathCache::Clock::now();
  std::vector<PathFigure> listed;
  for (const PathFigure& candidate : candidates) {
    if (listed.size() >= limit) break;
    std::optional<bool> served = cache.lookup(candidate.path, now);
    if (!served) {
      if (isServed == nullptr) return std::nullopt;
      served = (*isServed)(candidate.path);
      cache.store(candidate.path, *served, now);
    }
    if (*served) listed.push_back(candidate);
  }
  return listed;
}

std::string statsJson(const StatsSnapshot& snapshot, std::span<const PathFigure> topPaths) {
  std::string out = "{\"time\":";
  server::appendJsonString(out, storage::rfc3339(snapshot.at));
  if (snapshot.since) {
    appendKey(out, "since");
    server::appendJsonString(out, storage::rfc3339(*snapshot.since));
  }
  appendNumber(out, "views", snapshot.views);
  appendNumber(out, "views_today", snapshot.viewsToday);
  appendKey(out, "days");
  out.push_back('[');
  for (const DayFigures& day : snapshot.days) {
    if (out.back() != '[') out.push_back(',');
    out.append("{\"date\":");
    server::appendJsonString(out, dateText(day.day));
    out.append(",\"views\":");
    text::appendDecimal(out, day.views);
    out.append(",\"visitors\":");
    text::appendDecimal(out, day.visitors);
    out.push_back('}');
  }
  out.push_back(']');
  appendKey(out, "top_paths");
  out.push_back('[');
  for (const PathFigure& path : topPaths) {
    if (out.back() != '[') out.push_back(',');
    out.append("{\"path\":");
    server::appendJsonString(out, path.path);
    out.append(",\"views\":");
    text::appendDecimal(out, path.views);
    out.push_back('}');
  }
  out.push_back(']');
  appendKey(out, "browsers");
  out.append(familyObject(snapshot.browsers, &browserName));
  appendKey(out, "systems");
  out.append(familyObject(snapshot.systems, &systemName));
  appendKey(out, "automated");
  out.append(server::jsonObject(std::map<std::string, std::int64_t>{
      {"crawlers", static_cast<std::int64_t>(snapshot.automatedCrawlers)},
      {"empty", static_cast<std::int64_t>(snapshot.automatedEmpty)},
      {"tools", static_cast<std::int64_t>(snapshot.automatedTools)},
  }));
  out.push_back('}');
  return out;
}

server::Handler handleStats(const VisitorStats& stats, ServedCheck isServed, server::net::thread_pool& blocking) {
  auto site = std::make_shared<Site>();
  site->isServed = std::move(isServed);
  site->blocking = &blocking;
  return [&stats, site](server::Request&, server::ResponseWriter& w) { return answer(stats, site, w); };
}

}  // namespace orvane::stats
