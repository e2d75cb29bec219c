// Writes a page-view file of N sample views exactly as the server writes it, for the start-up and
// flood benchmarks (pageviews_large.sh). Usage: orvane_pageviews_gen N FILE [RECENT [AGE_S [SPAN_S]]]
// RECENT: the last RECENT views are stamped in the last SPAN_S seconds (30 days) up to now, the others
// in 2025; with AGE_S, the views before them are stamped AGE_S seconds ago instead
// (pageviews_retention.sh).
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>

#include "view_samples.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 6) {
    std::fprintf(stderr, "usage: %s N FILE\n", argv[0]);
    return 2;
  }
  const std::size_t rows = std::strtoull(argv[1], nullptr, 10);
  const std::size_t recent = argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 0;
  const long long oldAge = argc >= 5 ? std::strtoll(argv[4], nullptr, 10) : -1;
  const unsigned long long span = argc >= 6 ? std::strtoull(argv[5], nullptr, 10) : 30ULL * 86400;
  const std::time_t now = std::time(nullptr);
  const auto stampOf = [](std::time_t when) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char out[96];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return std::string(out);
  };
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  const auto options = orvane::toon::kDataFileOptions;
  std::string text = orvane::views::viewsHeader(rows, options);
  constexpr std::size_t kChunk = 10'000;
  for (std::size_t done = 0; done < rows; done += kChunk) {
    auto chunk = orvane::bench::makeViews(std::min(kChunk, rows - done), done).Views;
    for (std::size_t k = 0; k < chunk.size(); ++k) {
      auto& view = chunk[k];
      const std::size_t i = done + k;
      if (recent > 0 && i + recent >= rows) {
        view.Timestamp = stampOf(now - static_cast<std::time_t>((rows - i) * span / recent));
      } else if (recent > 0 && oldAge >= 0) {
        view.Timestamp = stampOf(now - static_cast<std::time_t>(oldAge));
      }
      text += "\n  ";
      if (!orvane::views::appendViewRow(text, {view.Path, view.IP, view.UserAgent, view.Timestamp}, options)) {
        std::fprintf(stderr, "a sample view cannot be written\n");
        return 1;
      }
    }
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
      std::perror(argv[2]);
      return 1;
    }
    text.clear();
  }
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
