// The statistics' summary file and today's journal.
//
// How the files survive a stop at any moment:
//   - Each hit is staged as one journal line ending with a CRC of the line. Once a second the writer
//     appends the staged lines to stats-today.txt and flushes it (fdatasync). A stop loses at most
//     the lines of that second; a power cut may leave a torn last line, which the next start drops
//     (cutting the file back to its last whole line before it appends again). A bad line anywhere
//     else means the file is not what this writer wrote: it is set aside and today's figures are
//     rebuilt from the page-view log.
//   - A day closes when the first hit of a later day is counted (or the clock passes midnight). The
//     writer then, in this order: (1) appends the lines staged before the close; (2) writes the whole
//     summary file, which now holds the closed day, beside the old one, flushes it and renames it
//     over stats.toon (storage::writeFileAtomically); (3) empties the journal and flushes it;
//     (4) appends the lines staged since the close. Every journal line carries the day it was
//     counted in, and a start skips the lines of days that the summary file holds.
// What a start finds:
//   - stopped before the rename of (2): the old summary and a journal with the closed day's lines:
//     the start counts them again, closes the day, and writes the summary itself.
//   - stopped after it, before (3) ends: the journal's lines of the closed day are skipped.
//   - stopped in (4) or later: as for any journal append.
// A summary file that cannot be read is set aside like the other data files; the closed days are
// then rebuilt from the page-view log (pages and files told apart by their paths; the referrers,
// campaigns and misses are not in the log and stay unknown for those days). The journal is complete
// for every day after the last one the summary holds: the start writes the views of today that it
// took from the log into the journal before any new line.
#include "stats/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <zlib.h>

#include "base/outcome.hpp"
#include "base/civil_date.hpp"
#include "base/system_error.hpp"
#include "base/test_hooks.hpp"
#include "base/log.hpp"
#include "stats/calendar.hpp"
#include "storage/file_io.hpp"
#include "storage/time_text.hpp"
#include "text/decimal.hpp"
#include "toon/record_codec.hpp"

namespace orvane::stats {

namespace {

constexpr std::chrono::milliseconds kWriteEvery{1000};
// Staged lines kept while the disk refuses them; past this, the oldest are dropped.
constexpr std::size_t kMostUnwritten = std::size_t{8} << 20;
constexpr std::size_t kMaxJournalLine = 8192;

using base::crashPoint;

std::optional<std::int64_t> parseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::from_chars(text.data(), text.data() + 4, y).ptr != text.data() + 4) return std::nullopt;
  if (std::from_chars(text.data() + 5, text.data() + 7, m).ptr != text.data() + 7) return std::nullopt;
  if (std::from_chars(text.data() + 8, text.data() + 10, d).ptr != text.data() + 10) return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const std::int64_t day = base::daysFromCivil(y, m, d);
  if (dateText(day) != text) return std::nullopt;
  return day;
}

bool writable(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return toon::isRefusedControl(static_cast<unsigned char>(c)); });
}

std::string hex(std::uint64_t v) { return fmt::format("{:016x}", v); }

std::optional<std::uint64_t> parseHex(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

template <class Int>
std::optional<Int> parseInt(std::string_view text) {
  Int v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

void appendEscaped(std::string& out, std::string_view text) {
  if (text.find_first_of("\\\t\n\r") == std::string_view::npos) {
    out.append(text);
    return;
  }
  for (const char c : text) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      default: out.push_back(c);
    }
  }
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      default: return std::nullopt;
    }
  }
  return out;
}

std::uint32_t crcOf(std::string_view text) {
  return static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

struct CountName {
  std::string_view name;
  std::uint64_t Counts::*member;
};
constexpr CountName kCountNames[] = {
    {"files", &Counts::files},       {"missing", &Counts::missing}, {"empty", &Counts::empty},
    {"crawlers", &Counts::crawlers}, {"tools", &Counts::tools},     {"no_assets", &Counts::noAssets},
    {"direct", &Counts::direct},
};

struct ListName {
  std::string_view kind;
  std::vector<Item> DaySummary::*member;
};
constexpr ListName kListNames[] = {
    {"path", &DaySummary::paths},         {"referrer", &DaySummary::referrers},
    {"utm_source", &DaySummary::sources}, {"utm_medium", &DaySummary::mediums},
    {"utm_campaign", &DaySummary::campaigns}, {"broken", &DaySummary::broken},
    {"path_referrer", &DaySummary::pathReferrers},
};

std::int64_t asInt(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); }

