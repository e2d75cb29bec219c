// The Prometheus text format: metric families written one after another, and the counters and
// registry the server's parts report through.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::metrics {

using Label = std::pair<std::string_view, std::string_view>;

// Builds the text of a scrape. Each family is announced once (# HELP, # TYPE) before its samples;
// label values are escaped as the format asks (backslash, double quote, line feed).
class Exposition {
 public:
  // type: "counter", "gauge" or "untyped".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::string_view name, double value) { sample(name, {}, value); }
  void sample(std::string_view name, std::uint64_t value) { sample(name, {}, value); }
  // A family of one sample without labels.
  void single(std::string_view name, std::string_view type, std::string_view help, double value);
  void single(std::string_view name, std::string_view type, std::string_view help, std::uint64_t value);

  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  void name(std::string_view metric, std::initializer_list<Label> labels);
  std::string text_;
};

// How many shards a hot counter has: each thread counts on one of them, so the event loops never
// share a cache line while they count (up to this many threads); a reading sums them.
inline constexpr std::size_t kShards = 16;
// The shard of the calling thread: threads are given shards in turn the first time they count.
[[nodiscard]] std::size_t shardOfThisThread();

// What a scrape asks each part for: every collector appends its families.
class Registry {
 public:
  using Collector = std::function<void(Exposition&)>;
  // Collectors run in the order they were added, on the loop of the scrape: each must be quick and
  // must not block. Add them all before the server serves.
  void add(Collector collector) { collectors_.push_back(std::move(collector)); }
  [[nodiscard]] std::string render() const;

 private:
  std::vector<Collector> collectors_;
};

}  // namespace orvane::metrics
