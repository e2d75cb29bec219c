// A fast 64-bit hash of short texts (paths, addresses, user agents) for the statistics' summaries.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvane::stats {

// The finaliser of splitmix64: every input bit affects every output bit.
[[nodiscard]] constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Eight bytes at a time, then the finaliser; the sketches use the bits as if uniformly random.
// Not meant to resist a client who crafts collisions: a collision merges two paths' or two
// visitors' counts, nothing more.
[[nodiscard]] inline std::uint64_t hashText(std::string_view text) {
  constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
  std::uint64_t h = kMultiplier ^ text.size();
  const char* p = text.data();
  std::size_t left = text.size();
  while (left >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = ((h ^ word) * kMultiplier);
    h ^= h >> 29;
    p += 8;
    left -= 8;
  }
  if (left > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, left);
    h = ((h ^ word) * kMultiplier);
    h ^= h >> 29;
  }
  return mix64(h);
}

}  // namespace orvane::stats