boost::system::result<void> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::lastError();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

toon::Result<std::string> encodeSummary(const std::vector<DaySummary>& days,
                                        const std::vector<std::pair<std::uint64_t, std::int64_t>>& remembered,
                                        std::optional<std::time_t> since) {
  SummaryDocument doc;
  if (since) doc.rows.push_back({"", "since", storage::rfc3339(*since), "", 0, 0});
  for (const DaySummary& d : days) {
    const std::string date = dateText(d.day);
    doc.rows.push_back({date, "views", "", "", asInt(d.counts.views), asInt(d.visitors)});
    for (const CountName& c : kCountNames) {
      if (d.counts.*c.member != 0) doc.rows.push_back({date, std::string(c.name), "", "", asInt(d.counts.*c.member), 0});
    }
    for (std::size_t i = 0; i < kBrowserCount; ++i) {
      if (d.counts.browsers[i] != 0) {
        doc.rows.push_back({date, "browser", std::string(browserName(static_cast<Browser>(i))), "", asInt(d.counts.browsers[i]), 0});
      }
    }
    for (std::size_t i = 0; i < kSystemCount; ++i) {
      if (d.counts.systems[i] != 0) {
        doc.rows.push_back({date, "system", std::string(systemName(static_cast<System>(i))), "", asInt(d.counts.systems[i]), 0});
      }
    }
    for (const ListName& l : kListNames) {
      for (const Item& item : d.*l.member) {
        if (!writable(item.text) || !writable(item.detail)) continue;
        doc.rows.push_back({date, std::string(l.kind), item.text, item.detail, asInt(item.count), asInt(item.visitors)});
      }
    }
  }
  for (const auto& [key, day] : remembered) doc.rows.push_back({dateText(day), "remembered", hex(key), "", 0, 0});
  return toon::encodeRecords(doc, toon::kDataFileOptions);
}

base::Outcome<DecodedSummary> decodeSummary(std::string_view text) {
  SummaryDocument doc;
  auto decoded = toon::decodeRecordList(text, doc);
  if (!decoded) return decoded.error().message();
  if (!*decoded) return std::string("no \"stats\" table");
  DecodedSummary out;
  std::map<std::int64_t, DaySummary> days;
  std::size_t number = 0;
  for (const SummaryRow& row : doc.rows) {
    ++number;
    const auto bad = [&](std::string_view why) { return fmt::format("row {}: {}", number, why); };
    if (row.count < 0 || row.visitors < 0) return bad("a negative count");
    const auto count = static_cast<std::uint64_t>(row.count);
    if (row.kind == "since") {
      const auto when = storage::parseRfc3339(row.key);
      if (!when) return bad("not a time stamp");
      out.since = *when;
      continue;
    }
    const std::optional<std::int64_t> day = parseDate(row.date);
    if (!day) return bad("not a date");
    if (row.kind == "remembered") {
      const auto key = parseHex(row.key);
      if (!key) return bad("not a visitor key");
      out.remembered.emplace_back(*key, *day);
      continue;
    }
    DaySummary& d = days[*day];
    d.day = *day;
    if (row.kind == "views") {
      d.counts.views = count;
      d.visitors = static_cast<std::uint64_t>(row.visitors);
      continue;
    }
    bool known = false;
    for (const CountName& c : kCountNames) {
      if (row.kind == c.name) {
        d.counts.*c.member = count;
        known = true;
      }
    }
    if (row.kind == "browser" || row.kind == "system") {
      const bool browser = row.kind == "browser";
      const std::size_t n = browser ? kBrowserCount : kSystemCount;
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view name = browser ? browserName(static_cast<Browser>(i)) : systemName(static_cast<System>(i));
        if (row.key == name) {
          (browser ? d.counts.browsers[i] : d.counts.systems[i]) = count;
          known = true;
        }
      }
      if (!known) return bad("an unknown family");
    }
    for (const ListName& l : kListNames) {
      if (row.kind == l.kind) {
        (d.*l.member).push_back({row.key, row.detail, count, static_cast<std::uint64_t>(row.visitors)});
        known = true;
      }
    }
    if (!known) return bad("an unknown kind");
  }
  for (auto& [day, summary] : days) out.days.push_back(std::move(summary));
  return out;
}

