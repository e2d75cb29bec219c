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
#include "stats/store.hpp"
#include "stats/visitor_stats.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::stats::VisitorStats;

// Indexed modulo its size, so an entry can be added or removed freely as long as the first stays a
// full browser string: memoryUnderHostileTraffic appends numbers to it. The last entry stands for
// a client that sends no user agent.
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
  // The order matters: indexes 0 to 199 are the pages and 200 to 2199 the probes, and both path()
  // and trackView pick by index.
  std::vector<std::string> paths;
  std::vector<std::string> addresses;
  // The fixed seed makes each new Traffic draw the same sequence, so runs are comparable and two
  // threads, each with its own Traffic, record the same views without sharing a generator.
  std::mt19937_64 random{7};
  std::string css = "/css/site.css";

  Traffic() {
    for (int i = 0; i < 200; ++i) paths.push_back("/blog/post-" + std::to_string(i) + ".html");
    for (int i = 0; i < 2000; ++i) paths.push_back("/wp-content/plugins/probe-" + std::to_string(i) + ".php");
    for (int i = 0; i < 50000; ++i) {
      addresses.push_back("198.51." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ":" +
                          std::to_string(40000 + i % 20000));
    }
  }
  // Returns a reference into this object, so callers may keep its address while the Traffic lives
  // and its vectors do not grow.
  const std::string& path() {
    // Four views in five go to the pages, the lower-numbered ones more often.
    const std::uint64_t r = random();
    // A quarter of the draws end here. Of the rest, four in five take a page and one in five a
    // probe, which makes about 60% pages and 15% probes overall.
    if (r % 4 == 0) return css;
    // The smaller of two draws favours low indexes: page 0 comes up about 399 times in 40,000,
    // page 199 about once.
    if (r % 5 != 0) return paths[std::min((r >> 8) % 200, (r >> 32) % 200)];
    return paths[200 + (r >> 8) % 2000];
  }
  const std::string& address() { return addresses[random() % addresses.size()]; }
  const char* agent() { return kAgents[random() % kAgents.size()]; }
};

// What recording one view adds to the page-view log's own work.
void recordView(benchmark::State& state) {
  static VisitorStats* stats = nullptr;
  // Thread 0 alone creates the shared object. The others may use it in the loop because the
  // library holds all threads at the loop's start until each has arrived. A new object per run
  // makes the final count cover that run alone.
  if (state.thread_index() == 0) stats = new VisitorStats;
  Traffic traffic;
  std::vector<std::array<const std::string*, 2>> views;
  std::vector<const char*> agents;
  // The views are drawn beforehand so that the generator is not timed. The count must stay a power
  // of two, since the loop wraps with a mask: i = 4097 reads entry 1.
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
  // All threads have left the loop by now, so the total includes the views of both.
  if (state.thread_index() == 0) {
    state.counters["views"] = static_cast<double>(stats->snapshot(now).totals.views);
  }
}
// Two threads record into one object, and wall time is used so that waiting for each other shows
// in the result.
BENCHMARK(recordView)->Threads(1)->Threads(2)->UseRealTime()->Unit(benchmark::kNanosecond);

