// What the statistics keep on disk: the closed days' summaries in ./data/stats.toon, and today's hits
// in a journal beside it, ./data/stats-today.txt, so that a restart (clean or not) changes no figure
// of a closed day and at most the last second of today's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"
#include "base/unique_fd.hpp"
#include "toon/document.hpp"
#include "toon/records.hpp"
#include "stats/visitor_stats.hpp"

namespace orvane::stats {

// The summary file's rows: one table of (date, kind, key, detail, count, visitors).
struct SummaryRow {
  std::string date;
  std::string kind;
  std::string key;
  std::string detail;
  std::int64_t count = 0;
  std::int64_t visitors = 0;

  static constexpr auto fields = std::tuple{
      toon::field("date", &SummaryRow::date),   toon::field("kind", &SummaryRow::kind),
      toon::field("key", &SummaryRow::key),     toon::field("detail", &SummaryRow::detail),
      toon::field("count", &SummaryRow::count), toon::field("visitors", &SummaryRow::visitors),
  };
  friend bool operator==(const SummaryRow&, const SummaryRow&) = default;
};

struct SummaryDocument {
  std::vector<SummaryRow> rows;
  static constexpr auto fields = std::tuple{toon::field("stats", &SummaryDocument::rows)};
};

// The summary document of closed days, remembered visitors and the earliest view.
[[nodiscard]] toon::Result<std::string> encodeSummary(const std::vector<DaySummary>& days,
                                                      const std::vector<std::pair<std::uint64_t, std::int64_t>>& remembered,
                                                      std::optional<std::time_t> since);
struct DecodedSummary {
  std::vector<DaySummary> days;
  std::vector<std::pair<std::uint64_t, std::int64_t>> remembered;
  std::optional<std::time_t> since;
};
// The reason when the text is not a summary document (the reader's message, or which row is wrong).
[[nodiscard]] base::Outcome<DecodedSummary> decodeSummary(std::string_view text);

// A hit as one journal line (with its line feed), and back. The line ends with a CRC of the rest, so
// that a torn or altered line is told from a whole one.
[[nodiscard]] std::string journalLine(const Hit& hit, std::int64_t day);
struct JournalHit {
  Hit base;  // its texts empty: see hit()
  std::string path, site, fromPage, source, medium, campaign;
  // The hit, its texts viewing this record's (valid while it lives, unmoved).
  [[nodiscard]] Hit hit() const {
    Hit h = base;
    h.path = path;
    h.site = site;
    h.fromPage = fromPage;
    h.source = source;
    h.medium = medium;
    h.campaign = campaign;
    return h;
  }
};
[[nodiscard]] std::optional<JournalHit> parseJournalLine(std::string_view line);

// The statistics' files and their writer thread. Start-up: load(), then the page-view log's load
// with the feed (RebuildFromLog for each of its views), then logLoaded(). From then on record()
// counts each hit and stages its journal line; the writer thread appends the staged lines once a
// second, and when a day closes writes the summary file anew and empties the journal.
class StatsStore {
 public:
  StatsStore(VisitorStats& stats, std::filesystem::path dataDirectory);
  // Writes what is staged, then stops the writer.
  ~StatsStore();
  StatsStore(const StatsStore&) = delete;
  StatsStore& operator=(const StatsStore&) = delete;

  // Reads the summary file into the statistics and looks the journal over, setting aside (with a
  // warning line) a file that cannot be read. Blocking; once, at start.
  void load(std::time_t now);
  // Whether the start needs the page-view log's views at all: not when both files were read.
  [[nodiscard]] bool wantsLogViews() const { return !(summaryUsable_ && journalPresent_); }
  // A view of the page-view log, counted when the store's files do not hold its day.
  void rebuildFromLog(const Hit& hit);
  // The log's views given so far are not the log's after all.
  void forgetLogViews();
  // Ends the start: replays the journal, closes a day that ended while the server was down, writes
  // what the start changed, and starts the writer thread.
  void logLoaded();

  // Counts one hit and stages its journal line. Never blocks on the disk.
  void record(const Hit& hit);

  // Writes every staged line (and a pending summary) now; the first failure, if any.
  [[nodiscard]] boost::system::result<void> flush();

  [[nodiscard]] const std::filesystem::path& summaryPath() const { return summaryPath_; }
  [[nodiscard]] const std::filesystem::path& journalPath() const { return journalPath_; }

 private:
  void writerLoop();
  // Writes staged text and closes; called on the writer thread (or Flush) with writeMu_ held.
  [[nodiscard]] boost::system::result<void> writeOnce();
  [[nodiscard]] boost::system::result<void> appendJournal(std::string_view text);
  [[nodiscard]] boost::system::result<void> writeSummary();
  [[nodiscard]] boost::system::result<void> emptyJournal();
  [[nodiscard]] boost::system::result<void> openJournal();
  [[nodiscard]] boost::system::result<void> cutTorn();

  VisitorStats& stats_;
  const std::filesystem::path summaryPath_;
  const std::filesystem::path journalPath_;

  // What load() found.
  bool summaryUsable_ = false;           // the summary file was read (or there was none and no journal)
  std::optional<std::int64_t> lastSummaryDay_;
  std::optional<std::int64_t> journalFirstDay_;  // the first journal day the summary does not hold
  std::uint64_t journalLength_ = 0;       // whole lines' bytes
  bool journalUsable_ = false;
  bool journalPresent_ = false;           // the journal was there and read
  bool journalStale_ = false;             // it holds lines of days the summary holds
  bool changedAtStart_ = false;           // the start must write the summary file
  std::int64_t today_ = 0;
  std::string rebuiltToday_;              // journal lines of today's views rebuilt from the log
  bool forgetting_ = false;

  std::mutex mu_;  // guards the members below up to stopping_
  std::condition_variable wake_;
  std::string staged_;
  std::optional<std::size_t> closeAt_;  // a day closed when staged_ was this long
  bool stopping_ = false;

  std::mutex writeMu_;  // one writer at a time (the thread, Flush)
  base::UniqueFd journal_;
  std::uint64_t journalSize_ = 0;
  // The journal's whole lines end here and whatever follows must go before the next append: a torn
  // line the start found, or the part of an append that failed.
  std::optional<std::uint64_t> cutTo_;
  std::string unwritten_;         // lines taken but not yet written (a write failed)
  bool summaryOwed_ = false;      // a day closed and the summary file does not hold it yet
  std::string afterClose_;        // lines staged after that close, written once the summary is
  bool failing_ = false;
  std::thread writer_;
};

}  // namespace orvane::stats
