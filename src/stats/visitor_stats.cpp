// How a hit updates today's figures, how a day closes, and how a period's figures are read.
#include "stats/visitor_stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/civil_date.hpp"
#include "server/client_address.hpp"
#include "stats/calendar.hpp"
#include "stats/distinct_count.hpp"
#include "stats/hash.hpp"
#include "stats/top_counts.hpp"

namespace orvane::stats {

namespace {

// Marks that no day is live. It is smaller than any real day, so code that compares days must test
// for it first, or it would close a day that never began.
constexpr std::int64_t kNoDay = std::numeric_limits<std::int64_t>::min();
// Today's visitors, and the page views of those not yet seen fetching a file.
constexpr std::size_t kVisitorSlots = 65536;
// 49152 of the 65536 slots. The rest stay free, which keeps probe runs short and lets a search for
// an unknown key end.
constexpr std::size_t kMostVisitors = kVisitorSlots / 4 * 3;
constexpr std::size_t kMostPending = 16384;
constexpr std::size_t kPendingTextBytes = std::size_t{2} << 20;
constexpr std::size_t kPathPairSlots = 131072;
constexpr std::size_t kMostPathPairs = kPathPairSlots / 4 * 3;
// Memory holds at most kRememberedVisitors, half of the slots, so its probes end at a free one.
// The slot count must be a power of two, because home masks with the size minus one.
constexpr std::size_t kMemorySlots = 2 * kRememberedVisitors;

// The tables use key 0 for a free slot, so a hash of 0 is stored as 1. Lookup and insert must both
// go through this.
std::uint64_t nonZero(std::uint64_t key) { return key == 0 ? 1 : key; }

// Classifying a long user agent costs far more than the rest of a view, and a site sees few
// distinct ones: each thread remembers its recent classifications by hash.
ClientFamily cachedFamily(std::string_view userAgent) {
  struct Remembered {
    std::uint64_t hash = 0;
    ClientFamily family;
    bool filled = false;
  };
  // One slot per low byte of the hash: a different agent that falls on the same slot replaces the
  // earlier one. Being per thread, it needs no lock.
  thread_local std::array<Remembered, 256> remembered;
  const std::uint64_t hash = hashText(userAgent);
  Remembered& entry = remembered[hash & (remembered.size() - 1)];
  if (!entry.filled || entry.hash != hash) entry = {hash, classifyUserAgent(userAgent), true};
  return entry.family;
}

bool looksLikePage(std::string_view path) {
  if (path.empty() || path.ends_with('/')) return true;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name. Dots
  // in directories do not count: "/v1.2/about" has the name "about", no extension, and is a page,
  // while "/v1.2/x.png" is not.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return true;
  const std::string_view ext = name.substr(dot + 1);
  return ext == "html" || ext == "htm" || ext == "xhtml";
}

// A set of 64-bit keys in open addressing; 0 is never a key.
class KeySet {
 public:
  // The number of slots must be a power of two, since mask_ is used in place of a modulo.
  explicit KeySet(std::size_t slots) : slots_(slots, 0), mask_(slots - 1) {}
  // True when the key was not there and now is; false when it was, or the set is full.
  bool insert(std::uint64_t key) {
    key = nonZero(key);
    for (std::size_t i = static_cast<std::size_t>(mix64(key)) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == key) return false;
      if (slots_[i] == 0) {
        // Tested after the search has reached a free slot, so keys already present are still
        // recognised in a full set. Stopping at three quarters also leaves the free slots that end
        // the loop.
        if (size_ >= slots_.size() / 4 * 3) return false;
        slots_[i] = key;
        ++size_;
        return true;
      }
    }
  }
  void clear() {
    std::fill(slots_.begin(), slots_.end(), 0);
    size_ = 0;
  }
  [[nodiscard]] std::size_t bytes() const { return slots_.capacity() * sizeof(std::uint64_t); }

