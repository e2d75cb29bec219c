// The estimate of a HyperLogLog sketch from the histogram of its registers.
#include "stats/distinct_count.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::stats {

namespace {

constexpr int kWidth = 64 - DistinctCount::kPrecision;  // bits that give the rank

// sigma(x) = x + sum_{k>=1} x^(2^k) 2^(k-1), summed until the terms vanish.
double sigma(double x) {
  if (x == 1.0) return std::numeric_limits<double>::infinity();
  double y = 1.0;
  double z = x;
  double previous = 0.0;
  do {
    x *= x;
    previous = z;
    z += x * y;
    y += y;
  } while (previous != z);
  return z;
}

// tau(x) = (1 - x - sum_{k>=1} (1 - x^(2^-k))^2 2^-k) / 3.
double tau(double x) {
  if (x == 0.0 || x == 1.0) return 0.0;
  double y = 1.0;
  double z = 1.0 - x;
  double previous = 0.0;
  do {
    x = std::sqrt(x);
    previous = z;
    y *= 0.5;
    z -= (1.0 - x) * (1.0 - x) * y;
  } while (previous != z);
  return z / 3.0;
}

}  // namespace

double DistinctCount::estimate() const {
  std::array<std::uint32_t, kWidth + 2> histogram{};
  for (const std::uint8_t value : registers_) ++histogram[value];
  const double m = static_cast<double>(kRegisters);
  double z = m * tau(1.0 - histogram[kWidth + 1] / m);
  for (int k = kWidth; k >= 1; --k) z = 0.5 * (z + histogram[static_cast<std::size_t>(k)]);
  z += m * sigma(histogram[0] / m);
  constexpr double kAlphaInfinity = 0.5 / 0.69314718055994530942;  // 1 / (2 ln 2)
  return kAlphaInfinity * m * m / z;
}

void DistinctCount::merge(const DistinctCount& other) {
  std::transform(registers_.begin(), registers_.end(), other.registers_.begin(), registers_.begin(),
                 [](std::uint8_t a, std::uint8_t b) { return std::max(a, b); });
}

}  // namespace orvane::stats
