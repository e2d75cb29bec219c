// The cost of recording one page view, with an empty log and with a long one (orvane_site_bench).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "site/page_views.hpp"

namespace {

namespace fs = std::filesystem;

// A view costs the same whatever the log's length: its row is encoded once and appended.
void trackViewWithLogOf(benchmark::State& state) {
  std::string base = (fs::temp_directory_path() / "orvane-site-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    orvane::site::PageViewLog log(fs::path(base) / "pageviews.toon");
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      log.trackView("/blog/post-" + std::to_string(i % 500) + ".html", "192.0.2.7:40000", "Mozilla/5.0 (X11)");
    }
    if (!log.flush()) state.SkipWithError("writing the log failed");
    for (auto _ : state) log.trackView("/bench/2k.html", "127.0.0.1:40000", "wrk/4.2");
    if (!log.flush()) state.SkipWithError("writing the log failed");
  }
  fs::remove_all(base);
}
BENCHMARK(trackViewWithLogOf)->Arg(0)->Arg(1'000'000)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