 private:
  std::vector<std::uint64_t> slots_;
  std::size_t mask_;
  std::size_t size_ = 0;
};

// Writes the limit largest entries to out, largest first, with equal counts ordered by text so
// that the result does not depend on counter positions. When visitors is given, it must be keyed
// by the same hashes as counts.
void topItems(const TopCounts& counts, std::size_t limit, std::vector<Item>& out, const TopCounts* visitors = nullptr) {
  std::vector<TopCounts::Entry> entries;
  entries.reserve(counts.size());
  counts.forEach([&](const TopCounts::Entry& e) { entries.push_back(e); });
  const auto larger = [](const TopCounts::Entry& a, const TopCounts::Entry& b) {
    return a.count != b.count ? a.count > b.count : a.text < b.text;
  };
  // Splitting off the largest entries first means that just those need a full sort.
  if (entries.size() > limit) {
    std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(limit), entries.end(), larger);
    entries.resize(limit);
  }
  std::sort(entries.begin(), entries.end(), larger);
  out.clear();
  for (const TopCounts::Entry& e : entries) {
    Item item;
    // Undoes joined: "/a", NUL, "Bing" becomes text "/a" and detail "Bing". A text without a NUL
    // is taken whole and leaves detail empty.
    const std::size_t cut = e.text.find('\0');
    item.text = std::string(e.text.substr(0, cut));
    if (cut != std::string_view::npos) item.detail = std::string(e.text.substr(cut + 1));
    item.count = e.count;
    // Both summaries may overstate, each by its own error, so the visitors are held to the views.
    if (visitors != nullptr) item.visitors = std::min(visitors->count(e.key), e.count);
    out.push_back(std::move(item));
  }
}

// The factor makes the order of the two texts matter, so a path and a site do not share a key with
// the same texts swapped.
std::uint64_t pairKey(std::string_view a, std::string_view b) { return mix64(hashText(a) * 31 + hashText(b)); }

std::string joined(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  out.push_back('\0');
  out.append(b);
  return out;
}

// Goes through the calendar date, as months differ in length: the day number of 2026-03-17 becomes
// that of 2026-03-01.
std::int64_t monthStart(std::int64_t day) {
  const base::CivilDate d = base::civilFromDays(day);
  return base::daysFromCivil(d.year, d.month, 1);
}

std::int64_t nextMonth(std::int64_t monthFirst) {
  const base::CivilDate d = base::civilFromDays(monthFirst);
  return d.month == 12 ? base::daysFromCivil(d.year + 1, 1, 1) : base::daysFromCivil(d.year, d.month + 1, 1);
}

// Sums of counts by text, and their largest.
class Tally {
 public:
  void add(const std::string& text, std::uint64_t count) { counts_[text] += count; }
  [[nodiscard]] std::vector<std::pair<std::string, std::uint64_t>> top(std::size_t limit) const {
    std::vector<std::pair<std::string, std::uint64_t>> out(counts_.begin(), counts_.end());
    // The map's order is unspecified; breaking ties by text makes both the cut at limit and the
    // order repeatable.
    const auto larger = [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; };
    if (out.size() > limit) {
      std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(limit), out.end(), larger);
      out.resize(limit);
    }
    std::sort(out.begin(), out.end(), larger);
    return out;
  }

 private:
  std::unordered_map<std::string, std::uint64_t> counts_;
};

std::vector<NamedCount> named(const Tally& tally, std::size_t limit) {
  std::vector<NamedCount> out;
  for (auto& [name, count] : tally.top(limit)) out.push_back({name, count});
  return out;
}

}  // namespace

// A figure added to Counts must be added here as well, or it would be lost from the totals and
// monthly rows that snapshot sums up.
void Counts::add(const Counts& o) {
  views += o.views;
  files += o.files;
  missing += o.missing;
  empty += o.empty;
  crawlers += o.crawlers;
  tools += o.tools;
  noAssets += o.noAssets;
  direct += o.direct;
  for (std::size_t i = 0; i < browsers.size(); ++i) browsers[i] += o.browsers[i];
  for (std::size_t i = 0; i < systems.size(); ++i) systems[i] += o.systems[i];
}

std::uint64_t addressKey(std::string_view address) { return hashText(address); }

// Tells apart the browsers behind one address. The figures of visitors use addressKey instead, so
// two browsers at one address are two agents here but one visitor there.
std::uint64_t agentKey(std::string_view address, std::string_view userAgent) {
  return mix64(hashText(address) ^ (hashText(userAgent) * 0x9e3779b97f4a7c15ULL));
}

// Builds a hit from the little that a path, an address and an agent tell. It is never Missing, and
// guessed tells later steps that the referrer is unknown and not direct. hit.path refers to the
// caller's text, which must outlive the hit.
Hit guessedHit(std::string_view path, std::string_view address, std::string_view userAgent, std::time_t when) {
  Hit hit;
  hit.when = when;
  hit.guessed = true;
  hit.asset = isAssetPath(path);
  hit.served = !hit.asset && looksLikePage(path) ? Served::Page : Served::File;
  hit.family = cachedFamily(userAgent);
  hit.address = addressKey(address);
  hit.agent = agentKey(address, userAgent);
  hit.path = path;
  return hit;
}

