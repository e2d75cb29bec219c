// A Space-Saving summary: the most frequent items of a stream in a fixed number of counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::stats {

// Keeps at most capacity counters, each an item's key (a 64-bit hash), its text and its count.
// Adding an item costs O(1) (the counters sit in buckets of equal count, linked in ascending
// order), whatever the number of distinct items. When every counter is taken, a new item takes
// the counter of an item with the smallest count and starts from that count plus one.
//
// Guarantees, with N items added since clear(): a listed count is never below the item's true
// count and exceeds it by at most N / capacity (the entry's `error` is a tighter bound); every
// item whose true count is above N / capacity is listed. Not thread-safe: the owner guards it.
class TopCounts {
 public:
  struct Entry {
    std::uint64_t key;
    std::uint64_t count;
    std::uint64_t error;  // the count may exceed the true count by at most this much
    std::string_view text;
  };

  explicit TopCounts(std::size_t capacity);

  // Counts one occurrence of the item; text is kept while the item holds a counter.
  void add(std::uint64_t key, std::string_view text);
  void clear();

  [[nodiscard]] std::size_t size() const { return counters_.size(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // Items added since clear().
  [[nodiscard]] std::uint64_t total() const { return total_; }
  // The count of the item, 0 when it holds no counter.
  [[nodiscard]] std::uint64_t count(std::uint64_t key) const;
  // The text of the item, or nullptr when it holds no counter.
  [[nodiscard]] const std::string* text(std::uint64_t key) const;

  // Calls fn(Entry) for every counter, in no particular order.
  template <class Fn>
  void forEach(Fn&& fn) const {
    for (const Counter& c : counters_) {
      fn(Entry{c.key, buckets_[static_cast<std::size_t>(c.bucket)].count, c.error, c.text});
    }
  }

  // Bytes held on the heap, texts included.
  [[nodiscard]] std::size_t memoryBytes() const;

 private:
  static constexpr std::int32_t kNone = -1;

  struct Counter {
    std::uint64_t key = 0;
    std::uint64_t error = 0;
    std::int32_t bucket = kNone;
    std::int32_t prev = kNone;  // neighbours within the bucket
    std::int32_t next = kNone;
    std::string text;
  };
  struct Bucket {
    std::uint64_t count = 0;
    std::int32_t prev = kNone;  // neighbours in ascending order of count
    std::int32_t next = kNone;
    std::int32_t first = kNone;  // one member; the others follow through Counter::next
  };

  [[nodiscard]] std::int32_t find(std::uint64_t key) const;
  [[nodiscard]] std::size_t home(std::uint64_t key) const { return static_cast<std::size_t>(key) & mask_; }
  void indexInsert(std::int32_t counter);
  void indexErase(std::uint64_t key);
  void increment(std::int32_t counter);
  void attach(std::int32_t counter, std::int32_t bucket);
  void detach(std::int32_t counter);
  // A new bucket of the count, linked after `after` (or first when after is kNone).
  [[nodiscard]] std::int32_t newBucket(std::uint64_t count, std::int32_t after);
  void dropBucket(std::int32_t bucket);

  std::size_t capacity_;
  std::size_t mask_;
  std::uint64_t total_ = 0;
  std::vector<Counter> counters_;
  std::vector<Bucket> buckets_;
  std::vector<std::int32_t> freeBuckets_;
  std::int32_t minBucket_ = kNone;
  std::vector<std::int32_t> index_;  // open addressing with linear probing: counter numbers or kNone
};

}  // namespace orvane::stats
