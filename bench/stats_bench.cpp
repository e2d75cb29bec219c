// Visitor statistics: the cost a view adds, the answer with a long log, and memory under hostile
// traffic (orvane_stats_bench).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "site/page_views.hpp"
#include "site/static_files.hpp"
#include "stats/endpoint.hpp"
#include "stats/feed.hpp"
#include "stats/visitor_stats.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::stats::VisitorStats;

constexpr std::array<const char*, 8> kAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 "
    "Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0",
    "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 "
    "Safari/605.1.15",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "curl/8.5.0",
    "",
};

// Views as a small site sees them: 200 pages, a long tail of scanners' probes, 50,000 addresses.
struct Traffic {
  std::vector<std::string> paths;
  std::vector<std::string> addresses;
  std::mt19937_64 random{7};

  Traffic() {
    for (int i = 0; i < 200; ++i) paths.push_back("/blog/post-" + std::to_string(i) + ".html");
    for (int i = 0; i < 2000; ++i) paths.push_back("/wp-content/plugins/probe-" + std::to_string(i) + ".php");
    for (int i = 0; i < 50000; ++i) {
      addresses.push_back("198.51." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ":" +
                          std::to_string(40000 + i % 20000));
    }
  }
  const std::string& path() {
    // Four views in five go to the pages, the lower-numbered ones more often.
    const std::uint64_t r = random();
    if (r % 5 != 0) return paths[std::min((r >> 8) % 200, (r >> 32) % 200)];
    return paths[200 + (r >> 8) % 2000];
  }
  const std::string& address() { return addresses[random() % addresses.size()]; }
  const char* agent() { return kAgents[random() % kAgents.size()]; }
};

// What recording one view adds to the page-view log's own work.
void recordView(benchmark::State& state) {
  static VisitorStats* stats = nullptr;
  if (state.thread_index() == 0) stats = new VisitorStats;
  Traffic traffic;
  std::vector<std::array<const std::string*, 2>> views;
  std::vector<const char*> agents;
  for (int i = 0; i < 4096; ++i) {
    views.push_back({&traffic.path(), &traffic.address()});
    agents.push_back(traffic.agent());
  }
  const std::time_t now = std::time(nullptr);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& v = views[i & 4095];
    stats->record(*v[0], *v[1], agents[i & 4095], now);
    ++i;
  }
  if (state.thread_index() == 0) {
    state.counters["views"] = static_cast<double>(stats->snapshot(now).views);
  }
}
BENCHMARK(recordView)->Threads(1)->Threads(2)->UseRealTime()->Unit(benchmark::kNanosecond);

// The same view through the page-view log, without and with the statistics as its observer.
void trackView(benchmark::State& state) {
  std::string base = (fs::temp_directory_path() / "orvane-stats-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    VisitorStats stats;
    orvane::stats::PageViewFeed feed(stats);
    orvane::site::PageViewLog log(fs::path(base) / "pageviews.toon");
    if (state.range(0) != 0) log.setObserver(&feed);
    log.load();
    Traffic traffic;
    std::size_t i = 0;
    for (auto _ : state) {
      log.trackView(traffic.paths[i % 220], traffic.addresses[i % 50000], kAgents[i % kAgents.size()]);
      ++i;
    }
    if (!log.flush()) state.SkipWithError("writing the log failed");
  }
  fs::remove_all(base);
}
BENCHMARK(trackView)->ArgName("stats")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// Statistics of a 3,000,000-view log over 60 days, of which 30 are in the window.
VisitorStats& threeMillionViews() {
  static std::unique_ptr<VisitorStats> stats = [] {
    auto s = std::make_unique<VisitorStats>();
    Traffic traffic;
    const std::time_t now = std::time(nullptr);
    constexpr int kViews = 3'000'000;
    for (int i = 0; i < kViews; ++i) {
      s->record(traffic.path(), traffic.address(), traffic.agent(), now - (kViews - i) * (60LL * 86400 / kViews));
    }
    return s;
  }();
  return *stats;
}

// A site whose pages are the bench's real paths; the probes name nothing.
const fs::path& benchSite() {
  static const fs::path root = [] {
    std::string base = (fs::temp_directory_path() / "orvane-stats-site-XXXXXX").string();
    if (::mkdtemp(base.data()) == nullptr) return fs::path();
    fs::create_directories(fs::path(base) / "blog");
    for (int i = 0; i < 200; ++i) std::ofstream(fs::path(base) / "blog" / ("post-" + std::to_string(i) + ".html")) << "x";
    return fs::path(base);
  }();
  return root;
}

// Everything /api/stats does but the write: the snapshot, the existence checks (found on the disk
// once, then remembered, as the server does) and the JSON text.
// With changeClosedDay, a view of yesterday arrives before each answer, so the closed days are
// merged again each time (what the first answer of a day costs).
void answer(benchmark::State& state) {
  VisitorStats& stats = threeMillionViews();
  const fs::path& site = benchSite();
  const bool changeClosedDay = state.range(0) != 0;
  std::size_t bytes = 0;
  orvane::stats::ServedPathCache served;
  const orvane::stats::ServedCheck isServed = [&site](std::string_view path) {
    return orvane::site::namesServedEntry(site, path);
  };
  for (auto _ : state) {
    if (changeClosedDay) {
      state.PauseTiming();
      stats.record("/blog/post-1.html", "203.0.113.1:1", kAgents[0], std::time(nullptr) - 86400);
      state.ResumeTiming();
    }
    const orvane::stats::StatsSnapshot snapshot = stats.snapshot(std::time(nullptr));
    auto listed = orvane::stats::servedPaths(snapshot.paths, orvane::stats::kListedPaths, served, &isServed);
    bytes = orvane::stats::statsJson(snapshot, *listed).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(answer)->ArgName("closed_day_changed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Hostile traffic: 10,000,000 views with 1,000,000 distinct paths and 1,000,000 distinct addresses,
// spread over the 30 days. Reports the statistics' own count of their bytes and the growth of the
// heap in use.
void memoryUnderHostileTraffic(benchmark::State& state) {
  for (auto _ : state) {
    const std::size_t heapBefore = ::mallinfo2().uordblks;
    auto stats = std::make_unique<VisitorStats>();
    const std::time_t now = std::time(nullptr);
    constexpr int kViews = 10'000'000;
    std::string path = "/scan/";
    std::string address;
    for (int i = 0; i < kViews; ++i) {
      const int n = i % 1'000'000;
      path.resize(6);
      path.append(std::to_string(n)).append(".php");
      address = "10." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255) + ":80";
      stats->record(path, address, kAgents[0], now - (i % 30) * 86400LL);
    }
    (void)stats->snapshot(now);
    state.counters["stats_MiB"] = static_cast<double>(stats->memoryBytes()) / (1 << 20);
    state.counters["heap_growth_MiB"] = static_cast<double>(::mallinfo2().uordblks - heapBefore) / (1 << 20);
  }
}
BENCHMARK(memoryUnderHostileTraffic)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