// What the root handler's report of an answered view costs: the Referer and query read, the hit
// counted and, with the store, its journal line staged (the writer thread's disk work aside).
void recordAnswered(benchmark::State& state) {
  static VisitorStats* stats = nullptr;
  static orvane::stats::StatsStore* store = nullptr;
  static std::string dir;
  if (state.thread_index() == 0) {
    stats = new VisitorStats;
    if (state.range(0) != 0) {
      dir = (fs::temp_directory_path() / "orvane-stats-bench-XXXXXX").string();
      if (::mkdtemp(dir.data()) == nullptr) state.SkipWithError("mkdtemp failed");
      // The store works on the same statistics object that the run without a store fills directly,
      // so the total is read from it in both cases. Loading happens here, outside the timed loop.
      store = new orvane::stats::StatsStore(*stats, dir);
      store->load(std::time(nullptr));
      store->logLoaded();
    }
  }
  Traffic traffic;
  std::vector<std::array<std::string, 3>> views;
  for (int i = 0; i < 4096; ++i) {
    std::string address = traffic.address();
    address.resize(address.find(':'));
    views.push_back({traffic.path(), address, i % 3 == 0 ? "https://www.google.com/" : ""});
  }
  std::vector<const char*> agents;
  for (int i = 0; i < 4096; ++i) agents.push_back(traffic.agent());
  const orvane::stats::FeedSettings settings;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& v = views[i & 4095];
    orvane::views::AnsweredView view;
    view.path = v[0];
    view.visitor = v[1];
    view.referer = v[2];
    view.userAgent = agents[i & 4095];
    view.host = "example.org";
    view.contentType = v[0].ends_with(".css") ? "text/css" : "text/html; charset=utf-8";
    // 4096 is a multiple of 16, so the same 256 prepared views carry the campaign on each round.
    view.rawQuery = i % 16 == 0 ? "utm_source=news&utm_medium=email" : "";
    orvane::stats::Referrer referrer;
    orvane::stats::Campaign campaign;
    orvane::stats::Hit hit;
    // The clock is read for each view and is part of the measured cost, unlike in recordView. A
    // view that hitOf turns down is not recorded.
    if (orvane::stats::hitOf(view, settings, std::time(nullptr), referrer, campaign, hit)) {
      if (store != nullptr) {
        store->record(hit);
      } else {
        stats->record(hit);
      }
    }
    ++i;
  }
  if (state.thread_index() == 0) {
    state.counters["views"] = static_cast<double>(stats->snapshot(std::time(nullptr)).totals.views);
    // The store goes before its directory is removed. The statics outlive the run, so the pointer
    // and the name are cleared too: a later run without a store would otherwise take the store's
    // branch with a dangling pointer.
    delete store;
    store = nullptr;
    if (!dir.empty()) fs::remove_all(dir);
    dir.clear();
  }
}
BENCHMARK(recordAnswered)->ArgName("store")->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime()->Unit(benchmark::kNanosecond);

