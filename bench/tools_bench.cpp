// The speed test's random source: OpenSSL's DRBG against the kernel's getrandom(2), per 64 KiB
// chunk, so the cost of fresh bytes can be set against the cost of sending them.
#include <sys/random.h>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <cstddef>
#include <vector>

namespace {

constexpr std::size_t kChunkSize = 64 * 1024;

void BM_OpenSslRandBytes(benchmark::State& state) {
  std::vector<unsigned char> chunk(kChunkSize);
  for (auto _ : state) {
    if (RAND_bytes(chunk.data(), static_cast<int>(chunk.size())) != 1) state.SkipWithError("RAND_bytes failed");
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkSize));
}
BENCHMARK(BM_OpenSslRandBytes)->ThreadRange(1, 2);

void BM_KernelGetrandom(benchmark::State& state) {
  std::vector<unsigned char> chunk(kChunkSize);
  for (auto _ : state) {
    std::size_t filled = 0;
    while (filled < chunk.size()) {
      const ssize_t n = ::getrandom(chunk.data() + filled, chunk.size() - filled, 0);
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkSize));
}
BENCHMARK(BM_KernelGetrandom)->ThreadRange(1, 2);

}  // namespace

BENCHMARK_MAIN();