std::string journalLine(const Hit& hit, std::int64_t day) {
  // Built by hand: this runs for every answered request.
  const auto hexOf = [](std::string& out, std::uint64_t v, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 15]);
  };
  std::string line;
  line.reserve(96 + hit.path.size() + hit.site.size() + hit.fromPage.size() + hit.source.size() + hit.medium.size() +
               hit.campaign.size());
  text::appendDecimal(line, day);
  line.push_back('\t');
  text::appendDecimal(line, static_cast<std::int64_t>(hit.when));
  line.push_back('\t');
  line.push_back("PFMO"[static_cast<int>(hit.served)]);
  line.push_back('\t');
  line.push_back(hit.asset ? 'a' : '-');
  line.push_back(hit.guessed ? 'g' : '-');
  for (const int n : {static_cast<int>(hit.family.kind), static_cast<int>(hit.family.browser),
                      static_cast<int>(hit.family.system)}) {
    line.push_back('\t');
    text::appendDecimal(line, n);
  }
  line.push_back('\t');
  line.push_back("DIE"[static_cast<int>(hit.referrer)]);
  line.push_back('\t');
  hexOf(line, hit.address, 16);
  line.push_back('\t');
  hexOf(line, hit.agent, 16);
  line.push_back('\t');
  // A path too long to be listed counts the same cut to one byte past the limit: every line stays short.
  const std::string_view path = hit.path.substr(0, kMaxListedPathBytes + 1);
  for (const std::string_view text : {path, hit.site, hit.fromPage, hit.source, hit.medium, hit.campaign}) {
    appendEscaped(line, text);
    line.push_back('\t');
  }
  hexOf(line, crcOf(line), 8);
  line.push_back('\n');
  return line;
}

std::optional<JournalHit> parseJournalLine(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  const std::size_t lastTab = line.rfind('\t');
  if (lastTab == std::string_view::npos) return std::nullopt;
  const auto crc = parseHex(line.substr(lastTab + 1));
  if (!crc || *crc != crcOf(line.substr(0, lastTab + 1))) return std::nullopt;
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start <= lastTab) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  if (fields.size() != 16) return std::nullopt;
  JournalHit out;
  Hit& h = out.base;
  const auto day = parseInt<std::int64_t>(fields[0]);
  const auto when = parseInt<std::int64_t>(fields[1]);
  const auto kind = parseInt<int>(fields[4]);
  const auto browser = parseInt<int>(fields[5]);
  const auto system = parseInt<int>(fields[6]);
  const auto address = parseHex(fields[8]);
  const auto agent = parseHex(fields[9]);
  const std::string_view served = fields[2];
  const std::string_view flags = fields[3];
  const std::string_view referrer = fields[7];
  if (!day || !when || !kind || !browser || !system || !address || !agent || served.size() != 1 || flags.size() != 2 ||
      referrer.size() != 1 || *kind < 0 || *kind > 3 || *browser < 0 || *browser >= static_cast<int>(kBrowserCount) ||
      *system < 0 || *system >= static_cast<int>(kSystemCount)) {
    return std::nullopt;
  }
  const std::size_t servedIndex = std::string_view("PFMO").find(served[0]);
  const std::size_t referrerIndex = std::string_view("DIE").find(referrer[0]);
  if (servedIndex == std::string_view::npos || referrerIndex == std::string_view::npos) return std::nullopt;
  h.day = *day;
  h.when = static_cast<std::time_t>(*when);
  h.served = static_cast<Served>(servedIndex);
  h.asset = flags[0] == 'a';
  h.guessed = flags[1] == 'g';
  h.family = {static_cast<ClientKind>(*kind), static_cast<Browser>(*browser), static_cast<System>(*system)};
  h.referrer = static_cast<Referrer::Kind>(referrerIndex);
  h.address = *address;
  h.agent = *agent;
  std::string* texts[] = {&out.path, &out.site, &out.fromPage, &out.source, &out.medium, &out.campaign};
  for (std::size_t i = 0; i < 6; ++i) {
    auto text = unescaped(fields[10 + i]);
    if (!text) return std::nullopt;
    *texts[i] = std::move(*text);
  }
  return out;
}

StatsStore::StatsStore(VisitorStats& stats, std::filesystem::path dataDirectory)
    : stats_(stats), summaryPath_(dataDirectory / "stats.toon"), journalPath_(dataDirectory / "stats-today.txt") {}

StatsStore::~StatsStore() {
  if (writer_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
  }
}

