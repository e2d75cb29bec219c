// Writes a page-view file of N sample views exactly as the server writes it, for the start-up and
// flood benchmarks (pageviews_large.sh). Usage: orvane_pageviews_gen N FILE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "view_samples.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s N FILE\n", argv[0]);
    return 2;
  }
  const std::size_t rows = std::strtoull(argv[1], nullptr, 10);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  const auto options = orvane::toon::kDataFileOptions;
  std::string text = orvane::views::viewsHeader(rows, options);
  constexpr std::size_t kChunk = 10'000;
  for (std::size_t done = 0; done < rows; done += kChunk) {
    for (const auto& view : orvane::bench::makeViews(std::min(kChunk, rows - done), done).Views) {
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