std::optional<Period> parsePeriod(std::string_view text) {
  if (text == "7d") return Period::Days7;
  if (text == "30d") return Period::Days30;
  if (text == "12m") return Period::Months12;
  if (text == "all") return Period::All;
  return std::nullopt;
}

std::string_view periodName(Period period) {
  switch (period) {
    case Period::Days7: return "7d";
    case Period::Days30: return "30d";
    case Period::Months12: return "12m";
    case Period::All: return "all";
  }
  // Reached only by a value outside the enumeration.
  return "30d";
}

// The first day of the period, with today as its last: for today 20803, seven days start at 20797.
// The monthly periods start on the first of a month, because snapshot steps from there month by
// month.
std::int64_t periodStart(Period period, std::int64_t today, std::optional<std::int64_t> earliest) {
  switch (period) {
    case Period::Days7: return today - 6;
    case Period::Days30: return today - static_cast<std::int64_t>(kWindowDays - 1);
    case Period::Months12: {
      std::int64_t first = monthStart(today);
      // The day before a month's first lies in the month before, whatever its length. Eleven such
      // steps from March 2026 arrive at 2025-04-01, twelve months with the current one.
      for (int i = 0; i < 11; ++i) first = monthStart(first - 1);
      return first;
    }
    // An earliest day later than today, as after the clock went back, must not put the start
    // behind the end.
    case Period::All: return monthStart(earliest ? std::min(*earliest, today) : today);
  }
  return today;
}

// The visitors that fetched files lately: agent key and the last day they did.
struct VisitorStats::Memory {
  struct Slot {
    std::uint64_t key = 0;
    std::int64_t day = 0;
  };
  std::vector<Slot> slots = std::vector<Slot>(kMemorySlots);
  std::size_t size = 0;
  std::int64_t purgedOn = kNoDay;  // the day of the last purge: one a day at most

  [[nodiscard]] std::size_t home(std::uint64_t key) const { return static_cast<std::size_t>(mix64(key)) & (slots.size() - 1); }
  // A visitor last noted on day d counts as known while d > today - kRememberDays. Older entries
  // may still be in the table, so finding the key is not enough.
  [[nodiscard]] bool knows(std::uint64_t key, std::int64_t today) const {
    key = nonZero(key);
    for (std::size_t i = home(key);; i = (i + 1) & (slots.size() - 1)) {
      if (slots[i].key == 0) return false;
      if (slots[i].key == key) return slots[i].day > today - kRememberDays;
    }
  }
  void note(std::uint64_t key, std::int64_t day) {
    key = nonZero(key);
    // The purge comes before the probe because it rebuilds the table and moves entries. It keeps
    // exactly the days that knows would still accept, and purgedOn stops a full table from being
    // walked again for each new visitor of that day.
    if (size >= kRememberedVisitors && purgedOn != day) {
      purgedOn = day;
      forgetBefore(day - kRememberDays + 1);
    }
    for (std::size_t i = home(key);; i = (i + 1) & (slots.size() - 1)) {
      if (slots[i].key == key) {
        // Notes can arrive out of order, as when restore brings an older day for a visitor already
        // seen; the later day wins.
        slots[i].day = std::max(slots[i].day, day);
        return;
      }
      if (slots[i].key == 0) {
        if (size >= kRememberedVisitors) return;  // full of visitors of the last 30 days
        slots[i] = {key, day};
        ++size;
        return;
      }
    }
  }
  void forgetBefore(std::int64_t firstKept) {
    // The survivors are set aside and inserted afresh. Emptying slots in place would break probe
    // runs and hide the entries behind them.
    std::vector<Slot> kept;
    for (const Slot& s : slots) {
      if (s.key != 0 && s.day >= firstKept) kept.push_back(s);
    }
    std::fill(slots.begin(), slots.end(), Slot{});
    size = 0;
    for (const Slot& s : kept) {
      for (std::size_t i = home(s.key);; i = (i + 1) & (slots.size() - 1)) {
        if (slots[i].key == 0) {
          slots[i] = s;
          ++size;
          break;
        }
      }
    }
  }
};

struct VisitorStats::Live {
  struct Visitor {
    std::uint64_t key = 0;  // 0: a free slot
    // A visitor starts as Pending and becomes Person on fetching an asset or when memory_ knows
    // it. Robot means that a view found no room to wait; an asset can still turn it into Person.
    enum class State : std::uint8_t { Pending, Person, Robot } state = State::Pending;
    std::int32_t head = -1;  // its first pending view
    std::int32_t tail = -1;
  };
  // A page view of a visitor not yet seen fetching a file: enough to count it as a person's.
  struct Pending {
    // Views of one visitor are chained by position in pending, not by pointer, because the vector
    // moves as it grows.
    std::int32_t next = -1;
    std::uint32_t offset = 0;  // its texts in pendingText: path, site, source, medium, campaign
    std::array<std::uint16_t, 5> lengths{};
    Browser browser = Browser::Other;
    System system = System::Other;
    Referrer::Kind referrer = Referrer::Kind::Direct;
    bool unknownReferrer = false;
    bool listable = true;
    std::uint64_t address = 0;
  };