namespace {

// Reads the journal's whole lines, calling fn(hit, offset after the line) for each line that parses;
// stops at the first that does not. Gives the bytes of whole lines read and whether the file ended
// there (false: a bad line before the end).
struct JournalScan {
  std::uint64_t wholeBytes = 0;
  bool clean = true;  // nothing but a torn last line after the whole ones
};

template <class Fn>
boost::system::result<JournalScan> scanJournal(int fd, Fn&& fn) {
  JournalScan scan;
  std::string buffer;
  std::uint64_t offset = 0;
  std::vector<char> block(std::size_t{1} << 20);
  bool ended = false;
  for (;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::lastError();
    }
    if (n == 0) ended = true;
    offset += static_cast<std::uint64_t>(n);
    buffer.append(block.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const std::size_t lf = buffer.find('\n', start);
      if (lf == std::string::npos) break;
      const std::string_view line(buffer.data() + start, lf + 1 - start);
      auto parsed = parseJournalLine(line);
      if (!parsed) {
        // A bad line counts as torn only when nothing follows it.
        scan.clean = false;
        return scan;
      }
      fn(*parsed);
      scan.wholeBytes += line.size();
      start = lf + 1;
    }
    buffer.erase(0, start);
    if (buffer.size() > kMaxJournalLine) {
      scan.clean = false;
      return scan;
    }
    if (ended) return scan;  // what is left is a torn last line (or nothing)
  }
}

}  // namespace

void StatsStore::load(std::time_t now) {
  today_ = localDay(now);
  bool summaryPresent = false;
  const storage::DataFileReport report = storage::loadOrSetAside(
      summaryPath_, [](const boost::system::error_code& ec) { return ec.message(); },
      [this, &summaryPresent](base::UniqueFd& fd) -> base::Outcome<void> {
        auto text = storage::readLines(fd.get(), toon::kMaxLineBytes);
        if (!text) return text.error();
        if (std::all_of(text->begin(), text->end(), [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; })) {
          return {};
        }
        auto decoded = decodeSummary(*text);
        if (!decoded) return decoded.error();
        if (!decoded->days.empty()) lastSummaryDay_ = decoded->days.back().day;
        stats_.restore(std::move(decoded->days), decoded->remembered, decoded->since);
        summaryPresent = true;
        return {};
      });
  using Outcome = storage::DataFileReport::Outcome;
  summaryUsable_ = report.outcome == Outcome::Loaded && summaryPresent;
  if (report.outcome == Outcome::SetAside || report.outcome == Outcome::LeftInPlace) {
    base::logf("\u26A0\uFE0F  Statistics summary not loaded: {}; {}; the closed days are rebuilt from the page-view log",
                 report.reason,
                 report.outcome == Outcome::SetAside ? "moved " + summaryPath_.string() + " to " + report.asideAt.string()
                                                     : "could not move " + summaryPath_.string() + " aside");
  }
  if (report.outcome == Outcome::Missing) changedAtStart_ = true;

  // The journal: its whole lines, the first day the summary does not hold.
  auto opened = storage::openRegularFile(journalPath_);
  if (!opened) {
    if (opened.error() != boost::system::errc::no_such_file_or_directory) {
      base::logf("\u26A0\uFE0F  Statistics journal {} not read: {}", journalPath_.string(), opened.error().message());
    }
    journalUsable_ = opened.error() == boost::system::errc::no_such_file_or_directory;
    return;
  }
  auto scan = scanJournal(opened->get(), [this](const JournalHit& j) {
    if (lastSummaryDay_ && *j.base.day <= *lastSummaryDay_) {
      journalStale_ = true;
      return;
    }
    if (!journalFirstDay_) journalFirstDay_ = *j.base.day;
  });
  if (!scan || !scan->clean) {
    const std::string why = scan ? "a line that is not the statistics' own" : scan.error().message();
    auto aside = storage::setAsideFile(journalPath_);
    base::logf("\u26A0\uFE0F  Statistics journal not loaded: {}; {}; today's figures are rebuilt from the page-view log",
                 why, aside ? "moved " + journalPath_.string() + " to " + aside->string()
                            : "could not move " + journalPath_.string() + " aside");
    journalFirstDay_.reset();
    changedAtStart_ = true;
    return;
  }
  journalUsable_ = true;
  journalPresent_ = true;
  journalLength_ = scan->wholeBytes;
}

