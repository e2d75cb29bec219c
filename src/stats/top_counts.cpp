// Space-Saving over buckets of equal count: O(1) per added item.
#include "stats/top_counts.hpp"

#include <algorithm>
#include <bit>
#include <cassert>

namespace orvane::stats {

// A capacity of 0 is raised to 1, so add has a counter to take over once all are in use. mask_ is
// worked out from capacity_, which must therefore stay declared before it. A capacity of 100 gives
// bit_ceil(200) = 256 index slots and a mask of 255.
TopCounts::TopCounts(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      // At most half full, so probe runs stay short.
      mask_(std::bit_ceil(capacity_ * 2) - 1) {}

// Dropping the index empties it outright: find then returns at once, and the next indexInsert
// fills it with kNone again.
void TopCounts::clear() {
  counters_.clear();
  buckets_.clear();
  freeBuckets_.clear();
  index_.clear();
  minBucket_ = kNone;
  total_ = 0;
}

std::int32_t TopCounts::find(std::uint64_t key) const {
  if (index_.empty()) return kNone;
  // The probe ends because the index is never more than half full, so a kNone slot follows sooner
  // or later.
  for (std::size_t i = home(key);; i = (i + 1) & mask_) {
    const std::int32_t c = index_[i];
    if (c == kNone || counters_[static_cast<std::size_t>(c)].key == key) return c;
  }
}

void TopCounts::indexInsert(std::int32_t counter) {
  if (index_.empty()) index_.assign(mask_ + 1, kNone);
  // The counter must already carry its key, and that key must not be in the index yet, since no
  // duplicate is looked for.
  std::size_t i = home(counters_[static_cast<std::size_t>(counter)].key);
  while (index_[i] != kNone) i = (i + 1) & mask_;
  index_[i] = counter;
}

// The key must be in the index, and its counter must still hold it: the probe compares through
// counters_ and has no stop at kNone.
void TopCounts::indexErase(std::uint64_t key) {
  std::size_t hole = home(key);
  while (counters_[static_cast<std::size_t>(index_[hole])].key != key) hole = (hole + 1) & mask_;
  // Backward shift: move later members of the probe run into the hole when their home allows it,
  // so lookups never need tombstones.
  for (std::size_t i = (hole + 1) & mask_; index_[i] != kNone; i = (i + 1) & mask_) {
    const std::size_t h = home(counters_[static_cast<std::size_t>(index_[i])].key);
    // True when the member's home lies after the hole and no later than i, going round the end of
    // the table. Such a member stays, for a slot before its home would hide it from find. With the
    // hole at 3 and i at 5, home 4 stays and home 2 moves. With 256 slots, the hole at 254 and i
    // at 1, home 0 stays.
    const bool between = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
    if (between) continue;
    index_[hole] = index_[i];
    hole = i;
  }
  index_[hole] = kNone;
}

std::uint64_t TopCounts::count(std::uint64_t key) const {
  const std::int32_t c = find(key);
  return c == kNone ? 0 : buckets_[static_cast<std::size_t>(counters_[static_cast<std::size_t>(c)].bucket)].count;
}

const std::string* TopCounts::text(std::uint64_t key) const {
  const std::int32_t c = find(key);
  return c == kNone ? nullptr : &counters_[static_cast<std::size_t>(c)].text;
}

void TopCounts::add(std::uint64_t key, std::string_view text) {
  ++total_;
  if (const std::int32_t c = find(key); c != kNone) {
    increment(c);
    return;
  }
  if (counters_.size() < capacity_) {
    if (counters_.capacity() == 0) counters_.reserve(std::min<std::size_t>(capacity_, 64));
    const auto c = static_cast<std::int32_t>(counters_.size());
    counters_.push_back(Counter{key, 0, kNone, kNone, kNone, std::string(text)});
    indexInsert(c);
    // Existing counts are at least 1, so a bucket of count 1 can only be the lowest one. When
    // there is none, a new one goes in front and the ascending order holds.
    if (minBucket_ != kNone && buckets_[static_cast<std::size_t>(minBucket_)].count == 1) {
      attach(c, minBucket_);
    } else {
      attach(c, newBucket(1, kNone));
    }
    return;
  }
  // Every counter is taken: the new item replaces one with the smallest count and inherits it.
  const std::int32_t victim = buckets_[static_cast<std::size_t>(minBucket_)].first;
  Counter& counter = counters_[static_cast<std::size_t>(victim)];
  // The old key must leave the index before it is overwritten below, because indexErase finds it
  // through this counter.
  indexErase(counter.key);
  counter.key = key;
  // If the smallest count is 7, the new item ends with count 8 and error 7: it was seen at least
  // once and at most 8 times.
  counter.error = buckets_[static_cast<std::size_t>(minBucket_)].count;
  counter.text.assign(text);
  indexInsert(victim);
  increment(victim);
}

// Raises the count by one by moving c between buckets, since the count is stored in the bucket.
// Counts of neighbouring buckets stay distinct and ascending in all three cases.
void TopCounts::increment(std::int32_t c) {
  const std::int32_t b = counters_[static_cast<std::size_t>(c)].bucket;
  Bucket& bucket = buckets_[static_cast<std::size_t>(b)];
  const std::uint64_t next = bucket.count + 1;
  const std::int32_t above = bucket.next;
  if (above != kNone && buckets_[static_cast<std::size_t>(above)].count == next) {
    detach(c);
    attach(c, above);
    return;
  }
  if (bucket.first == c && counters_[static_cast<std::size_t>(c)].next == kNone) {
    // Alone in its bucket, and the next bucket holds a larger count: the bucket itself moves up.
    bucket.count = next;
    return;
  }
  // Here c shares its bucket, so b outlives detach and can anchor the new one. newBucket may move
  // the storage of buckets_, so the reference bucket must not be used from here on.
  const std::int32_t fresh = newBucket(next, b);
  detach(c);
  attach(c, fresh);
}

// Expects c to be in no bucket, and puts it first in the list, which makes it the next to be
// replaced if b is the lowest bucket.
void TopCounts::attach(std::int32_t c, std::int32_t b) {
  Counter& counter = counters_[static_cast<std::size_t>(c)];
  Bucket& bucket = buckets_[static_cast<std::size_t>(b)];
  counter.bucket = b;
  counter.prev = kNone;
  counter.next = bucket.first;
  if (bucket.first != kNone) counters_[static_cast<std::size_t>(bucket.first)].prev = c;
  bucket.first = c;
}

void TopCounts::detach(std::int32_t c) {
  Counter& counter = counters_[static_cast<std::size_t>(c)];
  const std::int32_t b = counter.bucket;
  Bucket& bucket = buckets_[static_cast<std::size_t>(b)];
  if (counter.prev != kNone) {
    counters_[static_cast<std::size_t>(counter.prev)].next = counter.next;
  } else {
    bucket.first = counter.next;
  }
  if (counter.next != kNone) counters_[static_cast<std::size_t>(counter.next)].prev = counter.prev;
  counter.bucket = counter.prev = counter.next = kNone;
  // An emptied bucket goes at once, so minBucket_ leads to a bucket with a member, which add
  // relies on when it picks a victim.
  if (bucket.first == kNone) dropBucket(b);
}

std::int32_t TopCounts::newBucket(std::uint64_t count, std::int32_t after) {
  std::int32_t b;
  if (!freeBuckets_.empty()) {
    b = freeBuckets_.back();
    freeBuckets_.pop_back();
  } else {
    b = static_cast<std::int32_t>(buckets_.size());
    buckets_.emplace_back();
  }
  // Taken after emplace_back, which may move the buckets.
  Bucket& bucket = buckets_[static_cast<std::size_t>(b)];
  bucket.count = count;
  bucket.first = kNone;
  bucket.prev = after;
  bucket.next = after == kNone ? minBucket_ : buckets_[static_cast<std::size_t>(after)].next;
  if (bucket.next != kNone) buckets_[static_cast<std::size_t>(bucket.next)].prev = b;
  if (after == kNone) {
    minBucket_ = b;
  } else {
    buckets_[static_cast<std::size_t>(after)].next = b;
  }
  return b;
}

void TopCounts::dropBucket(std::int32_t b) {
  const Bucket& bucket = buckets_[static_cast<std::size_t>(b)];
  assert(bucket.first == kNone && "only an empty bucket is dropped");
  if (bucket.prev != kNone) {
    buckets_[static_cast<std::size_t>(bucket.prev)].next = bucket.next;
  } else {
    minBucket_ = bucket.next;
  }
  if (bucket.next != kNone) buckets_[static_cast<std::size_t>(bucket.next)].prev = bucket.prev;
  // The slot is kept for reuse and not erased, because counters and buckets refer to buckets by
  // position.
  freeBuckets_.push_back(b);
}

std::size_t TopCounts::memoryBytes() const {
  std::size_t bytes = counters_.capacity() * sizeof(Counter) + buckets_.capacity() * sizeof(Bucket) +
                      freeBuckets_.capacity() * sizeof(std::int32_t) + index_.capacity() * sizeof(std::int32_t);
  for (const Counter& c : counters_) {
    // Texts with a capacity up to 15 are taken to lie inside the string object, which
    // sizeof(Counter) covers; longer ones add their buffer and its terminator.
    if (c.text.capacity() > 15) bytes += c.text.capacity() + 1;
  }
  return bytes;
}

}  // namespace orvane::stats
