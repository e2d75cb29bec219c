// The page-view log: every view kept in memory and in ./data/pageviews.toon, written by one writer
// thread so that no request ever waits for the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/system/result.hpp>

#include "toon/document.hpp"

namespace orvane::site {

// A path or user agent with each control character that the document writer refuses (U+0000 to
// U+0008, U+000B, U+000C, U+000E to U+001F) written as a percent escape ("%07"), so that a view
// holding one can still be written.
[[nodiscard]] std::string writableText(std::string_view text);

// The log keeps each view as its encoded table row, made once when the view is added, so adding a
// view costs the same however long the log is. The writer thread rewrites the file whenever views
// were added since its last write; views added while it writes go into the next write. After each
// write it rests for a second or four times the write's duration, whichever is longer (flush() cuts
// the rest short), and it runs at a lower priority than the request threads, so rewriting a long
// log under a flood of views takes a bounded share of the cores and of the disk. A view waits at
// most that rest plus one write before it is in the file: about a second on a quiet machine, longer
// while the request threads keep every core busy. The file's text is always exactly what
// toon::encodeDocument gives for the whole log with the length marker.
class PageViewLog {
 public:
  // Keeps the path; starts the writer thread, which writes nothing until a view is added.
  explicit PageViewLog(std::filesystem::path filePath);
  // Stops the writer thread; views not yet written are not written (call flush() first).
  ~PageViewLog();
  PageViewLog(const PageViewLog&) = delete;
  PageViewLog& operator=(const PageViewLog&) = delete;

  // Reads the file into the log (blocking). A missing file or one of white space only leaves the
  // log empty, silently. A file that cannot be read or decoded is renamed aside with a warning line
  // naming both paths, and the log starts empty; if it cannot be renamed, it is never written over
  // (the log then stays in memory only). Call it once, before the first view.
  void load();

  // Records one view stamped with the current local time. Takes the log's mutex only to append
  // the encoded row; never touches the disk and never fails.
  void trackView(std::string_view path, std::string_view remoteAddr, std::string_view userAgent);

  // Blocks until every view added before the call is in the file, or until a write that should
  // have put it there failed; gives that failure.
  [[nodiscard]] boost::system::result<void> flush();

  // The number of views in the log, written or not.
  [[nodiscard]] std::size_t size() const;

 private:
  void writerLoop();
  // Writes the whole log (document_ plus the staged rows); runs on the writer thread without the lock.
  [[nodiscard]] boost::system::result<void> writeFile(std::size_t count);
  // Appends one encoded row to the staged text; the caller holds the mutex.
  void appendRow(std::string_view row);

  const std::filesystem::path filePath_;
  const toon::EncodeOptions options_;
  const std::string rowPrefix_;  // line feed and indentation in front of every row

  mutable std::mutex pageViewsMu_;     // guards every member below up to document_
  std::condition_variable wake_;       // for the writer: views to write, a flush, or the stop
  std::condition_variable attemptEnded_;
  std::string staged_;                 // rows added since the writer last took them, each after rowPrefix_
  std::size_t count_ = 0;              // views in the log
  std::size_t attempted_ = 0;          // views covered by the last write attempt
  std::size_t writtenCount_ = 0;       // views known to be in the file
  std::size_t attempts_ = 0;           // write attempts ended so far
  bool forceWrite_ = false;            // flush() asks for a write even if the last one failed
  bool stopping_ = false;
  bool writerIdle_ = false;            // the writer waits for views (not resting, not writing)
  std::optional<boost::system::error_code> lastFailure_;
  std::optional<boost::system::error_code> notWritable_;  // why the file must not be written over
  std::time_t stampSecond_ = -1;       // the second that stampText_ shows
  std::string stampText_;

  // The rows the writer has taken, after room for the table header; only the writer thread (and
  // load(), before any view) touches it.
  std::string document_;

  std::thread writer_;
};

}  // namespace orvane::site