void StatsStore::rebuildFromLog(const Hit& hit) {
  const std::int64_t day = localDay(hit.when);
  if (summaryUsable_) {
    // The journal holds every view of the days after the summary's last one: the log fills them only
    // when the journal is gone.
    if (journalPresent_) return;
    if (lastSummaryDay_ && day <= *lastSummaryDay_) return;
  } else if (journalFirstDay_ && day >= *journalFirstDay_) {
    return;  // without the summary, the log gives the days before the journal's first
  }
  changedAtStart_ = true;
  const std::int64_t counted = stats_.record(hit);
  if (counted >= today_) rebuiltToday_ += journalLine(hit, counted);
}

void StatsStore::forgetLogViews() {
  // The log's views are given again from the start (or not at all): keep only what the files hold.
  stats_.clear();
  rebuiltToday_.clear();
  lastSummaryDay_.reset();
  journalFirstDay_.reset();
  journalPresent_ = false;
  forgetting_ = true;
}

void StatsStore::logLoaded() {
  if (forgetting_) {
    // Rare: read the files again, without the views of the refused page-view file.
    forgetting_ = false;
    const std::int64_t today = today_;
    load(static_cast<std::time_t>(today) * 86400 + 43200);
    today_ = today;
  }
  // The journal's lines are counted with a close noted, not staged: the start writes the summary.
  bool closed = false;
  stats_.setOnClose([&closed](const DaySummary&) { closed = true; });
  std::vector<std::pair<std::int64_t, std::string>> journalKept;  // the lines of days the summary lacks
  if (journalUsable_ && journalLength_ > 0) {
    if (auto fd = storage::openRegularFile(journalPath_)) {
      (void)scanJournal(fd->get(), [&](const JournalHit& j) {
        if (lastSummaryDay_ && *j.base.day <= *lastSummaryDay_) return;
        const Hit hit = j.hit();
        const std::int64_t counted = stats_.record(hit);
        journalKept.emplace_back(counted, journalLine(hit, counted));
      });
    }
  }
  stats_.tick(std::time(nullptr));
  stats_.setOnClose([this](const DaySummary&) {
    std::lock_guard lock(mu_);
    closeAt_ = staged_.size();
  });
  // Nothing to keep yet: no file is made.
  std::error_code ec;
  const bool empty = stats_.closedDays().empty() && rebuiltToday_.empty() && journalKept.empty() &&
                     !std::filesystem::exists(summaryPath_, ec);
  bool rewritten = false;  // the journal holds whole lines only: those the start wrote
  if ((changedAtStart_ || closed || journalStale_) && !empty) {
    if (auto written = writeSummary(); !written) {
      // The journal keeps what it has; the next day's close writes the summary with every closed day.
      base::logf("\u26A0\uFE0F  Statistics summary {} not written: {}", summaryPath_.string(), written.error().message());
    } else {
      // The journal from now on holds the open day's lines only, those taken from the log first.
      const std::vector<DaySummary> days = stats_.closedDays();
      const std::optional<std::int64_t> lastClosed = days.empty() ? std::nullopt : std::optional(days.back().day);
      std::string text = stats_.liveDay() ? rebuiltToday_ : std::string();
      for (const auto& [day, line] : journalKept) {
        if (!lastClosed || day > *lastClosed) text += line;
      }
      if (auto journal = storage::writeFileAtomically(journalPath_, text); !journal) {
        base::logf("\u26A0\uFE0F  Statistics journal {} not written: {}", journalPath_.string(), journal.error().message());
      } else {
        rewritten = true;
      }
      crashPoint("stats-start-written");
    }
  }
  if (!rewritten && journalUsable_) {
    // A torn last line goes before anything is appended after it (at the writer's first append, which
    // appends nothing until it is gone).
    cutTo_ = journalLength_;
    if (auto opened = openJournal(); !opened) {
      base::logf("\u26A0\uFE0F  Statistics journal {} not opened: {}; retrying every second", journalPath_.string(),
                 opened.error().message());
    }
  }
  rebuiltToday_.clear();
  rebuiltToday_.shrink_to_fit();
  writer_ = std::thread([this] { writerLoop(); });
}

void StatsStore::record(const Hit& hit) {
  const std::int64_t day = stats_.record(hit);
  std::string line = journalLine(hit, day);
  std::lock_guard lock(mu_);
  if (staged_.size() + line.size() > kMostUnwritten) return;  // the writer is far behind: counted, not kept
  staged_ += line;
}

