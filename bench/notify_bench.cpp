// The contact limiter: one admission for an address it knows, and for a new address while a flood of
// distinct addresses keeps it full (every call then pushes one out).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "notify/contact_guard.hpp"

namespace {

using orvane::notify::ContactLimit;
using orvane::notify::ContactLimiter;

void BM_AdmitKnownAddress(benchmark::State& state) {
  ContactLimiter limiter(ContactLimit{100, std::chrono::minutes(1)});
  const std::string client = "203.0.113.7";
  auto now = ContactLimiter::Clock::now();
  for (auto _ : state) {
    now += std::chrono::seconds(1);  // keeps the window moving, so the call is admitted or refused alike
    benchmark::DoNotOptimize(limiter.admit(client, now));
  }
}
BENCHMARK(BM_AdmitKnownAddress);

void BM_AdmitFloodOfNewAddresses(benchmark::State& state) {
  ContactLimiter limiter(ContactLimit{3, std::chrono::minutes(10)});
  std::vector<std::string> addresses;
  for (int i = 0; i < 1 << 16; ++i) addresses.push_back("2001:db8::" + std::to_string(i));
  const auto now = ContactLimiter::Clock::now();
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.admit(addresses[next], now));
    next = (next + 1) & (addresses.size() - 1);
  }
  state.counters["tracked"] = static_cast<double>(limiter.trackedClients());
}
BENCHMARK(BM_AdmitFloodOfNewAddresses);

}  // namespace

BENCHMARK_MAIN();
