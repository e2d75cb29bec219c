// A HyperLogLog sketch: the number of distinct items seen, in a fixed 4 KiB.
#pragma once

#include <array>
#include <cstdint>

namespace orvane::stats {

// 4,096 registers of one byte each, whatever the number of items. The estimate's standard error
// is 1.04 / sqrt(4096), about 1.6 %, over the whole range (Ertl's improved estimator, with no
// switch to linear counting and no bias table); for a few hundred items or fewer it is nearly
// exact. Not thread-safe: the owner guards it.
class DistinctCount {
 public:
  static constexpr int kPrecision = 12;
  static constexpr std::size_t kRegisters = std::size_t{1} << kPrecision;

  // Counts the item whose 64-bit hash is given (hashes must be uniformly distributed).
  void add(std::uint64_t hash) {
    const std::size_t index = static_cast<std::size_t>(hash >> (64 - kPrecision));
    const std::uint64_t rest = hash << kPrecision;
    // The rank of the first one bit in the remaining 52 bits; 53 when they are all zero.
    const auto rank = static_cast<std::uint8_t>(rest == 0 ? kMaxRank : __builtin_clzll(rest) + 1);
    if (rank > registers_[index]) registers_[index] = rank;
  }

  [[nodiscard]] double estimate() const;
  void clear() { registers_.fill(0); }
  // The union of both sets: this sketch then counts what either has seen.
  void merge(const DistinctCount& other);

  [[nodiscard]] const std::array<std::uint8_t, kRegisters>& registers() const { return registers_; }

 private:
  static constexpr int kMaxRank = 64 - kPrecision + 1;
  std::array<std::uint8_t, kRegisters> registers_{};
};

}  // namespace orvane::stats
