// Elapsed-time text: the largest fitting unit, trailing zeros of the fraction dropped.
#include "server/duration.hpp"

#include <algorithm>
#include <cstdint>

#include "text/decimal.hpp"

namespace orvane::server {

namespace {

// Appends whole, then up to `digits` decimals of frac (frac < 10^digits), trailing zeros dropped.
void appendFraction(std::string& out, std::uint64_t whole, std::uint64_t frac, int digits) {
  text::appendDecimal(out, whole);
  if (frac == 0) return;
  out.push_back('.');
  text::appendZeroPadded(out, frac, static_cast<std::size_t>(digits));
  while (out.back() == '0') out.pop_back();
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds span) {
  const std::int64_t count = span.count();
  if (count == 0) return "0s";
  std::string out;
  // The magnitude as unsigned, so the most negative span does not overflow.
  std::uint64_t ns = count < 0 ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  if (count < 0) out.push_back('-');
  constexpr std::uint64_t kMicro = 1'000, kMilli = 1'000'000, kSecond = 1'000'000'000;
  if (ns < kMicro) {
    text::appendDecimal(out, ns);
    out.append("ns");
  } else if (ns < kMilli) {
    appendFraction(out, ns / kMicro, ns % kMicro, 3);
    out.append("\u00b5s");
  } else if (ns < kSecond) {
    appendFraction(out, ns / kMilli, ns % kMilli, 6);
    out.append("ms");
  } else {
    const std::uint64_t totalSeconds = ns / kSecond;
    const std::uint64_t hours = totalSeconds / 3600;
    const std::uint64_t minutes = totalSeconds / 60 % 60;
    if (hours > 0) {
      text::appendDecimal(out, hours);
      out.push_back('h');
    }
    if (hours > 0 || minutes > 0) {
      text::appendDecimal(out, minutes);
      out.push_back('m');
    }
    appendFraction(out, totalSeconds % 60, ns % kSecond, 9);
    out.push_back('s');
  }
  return out;
}

std::chrono::milliseconds retryPause(std::chrono::milliseconds first, unsigned failures) {
  const std::chrono::milliseconds longest = kLongestRetryPause;
  std::chrono::milliseconds pause = std::min(first, longest);
  for (unsigned i = 1; i < failures && pause < longest; ++i) pause = std::min(pause * 2, longest);
  return pause;
}

}  // namespace orvane::server
