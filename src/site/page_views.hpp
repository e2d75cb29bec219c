// The page-view log: every view in ./data/pageviews.toon, written by one writer thread so that no
// request ever waits for the file. The file is the log: memory holds only the views not yet written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"
#include "base/unique_fd.hpp"
#include "storage/append_file.hpp"
#include "toon/document.hpp"
#include "views/view_observer.hpp"

namespace orvane::site {

// A path or user agent with each control character that the document writer refuses
// (toon::isRefusedControl) written as a percent escape ("%07"), so that a view holding one can still
// be written.
[[nodiscard]] std::string writableText(std::string_view text);

// The writer thread writes the file whenever views were added since its last write; views added
// while it writes go into the next write. A write adds the new rows to the file where it lies: it
// appends them at the old end and writes the header again with the new count, so a view costs the
// disk its own row and a few pages, whatever the length of the log; an intent record beside the file
// makes that safe to cut short at any moment (see storage/append_file.hpp and the comment at the top of
// storage/append_file.hpp). Only when the count gains a digit (9 to 10, 99,999 to 100,000), or the file is
// not in the writer's form, is the file built anew beside the old one and renamed over it. Only the
// views not yet written are in memory. A write begins a second after the previous one began, or
// four times the processor time that one took when that is longer (flush() cuts the wait short),
// and the writer runs at a lower priority than the request threads. A view waits at most that
// second plus one write before it is in the file. The file's text is always exactly what views::encodeDocument gives for
// the whole log with the length marker; a file read at start in another form (another delimiter,
// CR LF, other quoting) is rewritten in that form by the first write, row by row. A failed write is
// logged when the failures begin and again when a write succeeds, not at every attempt.
// While the file cannot be written (a full disk), the views wait in memory, up to backlogLimit bytes
// of rows (kBacklogBytes, 64 MiB, some 450,000 views) besides those of the write in progress; past it the oldest waiting views are dropped
// and counted, and the line that says writes succeed again says how many. Once the disk has room
// again, each write puts in the file as many of the waiting views as the room takes, oldest first,
// so the views flow again at once, in order, whatever the length of the backlog.
inline constexpr std::size_t kBacklogBytes = std::size_t{64} << 20;

// The address of remoteAddr ("IP:port", "[IPv6]:port" or a bare address) without its port and with
// its host part zeroed: an IPv4 address to its /24 ("203.0.113.0"), an IPv6 one to its /48
// ("2001:db8:1::"), an IPv4-mapped one as the IPv4 address. A text that is no address gives "".
[[nodiscard]] std::string maskedAddress(std::string_view remoteAddr);

// With a retention (setKeepDays), the writer removes the rows older than that many days at start (once
// load() ended) and then once a day: it reads the file's rows, builds a new file of the header with the
// kept count and the kept rows' bytes, flushes it, removes the intent record (it describes the old
// file), renames the new file over the old one and flushes the directory. A stop at any step leaves
// the old file whole (and a temporary one that the next start removes) or the new one whole. Views
// recorded meanwhile wait with the others and go into the next write, at once after the removal.

class PageViewLog {
 public:
  // Keeps the path; starts the writer thread, which writes nothing until a view is added.
  explicit PageViewLog(std::filesystem::path filePath, std::size_t backlogLimit = kBacklogBytes);
  // Stops the writer thread; views not yet written are not written (call flush() first).
  ~PageViewLog();
  PageViewLog(const PageViewLog&) = delete;
  PageViewLog& operator=(const PageViewLog&) = delete;

  // Gives every view to observer from now on (not owned; it must outlive the log). Call it before
  // load() and before the first view; without one, recording a view costs nothing extra.
  void setObserver(views::ViewObserver* observer) { observer_ = observer; }
  [[nodiscard]] views::ViewObserver* observer() const { return observer_; }

  // Call before load(). mask: the "ip" column holds maskedAddress(remoteAddr); the observer is still
  // given the full address.
  void setAddressMask(bool mask) { maskAddresses_ = mask; }
  // Call before load(). Rows whose time stamp is more than days days old leave the file at start and
  // once a day; nothing: every row is kept.
  void setKeepDays(std::optional<int> days) { keepDays_ = days; }
  // Removes the rows older than the kept days now, on the writer thread, and waits for it; gives the
  // rows removed (0 without a retention). For tests and benchmarks.
  [[nodiscard]] boost::system::result<std::uint64_t> removeOldViews();

  // Finishes or undoes a write that a crash cut short (logging a line when it changed the file),
  // then reads the file in one pass (blocking), keeping its count and an open descriptor to it, not its
  // rows. A missing file or one of white space only leaves the log empty, silently. A file that
  // cannot be read or decoded, or is not a regular file, is renamed aside with a warning line naming
  // both paths, and the log starts empty; if it cannot be renamed, it is never written over (the
  // log then stays in memory only). Call it once, before the first view.
  void load();

  // Records one view stamped with the current local time. Takes the log's mutex only to append
  // the encoded row; never touches the disk and never fails. visitor (Request::visitor()) goes to
  // the observer alone; empty: the address of remoteAddr.
  void trackView(std::string_view path, std::string_view remoteAddr, std::string_view userAgent,
                 std::string_view visitor = {});

  // Blocks until every view added before the call is in the file, or until a write that should
  // have put it there failed; gives that failure.
  [[nodiscard]] boost::system::result<void> flush();