  std::int64_t day = kNoDay;
  Counts counts;
  DistinctCount visitors;
  TopCounts paths{kPathsPerDay};
  // Uses the same keys as paths, so that topItems can look up a path's visitors by the key of its
  // entry.
  TopCounts pathVisitors{kPathsPerDay};
  TopCounts referrers{256};
  TopCounts sources{64};
  TopCounts mediums{64};
  TopCounts campaigns{64};
  TopCounts broken{256};
  TopCounts pathReferrers{kPathsPerDay};
  KeySet pathPairs{kPathPairSlots};
  std::vector<Visitor> table = std::vector<Visitor>(kVisitorSlots);
  std::size_t tableSize = 0;
  std::vector<Pending> pending;
  std::string pendingText;

  // Starts an empty day and throws away all figures of the old one, so closeLive must have run
  // first if they are to be kept. The waiting views go too; they were already counted in noAssets.
  void reset(std::int64_t newDay) {
    day = newDay;
    counts = {};
    visitors.clear();
    for (TopCounts* t : {&paths, &pathVisitors, &referrers, &sources, &mediums, &campaigns, &broken, &pathReferrers}) t->clear();
    pathPairs.clear();
    std::fill(table.begin(), table.end(), Visitor{});
    tableSize = 0;
    pending.clear();
    pending.shrink_to_fit();
    pendingText.clear();
    pendingText.shrink_to_fit();
  }

  // The visitor's entry, made when there is room; nullptr when the table is full.
  Visitor* visitor(std::uint64_t key) {
    key = nonZero(key);
    for (std::size_t i = static_cast<std::size_t>(mix64(key)) & (table.size() - 1);; i = (i + 1) & (table.size() - 1)) {
      if (table[i].key == key) return &table[i];
      if (table[i].key == 0) {
        // Tested only for a new key, so visitors already in the table are still found when it is
        // full. The table never changes its size during a day, which keeps the returned pointer
        // valid.
        if (tableSize >= kMostVisitors) return nullptr;
        table[i].key = key;
        ++tableSize;
        return &table[i];
      }
    }
  }

  // Counts one page view as a person's, either at once from count or later from confirm. A path
  // that is too long still adds to the totals, browsers and referrers but appears in no list by
  // path.
  void countPerson(Browser browser, System system, std::uint64_t address, std::string_view path,
                   Referrer::Kind referrer, bool unknownReferrer, std::string_view site, std::string_view source,
                   std::string_view medium, std::string_view campaign) {
    ++counts.views;
    ++counts.browsers[static_cast<std::size_t>(browser)];
    ++counts.systems[static_cast<std::size_t>(system)];
    visitors.add(address);
    const bool listable = path.size() <= kMaxListedPathBytes;
    if (listable) {
      const std::uint64_t pathKey = hashText(path);
      paths.add(pathKey, path);
      // An address counts once per path and day: three views of "/a" from one address add 3 to
      // paths and 1 to pathVisitors. When pathPairs is full insert returns false, so views go on
      // rising while visitors stop.
      if (pathPairs.insert(mix64(pathKey ^ address))) pathVisitors.add(pathKey, path);
    }
    // An unknown referrer counts as neither direct nor external, and an internal one falls through
    // both branches below.
    if (!unknownReferrer) {
      if (referrer == Referrer::Kind::Direct) {
        ++counts.direct;
        // The empty site after the separator stands for a direct view; pathFigures reads an empty
        // detail that way.
        if (listable) pathReferrers.add(pairKey(path, ""), joined(path, ""));
      } else if (referrer == Referrer::Kind::External) {
        referrers.add(hashText(site), site);
        if (listable) pathReferrers.add(pairKey(path, site), joined(path, site));
      }
    }
    if (!source.empty()) sources.add(hashText(source), source);
    if (!medium.empty()) mediums.add(hashText(medium), medium);
    if (!campaign.empty()) campaigns.add(hashText(campaign), campaign);
  }

