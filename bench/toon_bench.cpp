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
#include "views/view_reader.hpp"
#include "views/view_record.hpp"
#include "view_samples.hpp"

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

using orvane::bench::makeViews;
using orvane::bench::viewsText;
using orvane::views::ViewsPayload;

void BM_EncodeViews(benchmark::State& state) {
  const ViewsPayload payload = makeViews(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = orvane::views::encodeDocument(payload, orvane::toon::kDataFileOptions);
    if (!text) state.SkipWithError(text.error().message().c_str());
    bytes += text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_DecodeViews(benchmark::State& state) {
  const std::string text = viewsText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto target = std::make_unique<ViewsPayload>();
    auto r = orvane::views::decodeDocument(text, *target);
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
      auto r = orvane::views::decodeDocument(text, target);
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

// The server's start-up reading: the one-pass reader over the text in 1 MiB pieces, keeping nothing
// per row; the heap it uses at its peak against the size of the text.
void BM_ReadViewsOnePass(benchmark::State& state) {
  const std::string text = viewsText(static_cast<std::size_t>(state.range(0)));
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::int64_t worstPeak = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    liveBytes = 0;
    peakBytes = 0;
    counting = true;
    rows = 0;
    orvane::views::ViewDocumentReader reader([&rows](const orvane::views::ViewFields& view) {
      rows += view.Path.size() > 0 ? 1 : 0;
    });
    for (std::size_t at = 0; at < text.size(); at += kPiece) (void)reader.feed(std::string_view(text).substr(at, kPiece));
    auto scan = reader.finish();
    if (!scan || scan->rows != rows || !scan->writerForm) state.SkipWithError("the text did not read back");
    counting = false;
    worstPeak = std::max(worstPeak, peakBytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(worstPeak) / 1e6;
}

BENCHMARK(BM_EncodeViews)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeViews)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeViewsPeakMemory)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadViewsOnePass)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