boost::system::result<void> StatsStore::openJournal() {
  if (journal_.valid()) return {};
  base::UniqueFd fd(::open(journalPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::lastError();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return base::lastError();
  journalSize_ = static_cast<std::uint64_t>(info.st_size);
  if (cutTo_ && *cutTo_ > journalSize_) cutTo_ = journalSize_;  // cut short by someone else: keep what is there
  journal_ = std::move(fd);
  return cutTorn();
}

boost::system::result<void> StatsStore::cutTorn() {
  if (!cutTo_) return {};
  if (journalSize_ > *cutTo_) {
    if (::ftruncate(journal_.get(), static_cast<off_t>(*cutTo_)) != 0) return base::lastError();
    if (::fdatasync(journal_.get()) != 0) return base::lastError();
  }
  journalSize_ = *cutTo_;
  cutTo_.reset();
  return {};
}

boost::system::result<void> StatsStore::appendJournal(std::string_view text) {
  if (text.empty()) return {};
  if (auto opened = openJournal(); !opened) return opened.error();
  if (auto cut = cutTorn(); !cut) return cut.error();
  const auto failed = [this](boost::system::error_code ec) {
    // Whatever part went out is cut off before the next append (which sends these lines again), so
    // that every line follows a whole one; until the cut succeeds nothing is appended.
    cutTo_ = journalSize_;
    journalSize_ = std::numeric_limits<std::uint64_t>::max();
    (void)cutTorn();
    return ec;
  };
  if (auto written = writeAll(journal_.get(), text); !written) return failed(written.error());
  crashPoint("stats-journal-appended");
  if (::fdatasync(journal_.get()) != 0) return failed(base::lastError());
  journalSize_ += text.size();
  return {};
}

boost::system::result<void> StatsStore::writeSummary() {
  auto text = encodeSummary(stats_.closedDays(), stats_.remembered(), stats_.since());
  if (!text) return base::systemError(EINVAL);
  auto written = storage::writeFileAtomically(summaryPath_, *text);
  if (written) crashPoint("stats-summary-written");
  return written;
}

boost::system::result<void> StatsStore::emptyJournal() {
  if (auto opened = openJournal(); !opened) return opened.error();
  if (::ftruncate(journal_.get(), 0) != 0) return base::lastError();
  crashPoint("stats-journal-emptied");
  if (::fdatasync(journal_.get()) != 0) return base::lastError();
  journalSize_ = 0;
  cutTo_.reset();
  return {};
}

boost::system::result<void> StatsStore::writeOnce() {
  std::string taken;
  std::optional<std::size_t> closeAt;
  {
    std::lock_guard lock(mu_);
    taken.swap(staged_);
    closeAt.swap(closeAt_);
  }
  if (closeAt) {
    unwritten_.append(taken, 0, *closeAt);
    afterClose_.append(taken, *closeAt);
    summaryOwed_ = true;
  } else if (summaryOwed_) {
    afterClose_ += taken;
  } else {
    unwritten_ += taken;
  }
  if (unwritten_.size() > kMostUnwritten) {
    // The disk has refused the lines for long: the oldest go (they are counted, not kept).
    const std::size_t cut = unwritten_.find('\n', unwritten_.size() - kMostUnwritten);
    unwritten_.erase(0, cut == std::string::npos ? unwritten_.size() : cut + 1);
  }
  if (auto r = appendJournal(unwritten_); !r) return r.error();
  unwritten_.clear();
  if (summaryOwed_) {
    crashPoint("stats-before-summary");
    if (auto r = writeSummary(); !r) return r.error();
    if (auto r = emptyJournal(); !r) return r.error();
    summaryOwed_ = false;
    unwritten_.swap(afterClose_);
    if (auto r = appendJournal(unwritten_); !r) return r.error();
    unwritten_.clear();
  }
  return {};
}

boost::system::result<void> StatsStore::flush() {
  std::lock_guard write(writeMu_);
  return writeOnce();
}

void StatsStore::writerLoop() {
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, kWriteEvery, [this] { return stopping_; });
      stopping = stopping_;
    }
    stats_.tick(std::time(nullptr));
    std::lock_guard write(writeMu_);
    auto written = writeOnce();
    if (!written && !failing_) {
      base::logf("\u26A0\uFE0F  Statistics not saved to {}: {}; retrying every second", journalPath_.string(),
                   written.error().message());
    } else if (written && failing_) {
      base::logf("\u2705 Statistics saved to {} again", journalPath_.string());
    }
    failing_ = !written;
    if (stopping) return;
  }
}

}  // namespace orvane::stats