  // Keeps a page view for later; false when there is no room left today.
  bool keepPending(Visitor& v, const Hit& hit) {
    const bool listable = hit.path.size() <= kMaxListedPathBytes;
    const std::array<std::string_view, 5> texts = {listable ? hit.path : std::string_view(), hit.site, hit.source,
                                                   hit.medium, hit.campaign};
    std::size_t bytes = 0;
    for (const std::string_view t : texts) bytes += t.size();
    // Both limits are checked before anything is changed, so a refused view leaves no trace here.
    // The text limit also keeps offsets well within 32 bits.
    if (pending.size() >= kMostPending || pendingText.size() + bytes > kPendingTextBytes) return false;
    Pending p;
    p.offset = static_cast<std::uint32_t>(pendingText.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Lengths are held in 16 bits, so a longer text is cut to 65535 bytes. The same cut length
      // is stored and appended, or confirm would read the texts after it from the wrong place.
      p.lengths[i] = static_cast<std::uint16_t>(std::min<std::size_t>(texts[i].size(), 65535));
      pendingText.append(texts[i].substr(0, p.lengths[i]));
    }
    p.listable = listable;
    p.browser = hit.family.browser;
    p.system = hit.family.system;
    p.referrer = hit.referrer;
    p.unknownReferrer = hit.guessed;
    p.address = hit.address;
    const auto index = static_cast<std::int32_t>(pending.size());
    pending.push_back(p);
    // Appends to the visitor's chain, so confirm replays its views in the order they came.
    if (v.tail >= 0) {
      pending[static_cast<std::size_t>(v.tail)].next = index;
    } else {
      v.head = index;
    }
    v.tail = index;
    return true;
  }

  // The visitor fetched a file: its page views so far were a person's.
  void confirm(Visitor& v) {
    for (std::int32_t i = v.head; i >= 0;) {
      const Pending& p = pending[static_cast<std::size_t>(i)];
      std::array<std::string_view, 5> texts;
      // The five texts lie back to back in the order keepPending wrote them, so each starts where
      // the one before ended.
      std::size_t at = p.offset;
      for (std::size_t k = 0; k < texts.size(); ++k) {
        texts[k] = std::string_view(pendingText).substr(at, p.lengths[k]);
        at += p.lengths[k];
      }
      // Takes back what count added when the view was put aside: the view moves from noAssets to
      // views and is not counted twice.
      --counts.noAssets;
      // The text of a path that is too long was not kept. A filler one byte over the limit makes
      // countPerson treat it as unlisted; an empty path would be listed.
      const std::string tooLong(p.listable ? 0 : kMaxListedPathBytes + 1, '/');
      countPerson(p.browser, p.system, p.address, p.listable ? texts[0] : std::string_view(tooLong), p.referrer, p.unknownReferrer, texts[1], texts[2],
                  texts[3], texts[4]);
      i = p.next;
    }
    // Cutting the chain keeps a later confirm from counting these views again. The entries
    // themselves take up room in pending until the day is reset.
    v.head = v.tail = -1;
    v.state = Visitor::State::Person;
  }

  [[nodiscard]] DaySummary summary() const {
    DaySummary s;
    s.day = day;
    s.counts = counts;
    // The number of distinct addresses is an estimate and may come out too high: 3.6 rounds to 4,
    // but with 3 views the summary says 3.
    s.visitors = std::min(static_cast<std::uint64_t>(std::llround(visitors.estimate())), counts.views);
    topItems(paths, kClosedPaths, s.paths, &pathVisitors);
    topItems(referrers, kClosedReferrers, s.referrers);
    topItems(sources, kClosedCampaigns, s.sources);
    topItems(mediums, kClosedCampaigns, s.mediums);
    topItems(campaigns, kClosedCampaigns, s.campaigns);
    topItems(broken, kClosedBroken, s.broken);
    topItems(pathReferrers, kClosedPathReferrers, s.pathReferrers);
    return s;
  }

  [[nodiscard]] std::size_t bytes() const {
    std::size_t n = sizeof(*this) + pathPairs.bytes() + table.capacity() * sizeof(Visitor) +
                    pending.capacity() * sizeof(Pending) + pendingText.capacity();
    for (const TopCounts* t : {&paths, &pathVisitors, &referrers, &sources, &mediums, &campaigns, &broken, &pathReferrers}) {
      n += t->memoryBytes();
    }
    return n;
  }
};

VisitorStats::VisitorStats() : live_(std::make_unique<Live>()), memory_(std::make_unique<Memory>()) {}

// Defined here, where Live and Memory are complete types, as unique_ptr needs that to delete them.
VisitorStats::~VisitorStats() = default;