  // The number of views in the log, written or not (the dropped ones not counted).
  [[nodiscard]] std::size_t size() const;

  // For the metrics: the views recorded since the last write that succeeded (dropped ones included), when the last write succeeded
  // (none yet in this run) and how many writes failed.
  struct WriterState {
    std::size_t pendingRows = 0;
    std::optional<std::chrono::steady_clock::time_point> lastWrite;
    std::uint64_t failedWrites = 0;
  };
  [[nodiscard]] WriterState writerState() const;

 private:
  // What the next write takes the views already in the file from; only the writer thread (and
  // load(), before any view) touches it.
  struct Written {
    enum class Source {
      Nothing,      // no view yet
      OwnFile,      // a file in the writer's form, kept by own_
      ForeignFile,  // the file read at start, in another form: its rows are written again one by one
      Memory,       // rows kept as text: a file whose shape only the whole-document reader takes
    };
    Source source = Source::Nothing;
    base::UniqueFd fd;  // ForeignFile
    std::uint64_t rows = 0;
    std::string rowsText;  // Memory: each row after rowPrefix_
  };

  // Reads the open file into the log; gives the reason when it cannot be used.
  [[nodiscard]] base::Outcome<void> loadFrom(base::UniqueFd& fd);
  // A file that began as a page-view document but whose end does not read (reason): keeps the
  // first kept rows (up to byte keptEnd), writes the rest aside and builds the file anew in the
  // writer's form, then takes it as the log; gives the reason when that cannot be done.
  [[nodiscard]] base::Outcome<void> keepWholeRows(base::UniqueFd& fd, std::uint64_t kept,
                                                                        std::uint64_t keptEnd, const std::string& reason);
  // The same for a file that only the whole-document reader takes: its rows are kept in memory.
  [[nodiscard]] base::Outcome<void> loadWhole(int fd);
  void writerLoop();
  // Writes the file with every written view and pending_ (count views in all); on success the
  // file becomes written_. Runs on the writer thread without the lock.
  [[nodiscard]] boost::system::result<void> writeFile(std::size_t count);
  // How many bytes of rows the file's disk takes now, or nothing when it cannot tell.
  [[nodiscard]] std::optional<std::uint64_t> roomOnDisk() const;
  // Drops the oldest waiting views until staged_ fits in the backlog's bound. Under the lock.
  void dropOldest();
  // Writes the file anew without the rows stamped before cutoff; gives how many left. Writer thread.
  [[nodiscard]] boost::system::result<std::uint64_t> removeRowsBefore(std::time_t cutoff);
  // Runs the removal due now (or asked for) and records its outcome. Writer thread, lock held.
  void runRemoval(std::unique_lock<std::mutex>& lock);
  void loadFile();
  // Writes the rows of a foreign-form file again, in the writer's form, from offset on.
  [[nodiscard]] boost::system::result<std::uint64_t> rewriteRows(int to, std::uint64_t offset);

  const std::filesystem::path filePath_;
  const toon::EncodeOptions options_;
  const std::string rowPrefix_;  // line feed and indentation in front of every row
  views::ViewObserver* observer_ = nullptr;
  bool maskAddresses_ = false;
  std::optional<int> keepDays_;

  mutable std::mutex pageViewsMu_;     // guards every member below up to written_
  std::condition_variable wake_;       // for the writer: views to write, a flush, or the stop
  std::condition_variable attemptEnded_;
  // The views waiting for the file, oldest first, each after rowPrefix_: those added since the
  // writer last took them, behind those of a write that failed.
  std::string staged_;
  const std::size_t backlogLimit_;
  std::size_t dropped_ = 0;            // views dropped for the bound since the start
  std::size_t droppedUnsaid_ = 0;      // ... and not yet named by a log line
  std::size_t count_ = 0;              // views in the log
  std::size_t attempted_ = 0;          // views covered by the last write attempt
  std::size_t writtenCount_ = 0;       // views known to be in the file
  std::size_t attempts_ = 0;           // write attempts ended so far
  bool forceWrite_ = false;            // flush() asks for a write even if the last one failed
  bool stopping_ = false;
  bool writerIdle_ = false;            // the writer waits for views (not resting, not writing)
  std::optional<boost::system::error_code> lastFailure_;
  std::optional<std::chrono::steady_clock::time_point> lastWritten_;  // the last write that succeeded
  std::uint64_t failedWrites_ = 0;
  std::optional<boost::system::error_code> notWritable_;  // why the file must not be written over
  bool loaded_ = false;                // load() ended: the writer may remove old rows
  std::chrono::steady_clock::time_point nextRemoval_{};
  std::size_t removalsAsked_ = 0;      // removeOldViews() calls ...
  std::size_t removalsDone_ = 0;       // ... and removals run since the start
  std::size_t removed_ = 0;            // views removed for their age since the start
  std::optional<boost::system::error_code> removalFailure_;  // of the last removal
  std::uint64_t lastRemoved_ = 0;
  std::time_t stampSecond_ = -1;       // the second that stampText_ shows
  std::string stampText_;

  Written written_;
  storage::AppendFile own_;  // the file when it is in the writer's form; writer only (and load())
  std::string pending_;  // rows the writer took but has not yet written (a write failed); writer only
  bool failing_ = false;  // the last write failed (and that was logged); writer only

  std::thread writer_;
};

}  // namespace orvane::site