// The same view through the page-view log, without and with the statistics as its observer.
void trackView(benchmark::State& state) {
  std::string base = (fs::temp_directory_path() / "orvane-stats-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    // Destruction runs in reverse order, so the log goes first, while the feed it reports to and
    // the statistics behind that still exist. The inner block ends all three before the directory
    // is removed.
    VisitorStats stats;
    orvane::stats::PageViewFeed feed(stats);
    orvane::site::PageViewLog log(fs::path(base) / "pageviews.toon");
    if (state.range(0) != 0) log.setObserver(&feed);
    log.load();
    Traffic traffic;
    std::size_t i = 0;
    for (auto _ : state) {
      // Cycles through the 200 pages and the first 20 probes. Indexing directly keeps random draws
      // out of the timing.
      log.trackView(traffic.paths[i % 220], traffic.addresses[i % 50000], kAgents[i % kAgents.size()]);
      ++i;
    }
    if (!log.flush()) state.SkipWithError("writing the log failed");
  }
  fs::remove_all(base);
}
BENCHMARK(trackView)->ArgName("stats")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// Statistics of a 3,000,000-view log over 400 days.
VisitorStats& threeMillionViews() {
  // Built on the first call and shared by the runs for all three periods.
  static std::unique_ptr<VisitorStats> stats = [] {
    auto s = std::make_unique<VisitorStats>();
    Traffic traffic;
    const std::time_t now = std::time(nullptr);
    constexpr int kViews = 3'000'000;
    for (int i = 0; i < kViews; ++i) {
      // Integer division gives a step of 11 seconds, so views run oldest first from 33,000,000
      // seconds ago, nearly 382 days, to 11 seconds ago.
      s->record(traffic.path(), traffic.address(), traffic.agent(), now - (kViews - i) * (400LL * 86400 / kViews));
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
    // These names must match the first 200 paths of Traffic, or the existence checks would find
    // none of the pages.
    for (int i = 0; i < 200; ++i) std::ofstream(fs::path(base) / "blog" / ("post-" + std::to_string(i) + ".html")) << "x";
    return fs::path(base);
  }();
  return root;
}

// Everything /api/stats does but the write: the snapshot, the existence checks (found on the disk
// once, then remembered, as the server does) and the JSON text.
// Arg: 0 for 30 days, 1 for 12 months, 2 for all.
void answer(benchmark::State& state) {
  // Fetched before the loop, so neither building the statistics nor creating the site is timed.
  VisitorStats& stats = threeMillionViews();
  const fs::path& site = benchSite();
  const auto period = state.range(0) == 0   ? orvane::stats::Period::Days30
                      : state.range(0) == 1 ? orvane::stats::Period::Months12
                                            : orvane::stats::Period::All;
  std::size_t bytes = 0;
  // Declared outside the loop so that what one answer learns serves the next ones. Each run starts
  // with an empty cache.
  orvane::stats::ServedPathCache served;
  const orvane::stats::ServedCheck isServed = [&site](std::string_view path) {
    return orvane::site::namesServedEntry(site, path);
  };
  for (auto _ : state) {
    const orvane::stats::StatsSnapshot snapshot = stats.snapshot(std::time(nullptr), period);
    auto listed = orvane::stats::servedPaths(snapshot.paths, orvane::stats::kListedPaths, served, &isServed);
    bytes = orvane::stats::statsJson(snapshot, *listed).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(answer)->ArgName("period")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Hostile traffic: 10,000,000 requests with 1,000,000 distinct paths, addresses, referrers, user
// agents and campaigns, over 30 days. Reports the statistics' own count of their bytes and the growth of the
// heap in use.
void memoryUnderHostileTraffic(benchmark::State& state) {
  for (auto _ : state) {
    // Taken before the statistics are created, so the growth includes the object itself.
    const std::size_t heapBefore = ::mallinfo2().uordblks;
    auto stats = std::make_unique<VisitorStats>();
    const std::time_t now = std::time(nullptr);
    constexpr int kViews = 10'000'000;
    std::string path = "/scan/";
    std::string address;
    std::string referer;
    std::string agent;
    std::string query;
    for (int i = 0; i < kViews; ++i) {
      const int n = i % 1'000'000;
      // Keeps the six characters of "/scan/" and reuses the buffer.
      path.resize(6);
      path.append(std::to_string(n)).append(i % 3 == 0 ? ".css" : ".html");
      // Spreads n over three numbers, so each n has its own address: 999,999 gives 10.15.66.63.
      address = "10." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
      referer = "https://r" + std::to_string(n) + ".example/";
      agent = std::string(kAgents[0]) + std::to_string(n);
      query = "utm_source=s" + std::to_string(n) + "&utm_campaign=c" + std::to_string(n);
      orvane::views::AnsweredView view;
      view.path = path;
      view.visitor = address;
      view.referer = referer;
      view.userAgent = agent;
      view.rawQuery = query;
      view.host = "example.org";
      view.contentType = i % 3 == 0 ? "text/css" : "text/html";
      view.status = i % 11 == 0 ? 404 : 200;
      orvane::stats::Referrer r;
      orvane::stats::Campaign c;
      orvane::stats::Hit hit;
      // Days advance every 333,333 views, oldest first: view 0 is dated 29 days ago, view 333,333
      // 28 days ago.
      if (orvane::stats::hitOf(view, {}, now - (29 - i / (kViews / 30)) * 86400LL, r, c, hit)) stats->record(hit);
    }
    (void)stats->snapshot(now);
    // Both figures are read while the statistics are alive and after a snapshot, so memory that
    // the snapshot leaves held is counted.
    state.counters["stats_MiB"] = static_cast<double>(stats->memoryBytes()) / (1 << 20);
    state.counters["heap_growth_MiB"] = static_cast<double>(::mallinfo2().uordblks - heapBefore) / (1 << 20);
  }
}
BENCHMARK(memoryUnderHostileTraffic)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