void VisitorStats::record(std::string_view path, std::string_view remoteAddr, std::string_view userAgent,
                          std::time_t when) {
  record(guessedHit(path, server::addressWithoutPort(remoteAddr), userAgent, when));
}

// A day set in the hit takes precedence over the local day of its time. The result is the day it
// was counted under, which can be later than its own: with 20802 closed, a hit of 20802 goes to
// 20803 or a later live day.
std::int64_t VisitorStats::record(const Hit& hit) {
  std::int64_t day = hit.day ? *hit.day : localDay(hit.when);
  std::lock_guard lock(mu_);
  if (!since_ || hit.when < *since_) since_ = hit.when;
  // Closed days never change: a hit of one (it waited a moment, or the clock went back) is today's.
  if (!closed_.empty()) day = std::max(day, closed_.rbegin()->first + 1);
  // No day is live before the first hit, after clear, or after tick has closed one.
  if (live_->day == kNoDay) {
    live_->reset(day);
  } else if (day > live_->day) {
    // Must come before the reset, which wipes the figures that the summary is made from.
    closeLive();
    live_->reset(day);
  }
  // One late by a moment (the clock went back, or its thread waited) is today's.
  count(hit);
  return live_->day;
}

// Closes a past day even when no hit arrives to do it. No new day is opened; the next record does
// that.
void VisitorStats::tick(std::time_t now) {
  const std::int64_t today = localDay(now);
  std::lock_guard lock(mu_);
  if (live_->day != kNoDay && today > live_->day) {
    closeLive();
    live_->reset(kNoDay);
  }
}

void VisitorStats::closeLive() {
  DaySummary summary = live_->summary();
  // A day closed again (the clock went back and forth) adds to what it had.
  if (auto it = closed_.find(summary.day); it != closed_.end()) {
    it->second.counts.add(summary.counts);
    it->second.visitors += summary.visitors;
  } else {
    closed_.emplace(summary.day, summary);
  }
  // Runs while the caller holds mu_, so a slow callback holds up recording and reading alike. It
  // gets the entry in closed_, which includes any earlier part of the same day.
  if (onClose_) onClose_(closed_.at(summary.day));
}

void VisitorStats::count(const Hit& hit) {
  Live& live = *live_;
  const std::int64_t today = live.day;
  // Files and missing pages are counted for all clients, automated ones too, because this comes
  // before the switch on the family.
  if (hit.served == Served::File) ++live.counts.files;
  if (hit.served == Served::Missing) {
    ++live.counts.missing;
    // Names where a broken link stands: the page for an internal referrer, the site for an
    // external one. A direct request leaves it empty and is counted as missing without being
    // listed.
    const std::string_view from = hit.referrer == Referrer::Kind::Internal ? hit.fromPage
                                  : hit.referrer == Referrer::Kind::External ? hit.site
                                                                             : std::string_view();
    if (!hit.guessed && !from.empty() && hit.path.size() <= kMaxListedPathBytes) {
      live.broken.add(pairKey(hit.path, from), joined(hit.path, from));
    }
  }
  switch (hit.family.kind) {
    case ClientKind::Empty:
      // Automated clients return from this switch, so they take no visitor slot, are not
      // remembered and do not enter the lists of paths or referrers.
      if (hit.served == Served::Page) ++live.counts.empty;
      return;
    case ClientKind::Crawler:
      if (hit.served == Served::Page) ++live.counts.crawlers;
      return;
    case ClientKind::Tool:
      if (hit.served == Served::Page) ++live.counts.tools;
      return;
    case ClientKind::Person:
      break;
  }
  // Null when the table is full. The visitor can then still count as a person through memory_, but
  // its views cannot wait for a later asset.
  Live::Visitor* v = live.visitor(hit.agent);
  if (hit.asset) {
    // Noted even without a table entry, so that views after this one are recognised today and on
    // the following days.
    memory_->note(hit.agent, today);
    if (v != nullptr && v->state != Live::Visitor::State::Person) live.confirm(*v);
  }
  if (hit.served != Served::Page) return;
  // A returning browser may have its files cached and fetch none today, so an asset fetched within
  // the remembered days is enough.
  const bool person = (v != nullptr && v->state == Live::Visitor::State::Person) || memory_->knows(hit.agent, today);
  if (person) {
    if (v != nullptr) v->state = Live::Visitor::State::Person;
    live.countPerson(hit.family.browser, hit.family.system, hit.address, hit.path, hit.referrer, hit.guessed, hit.site,
                     hit.source, hit.medium, hit.campaign);
    return;
  }
  // Counted as without assets until proven otherwise. For "/", "/p.html" and then "/s.css" from a
  // new visitor, noAssets goes to 1 and 2; the asset then confirms both, leaving noAssets at 0 and
  // views at 2.
  ++live.counts.noAssets;
  if (v != nullptr && v->state == Live::Visitor::State::Pending && !live.keepPending(*v, hit)) {
    v->state = Live::Visitor::State::Robot;  // no room to wait for its files: it stays a robot today
  }
}

