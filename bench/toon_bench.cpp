// Benchmarks of the page-view document: writing and reading 100,000 and 1,000,000 rows, in MB/s of
// document text, with the reader's peak heap use as a multiple of the text's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "toon/document.hpp"

namespace {

// Heap in use while counting is on, as the allocator's chunk sizes plus its 8-byte chunk header. The
// benchmarks run on one thread; counting is off while throughput is timed.
bool counting = false;
std::int64_t liveBytes = 0;
std::int64_t peakBytes = 0;

void noteAllocation(void* p) {
  if (!counting) return;
  liveBytes += static_cast<std::int64_t>(malloc_usable_size(p) + 8);
  peakBytes = std::max(peakBytes, liveBytes);
}

void noteRelease(void* p) {
  if (counting && p) liveBytes -= static_cast<std::int64_t>(malloc_usable_size(p) + 8);
}

}  // namespace

namespace {

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  noteAllocation(p);
  return p;
}

void release(void* p) noexcept {
  noteRelease(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

using orvane::toon::ViewEntry;
using orvane::toon::ViewsPayload;

constexpr std::string_view kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
    "Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "curl/8.4.0",
};
constexpr std::string_view kPaths[] = {"/", "/about", "/contact", "/blog/", "/assets/css/site.css",
                                       "/assets/js/app.js", "/tools/ping", "/favicon.ico"};

// count views, the first numbered first; the same numbers give the same views.
ViewsPayload makeViews(std::size_t count, std::size_t first = 0) {
  ViewsPayload payload;
  payload.Views.reserve(count);
  std::uint64_t state = 42 + first;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  char buffer[64];
  for (std::size_t i = first; i < first + count; ++i) {
    ViewEntry v;
    const std::uint64_t r = next();
    if (r % 4 == 0) {
      std::snprintf(buffer, sizeof buffer, "/blog/2025/%02u/post-%u", unsigned(r % 12 + 1), unsigned(r % 100000));
      v.Path = buffer;
    } else {
      v.Path = kPaths[r % std::size(kPaths)];
    }
    if (r % 10 == 0) {
      std::snprintf(buffer, sizeof buffer, "[2001:db8::%x]:%u", unsigned(r % 65536), unsigned(1024 + r % 60000));
    } else {
      std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u:%u", unsigned(r >> 3 & 255), unsigned(r >> 11 & 255),
                    unsigned(r >> 19 & 255), unsigned(r >> 27 & 255), unsigned(1024 + r % 60000));
    }
    v.IP = buffer;
    v.UserAgent = kAgents[next() % std::size(kAgents)];
    const std::size_t s = i * 7;
    std::snprintf(buffer, sizeof buffer, "2025-%02u-%02uT%02u:%02u:%02u+07:00", unsigned(1 + s / 2592000 % 12),
                  unsigned(1 + s / 86400 % 28), unsigned(s / 3600 % 24), unsigned(s / 60 % 60), unsigned(s % 60));
    v.Timestamp = buffer;
    payload.Views.push_back(std::move(v));
  }
  return payload;
}

void BM_EncodeViews(benchmark::State& state) {
  const ViewsPayload payload = makeViews(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = orvane::toon::encodeDocument(payload, {orvane::toon::withLengthMarker()});
    if (!text) state.SkipWithError(text.error().message().c_str());
    bytes += text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The document of makeViews(rows), built a row at a time, so that reading starts on a heap that holds
// little besides the text, as it does when the server starts.
std::string viewsText(std::size_t rows) {
  const auto options = orvane::toon::makeOptions({orvane::toon::withLengthMarker()});
  std::string text = orvane::toon::viewsHeader(rows, options);
  const std::size_t chunk = 10'000;
  for (std::size_t done = 0; done < rows; done += chunk) {
    const ViewsPayload some = makeViews(std::min(chunk, rows - done), done);
    for (const ViewEntry& v : some.Views) {
      text += "\n  ";
      text += *orvane::toon::encodeViewRow(v, options);
    }
  }
  text.shrink_to_fit();
  return text;
}

void BM_DecodeViews(benchmark::State& state) {
  const std::string text = viewsText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto target = std::make_unique<ViewsPayload>();
    auto r = orvane::toon::decodeDocument(text, *target);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(target->Views.data());
    state.PauseTiming();  // freeing the records is not part of reading them
    target.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}

// Peak heap while reading, the records read included, against the size of the text.
void BM_DecodeViewsPeakMemory(benchmark::State& state) {
  const std::string text = viewsText(static_cast<std::size_t>(state.range(0)));
  std::int64_t worstPeak = 0;
  for (auto _ : state) {
    liveBytes = 0;
    peakBytes = 0;
    counting = true;
    {
      ViewsPayload target;
      auto r = orvane::toon::decodeDocument(text, target);
      if (!r) state.SkipWithError(r.error().message().c_str());
      benchmark::DoNotOptimize(target.Views.data());
    }
    counting = false;
    worstPeak = std::max(worstPeak, peakBytes);
  }
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(worstPeak) / 1e6;
  state.counters["peak_ratio"] = static_cast<double>(worstPeak) / static_cast<double>(text.size());
}

BENCHMARK(BM_EncodeViews)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeViews)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeViewsPeakMemory)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