void VisitorStats::clear() {
  std::lock_guard lock(mu_);
  since_.reset();
  live_->reset(kNoDay);
  *memory_ = Memory{};
  closed_.clear();
}

// Adds saved state to what is already held: a restored day replaces a closed one of the same date,
// remembered visitors keep their later day, and the earlier since wins. The live day is not
// touched.
void VisitorStats::restore(std::vector<DaySummary> closed,
                           const std::vector<std::pair<std::uint64_t, std::int64_t>>& remembered,
                           std::optional<std::time_t> since) {
  std::lock_guard lock(mu_);
  for (DaySummary& d : closed) {
    const std::int64_t day = d.day;
    closed_.insert_or_assign(day, std::move(d));
  }
  for (const auto& [key, day] : remembered) memory_->note(key, day);
  if (since && (!since_ || *since < *since_)) since_ = since;
}

std::vector<DaySummary> VisitorStats::closedDays() const {
  std::lock_guard lock(mu_);
  std::vector<DaySummary> out;
  out.reserve(closed_.size());
  for (const auto& [day, summary] : closed_) out.push_back(summary);
  return out;
}

std::vector<std::pair<std::uint64_t, std::int64_t>> VisitorStats::remembered() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::uint64_t, std::int64_t>> out;
  for (const Memory::Slot& s : memory_->slots) {
    if (s.key != 0) out.emplace_back(s.key, s.day);
  }
  // Slots are in hash order; sorting by key makes the result independent of how the table was
  // filled.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::time_t> VisitorStats::since() const {
  std::lock_guard lock(mu_);
  return since_;
}

std::optional<std::int64_t> VisitorStats::liveDay() const {
  std::lock_guard lock(mu_);
  if (live_->day == kNoDay) return std::nullopt;
  return live_->day;
}

std::optional<DaySummary> VisitorStats::liveSummary() const {
  std::lock_guard lock(mu_);
  if (live_->day == kNoDay) return std::nullopt;
  return live_->summary();
}

// Called with mu_ held: the summaries of the days from first to last, today's made into live.
std::vector<const DaySummary*> VisitorStats::daysOf(std::int64_t first, std::int64_t last,
                                                    std::optional<DaySummary>& live) const {
  // The pointers lead into closed_ and into the caller's live, so they are good only while mu_ is
  // held and live exists.
  std::vector<const DaySummary*> out;
  for (auto it = closed_.lower_bound(first); it != closed_.end() && it->first <= last; ++it) out.push_back(&it->second);
  if (live_->day != kNoDay && live_->day >= first && live_->day <= last) {
    live = live_->summary();
    if (auto it = closed_.find(live->day); it != closed_.end()) {
      // Seen only when the clock went back: the closed part and today's part of one day.
      live->counts.add(it->second.counts);
      live->visitors += it->second.visitors;
      // The merged live summary takes the place of the closed one, so the day appears once and its
      // counts are not added twice.
      std::erase(out, &it->second);
    }
    out.push_back(&*live);
  }
  return out;
}

StatsSnapshot VisitorStats::snapshot(std::time_t now, Period period) const {
  StatsSnapshot out;
  out.at = now;
  out.period = period;
  const std::int64_t today = localDay(now);
  std::lock_guard lock(mu_);
  out.since = since_;
  std::optional<std::int64_t> earliest;
  if (!closed_.empty()) earliest = closed_.begin()->first;
  // The live day may be the first there is, or lie before the closed ones, so both are looked at.
  if (live_->day != kNoDay) earliest = earliest ? std::min(*earliest, live_->day) : live_->day;
  const std::int64_t first = periodStart(period, today, earliest);
  std::optional<DaySummary> live;
  const std::vector<const DaySummary*> days = daysOf(first, today, live);

  const bool monthly = period == Period::Months12 || period == Period::All;
  // Rows are made for the whole period before any day is read, so days and months without hits
  // show as zero. For today 20803 and seven days, rows 0 to 6 are 20797 to 20803 and yesterday is
  // row 5.
  for (std::int64_t d = first; d <= today; d = monthly ? nextMonth(d) : d + 1) {
    out.rows.push_back({d, monthly, {}, 0});
  }
  Tally paths, referrers, sources, mediums, campaigns, broken;
  for (const DaySummary* s : days) {
    out.totals.add(s->counts);
    if (s->day == today) {
      out.viewsToday = s->counts.views;
      out.visitorsToday = s->visitors;
    }
    // In a monthly period a day belongs to the row of its month's first day. Rows ascend by day,
    // which the binary search below depends on.
    const std::int64_t rowDay = monthly ? monthStart(s->day) : s->day;
    const auto row = std::lower_bound(out.rows.begin(), out.rows.end(), rowDay,
                                      [](const PeriodRow& r, std::int64_t day) { return r.day < day; });
    if (row != out.rows.end() && row->day == rowDay) {
      row->counts.add(s->counts);
      // Daily visitors are summed: someone who comes on three days of a month adds three to its
      // row.
      row->visitors += s->visitors;
    }
    for (const Item& i : s->paths) paths.add(i.text, i.count);
    for (const Item& i : s->referrers) referrers.add(i.text, i.count);
    for (const Item& i : s->sources) sources.add(i.text, i.count);
    for (const Item& i : s->mediums) mediums.add(i.text, i.count);
    for (const Item& i : s->campaigns) campaigns.add(i.text, i.count);
    // Path and source are joined into one key, so the same broken link adds up over the days; the
    // loop at the end splits it again at the NUL.
    for (const Item& i : s->broken) broken.add(joined(i.text, i.detail), i.count);
  }
  for (auto& [path, count] : paths.top(kPathCandidates)) out.paths.push_back({path, count});
  out.referrers = named(referrers, kListed);
  out.sources = named(sources, kListed);
  out.mediums = named(mediums, kListed);
  out.campaigns = named(campaigns, kListed);
  for (auto& [text, count] : broken.top(kListed)) {
    const std::size_t cut = text.find('\0');
    out.broken.push_back({text.substr(0, cut), text.substr(cut + 1), count});
  }
  return out;
}

PathReport VisitorStats::pathFigures(std::time_t now, std::string_view path, Period period) const {
  PathReport out;
  out.at = now;
  out.path = std::string(path);
  const std::int64_t today = localDay(now);
  std::lock_guard lock(mu_);
  std::optional<std::int64_t> earliest;
  if (!closed_.empty()) earliest = closed_.begin()->first;
  const std::int64_t first = period == Period::Days7 ? today - 6 : periodStart(period, today, earliest);
  std::optional<DaySummary> live;
  const std::vector<const DaySummary*> days = daysOf(first, today, live);
  // One row a day, whatever the period: a path's figures are few.
  std::int64_t rowsFrom = first;
  // The whole period would start on the first of a month; here the rows begin at the first day
  // that has figures. Without such days they begin at first.
  if (period == Period::All && !days.empty()) rowsFrom = std::max(first, days.front()->day);
  for (std::int64_t d = rowsFrom; d <= today; ++d) out.rows.push_back({d, false, {}, 0});
  Tally referrers;
  for (const DaySummary* s : days) {
    if (s->day < rowsFrom) continue;
    // Rows are one a day without gaps, so the distance from rowsFrom is the position. daysOf
    // returns nothing after today, and earlier days were skipped above.
    PeriodRow& row = out.rows[static_cast<std::size_t>(s->day - rowsFrom)];
    for (const Item& i : s->paths) {
      // Only paths that made a day's list are found. On a day when the path was not listed, its
      // row stays at zero.
      if (i.text != path) continue;
      row.counts.views = i.count;
      row.visitors = i.visitors;
      out.views += i.count;
    }
    for (const Item& i : s->pathReferrers) {
      if (i.text != path) continue;
      if (i.detail.empty()) {
        out.direct += i.count;
      } else {
        referrers.add(i.detail, i.count);
      }
    }
  }
  out.referrers = named(referrers, kListed);
  return out;
}

// An estimate, not an exact sum: text capacities are added even for short texts that may lie
// inside the string object.
std::size_t VisitorStats::memoryBytes() const {
  std::lock_guard lock(mu_);
  std::size_t bytes = sizeof(*this) + live_->bytes() + sizeof(Memory) + memory_->slots.capacity() * sizeof(Memory::Slot);
  for (const auto& [day, s] : closed_) {
    bytes += sizeof(s) + 64;
    for (const auto* list : {&s.paths, &s.referrers, &s.sources, &s.mediums, &s.campaigns, &s.broken, &s.pathReferrers}) {
      for (const Item& i : *list) bytes += sizeof(Item) + i.text.capacity() + i.detail.capacity();
    }
  }
  return bytes;
}

}  // namespace orvane::stats
