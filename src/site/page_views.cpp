// The page-view log and its writer thread.
//
// How a write survives a crash: the file is a storage::AppendFile, whose comment gives the order of
// a write in place and what a start finds after a stop at each step. When the count gains a digit,
// or the file is not in the writer's form, the whole file is built beside the old one, flushed and
// renamed over it (the intent is removed first: it describes the old file).
#include "site/page_views.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/outcome.hpp"
#include "base/system_error.hpp"
#include "server/client_address.hpp"
#include "base/log.hpp"
#include "base/test_hooks.hpp"
#include "storage/append_intent.hpp"
#include "storage/file_io.hpp"
#include "storage/time_text.hpp"
#include "text/white_space.hpp"
#include "views/view_reader.hpp"
#include "views/view_record.hpp"

namespace orvane::site {

namespace {

// A write begins at least this long after the previous one began, or kRestFactor times the
// processor time the previous one took when that is longer, unless flush() asks for a write. A
// write in place costs a few pages and two flushes whatever the length of the log; the rare rebuild
// copies the whole file, which without shared extents costs processor time in proportion to the log
// (some 40 ms for 130 MB): the factor bounds that share under a flood of views, and the views of the
// meantime go into the next write. The time spent waiting for the disk (the flushes) counts towards
// the rest rather than adding to it, so a slow disk does not stretch the time a view takes to reach
// the file.
constexpr std::chrono::milliseconds kMinRest{1000};
constexpr int kRestFactor = 4;
constexpr int kWriterNice = 10;

// Reads and rewrites of the file go through buffers of this size.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;

bool hasRefusedControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return toon::isRefusedControl(static_cast<unsigned char>(c)); });
}

// The text as the log stores it: itself, or its escaped copy in room when it holds a refused control.
std::string_view storable(std::string_view text, std::string& room) {
  if (!hasRefusedControl(text)) return text;
  room = writableText(text);
  return room;
}

std::chrono::nanoseconds threadCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

using base::crashPoint;
using base::systemError;

// The page-view file's intent records and header, for the in-place writes and the repair at start.
storage::AppendFormat viewsFormat() {
  return {"orvane page-view append 1",
          [](std::uint64_t count) { return views::viewsHeader(static_cast<std::size_t>(count), toon::kDataFileOptions); }};
}

// Reads fd from its start in blocks and feeds reader until it has seen enough; gives the bytes read.
boost::system::result<std::uint64_t> readThrough(int fd, views::ViewDocumentReader& reader) {
  const auto block = std::make_unique<char[]>(kBlockSize);
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, block.get(), kBlockSize, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(errno);
    }
    if (n == 0) return offset;
    offset += static_cast<std::uint64_t>(n);
    if (!reader.feed(std::string_view(block.get(), static_cast<std::size_t>(n)))) return offset;
  }
}

}  // namespace

std::string maskedAddress(std::string_view remoteAddr) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(std::string(server::addressWithoutPort(remoteAddr)), ec);
  if (ec) return {};
  const boost::asio::ip::address address = server::unmapIPv4(parsed);
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    bytes[3] = 0;
    return boost::asio::ip::address_v4(bytes).to_string();
  }
  auto bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 6, bytes.end(), static_cast<unsigned char>(0));
  return boost::asio::ip::address_v6(bytes).to_string();
}

std::string writableText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!hasRefusedControl(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!toon::isRefusedControl(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

PageViewLog::PageViewLog(std::filesystem::path filePath, std::size_t backlogLimit)
    : filePath_(std::move(filePath)),
      options_(toon::kDataFileOptions),
      rowPrefix_("\n" + std::string(static_cast<std::size_t>(options_.indent), ' ')),
      backlogLimit_(backlogLimit),
      own_(filePath_, viewsFormat(), ""),
      writer_([this] { writerLoop(); }) {}

PageViewLog::~PageViewLog() {
  {
    std::lock_guard lock(pageViewsMu_);
    stopping_ = true;
  }
  wake_.notify_all();
  attemptEnded_.notify_all();
  writer_.join();
}

void PageViewLog::load() {
  loadFile();
  {
    std::lock_guard lock(pageViewsMu_);
    loaded_ = true;
    nextRemoval_ = std::chrono::steady_clock::now();
  }
  wake_.notify_one();
}

void PageViewLog::loadFile() {
  using storage::AppendRepair;
  auto repair = storage::repairInterruptedAppend(filePath_, viewsFormat());
  if (!repair) {
    base::logf("\u26A0\uFE0F  Page views: could not check {} for a write cut short: {}", filePath_.string(),
                 repair.error().message());
  } else if (repair->outcome == AppendRepair::Outcome::RolledBack) {
    base::logf("\u26A0\uFE0F  Page views: undid a write cut short by a stop; {} holds {} views again",
                 filePath_.string(), repair->rows);
  } else if (repair->outcome == AppendRepair::Outcome::RolledForward) {
    base::logf("\u26A0\uFE0F  Page views: finished a write cut short by a stop; {} holds {} views",
                 filePath_.string(), repair->rows);
  }
  const storage::DataFileReport report = storage::loadOrSetAside(
      filePath_, [](const boost::system::error_code& ec) { return ec.message(); },
      [this](base::UniqueFd& fd) { return loadFrom(fd); });
  using Outcome = storage::DataFileReport::Outcome;
  switch (report.outcome) {
    case Outcome::Loaded:
    case Outcome::Missing:
      return;
    case Outcome::SetAside:
      if (observer_) observer_->onLoadDiscarded();
      base::logf("\u26A0\uFE0F  Page views not loaded: {}; moved {} to {}", report.reason, filePath_.string(),
                   report.asideAt.string());
      return;
    case Outcome::LeftInPlace: {
      if (observer_) observer_->onLoadDiscarded();
      base::logf("\u26A0\uFE0F  Page views not loaded: {}; could not move {} aside ({}), so it will not be written",
                   report.reason, filePath_.string(), report.asideError.message());
      std::lock_guard lock(pageViewsMu_);
      notWritable_ = report.asideError;
      return;
    }
  }
}

base::Outcome<void> PageViewLog::loadFrom(base::UniqueFd& fd) {
  views::ViewDocumentReader reader([this](const views::ViewFields& view) {
    if (observer_) observer_->onView(view.Path, view.IP, view.UserAgent, view.Timestamp, server::addressWithoutPort(view.IP));
  });
  auto bytes = readThrough(fd.get(), reader);
  if (!bytes) return bytes.error().message();
  auto scan = reader.finish();
  // A file of white space only is an empty log, even one the reader would refuse for a TAB.
  if (reader.onlyWhiteSpace()) scan = views::ViewScan{};
  if (!scan) {
    // A log whose end does not read (a torn last row, a copy cut short) keeps the rows before the
    // first bad one; the observer has seen exactly those.
    if (reader.tableBegun() && reader.delivered() > 0) {
      return keepWholeRows(fd, reader.delivered(), reader.deliveredEnd(), scan.error().message());
    }
    return scan.error().message();
  }
  if (scan->shape == views::ViewScan::Shape::Other) {
    if (observer_) observer_->onLoadDiscarded();
    return loadWhole(fd.get());
  }
  Written loaded;
  loaded.rows = scan->rows;
  own_.release();
  if (scan->rows > 0 && scan->writerForm) {
    loaded.source = Written::Source::OwnFile;
    own_.adopt(std::move(fd), false, *bytes, scan->headerBytes, scan->rows);
  } else if (scan->rows > 0) {
    loaded.source = Written::Source::ForeignFile;
    loaded.fd = std::move(fd);
  }
  written_ = std::move(loaded);
  std::lock_guard lock(pageViewsMu_);
  count_ = attempted_ = writtenCount_ = scan->rows;
  return {};
}

base::Outcome<void> PageViewLog::keepWholeRows(base::UniqueFd& fd, std::uint64_t kept,
                                                                     std::uint64_t keptEnd, const std::string& reason) {
  const auto refused = [&](std::string_view step, const boost::system::error_code& ec) {
    return fmt::format("{}; its first {} views could not be kept ({}: {})", reason, kept, step, ec.message());
  };
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return refused("stat", systemError(errno));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (keptEnd > size) return refused("size", systemError(EIO));
  // 1. The part that does not read, aside and flushed before the file is replaced: a stop after
  //    this step finds the file as it was, and the next start does the same again.
  std::string tail(static_cast<std::size_t>(size - keptEnd), '\0');
  for (std::size_t got = 0; got < tail.size();) {
    const ssize_t n = ::pread(fd.get(), tail.data() + got, tail.size() - got, static_cast<off_t>(keptEnd + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return refused("read", systemError(n < 0 ? errno : EIO));
    got += static_cast<std::size_t>(n);
  }
  // Rows that all read under a header that names another count are no torn end: such a file is set
  // aside whole, as any other that does not read.
  if (text::isBlank(tail)) return reason;
  auto aside = storage::writeAsideCopy(filePath_, tail);
  if (!aside) return refused("write aside", aside.error());
  tail = std::string();
  crashPoint("torn-tail-aside");
  // 2. The rows kept, in the writer's form, in a new file renamed over the old one.
  auto replacement = storage::FileReplacement::begin(filePath_);
  if (!replacement) return refused("rebuild", replacement.error());
  const std::string header = views::viewsHeader(static_cast<std::size_t>(kept), options_);
  const int to = replacement->fd();
  std::uint64_t offset = header.size();
  std::uint64_t rows = 0;
  std::string out;
  boost::system::result<void> written;
  std::string room[4];
  views::ViewDocumentReader again([&](const views::ViewFields& view) {
    if (!written || rows == kept) return;
    const views::ViewFields fields{storable(view.Path, room[0]), storable(view.IP, room[1]),
                                   storable(view.UserAgent, room[2]), storable(view.Timestamp, room[3])};
    out.append(rowPrefix_);
    if (!views::appendViewRow(out, fields, options_)) {
      written = systemError(EILSEQ);
      return;
    }
    ++rows;
    if (out.size() >= kBlockSize) {
      written = storage::writeAt(to, out, offset);
      offset += out.size();
      out.clear();
    }
  });
  const auto block = std::make_unique<char[]>(kBlockSize);
  for (std::uint64_t at = 0; at < keptEnd && written;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, keptEnd - at));
    const ssize_t n = ::pread(fd.get(), block.get(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return refused("read", systemError(n < 0 ? errno : EIO));
    again.feed(std::string_view(block.get(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  (void)again.finish();  // the header still names the old count: only the rows matter here
  if (written && rows != kept) written = systemError(EIO);
  if (written) written = storage::writeAt(to, header, 0);
  if (written) written = storage::writeAt(to, out, offset);
  if (!written) return refused("rebuild", written.error());
  offset += out.size();
  auto committed = replacement->commit();
  if (!committed) return refused("rebuild", committed.error());
  crashPoint("torn-tail-rebuilt");
  base::logf("\u26A0\uFE0F  Page views: the end of {} does not read ({}); kept its first {} views and set {} bytes "
             "aside in {}",
             filePath_.string(), reason, kept, size - keptEnd, aside->string());

  Written loaded;
  loaded.source = Written::Source::OwnFile;
  loaded.rows = kept;
  written_ = std::move(loaded);
  own_.adopt(std::move(*committed), true, offset, header.size(), kept);
  fd = base::UniqueFd();
  std::lock_guard lock(pageViewsMu_);
  count_ = attempted_ = writtenCount_ = static_cast<std::size_t>(kept);
  return {};
}

base::Outcome<void> PageViewLog::loadWhole(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return systemError(errno).message();
  Written loaded;
  {
    auto text = storage::readLines(fd, toon::kMaxLineBytes);
    if (!text) return std::move(text.error());
    views::ViewsPayload payload;
    auto decoded = views::decodeListDocument(*text, payload);
    if (!decoded) return decoded.error().message();
    if (!*decoded) return std::string("no \"views\" list in the document");
    *text = std::string();
    std::string room[4];
    for (const views::ViewEntry& view : payload.Views) {
      const views::ViewFields fields{storable(view.Path, room[0]), storable(view.IP, room[1]),
                                     storable(view.UserAgent, room[2]), storable(view.Timestamp, room[3])};
      loaded.rowsText.append(rowPrefix_);
      if (auto row = views::appendViewRow(loaded.rowsText, fields, options_); !row) return row.error().message();
      if (observer_) {
        observer_->onView(view.Path, view.IP, view.UserAgent, view.Timestamp, server::addressWithoutPort(view.IP));
      }
    }
    loaded.rows = payload.Views.size();
    loaded.source = loaded.rows > 0 ? Written::Source::Memory : Written::Source::Nothing;
  }
  // The text, the tree and the records are gone; give their pages back instead of keeping them as
  // free heap for the rest of the run.
  ::malloc_trim(0);
  const std::size_t count = loaded.rows;
  written_ = std::move(loaded);
  std::lock_guard lock(pageViewsMu_);
  count_ = attempted_ = writtenCount_ = count;
  return {};
}

void PageViewLog::trackView(std::string_view path, std::string_view remoteAddr, std::string_view userAgent,
                            std::string_view visitor) {
  std::string room[3];
  std::string masked;
  if (maskAddresses_) masked = maskedAddress(remoteAddr);
  views::ViewFields view{storable(path, room[0]), storable(maskAddresses_ ? std::string_view(masked) : remoteAddr, room[1]),
                         storable(userAgent, room[2]), {}};
  std::array<char, 64> stamp{};  // the time stamp for the observer, which is called after the lock
  bool wake = false;
  {
    std::lock_guard lock(pageViewsMu_);
    // The time is taken under the lock, so time stamps never decrease along the log.
    const std::time_t now = std::time(nullptr);
    if (now != stampSecond_) {
      stampText_ = storage::rfc3339(now);
      stampSecond_ = now;
    }
    view.Timestamp = stampText_;
    const std::size_t before = staged_.size();
    staged_.append(rowPrefix_);
    if (auto row = views::appendViewRow(staged_, view, options_); !row) {
      // Unreachable while storable() escapes every refused character; a row that cannot be written
      // must not block the log's other views.
      staged_.resize(before);
      base::logf("\u26A0\uFE0F  Page view of {} not recorded: {}", view.Path, row.error().message());
      return;
    }
    ++count_;
    if (staged_.size() > backlogLimit_) dropOldest();
    // Only a writer idle for want of views needs waking; one resting or writing sees the view when
    // it next looks, and waking it for every view would cost a context switch per request.
    wake = std::exchange(writerIdle_, false);
    if (observer_) view.Timestamp = std::string_view(stamp.data(), stampText_.copy(stamp.data(), stamp.size()));
  }
  if (wake) wake_.notify_one();
  if (observer_) {
    observer_->onView(view.Path, view.IP, view.UserAgent, view.Timestamp,
                      visitor.empty() ? server::addressWithoutPort(remoteAddr) : visitor);
  }
}

boost::system::result<void> PageViewLog::flush() {
  std::unique_lock lock(pageViewsMu_);
  const std::size_t target = count_;
  if (writtenCount_ >= target) return {};
  const std::size_t attemptsBefore = attempts_;
  forceWrite_ = true;
  wake_.notify_one();
  attemptEnded_.wait(lock, [&] {
    return writtenCount_ >= target || (attempts_ > attemptsBefore && attempted_ >= target) || stopping_;
  });
  if (writtenCount_ >= target) return {};
  if (lastFailure_) return *lastFailure_;
  return boost::system::error_code(boost::system::errc::operation_canceled, boost::system::generic_category());
}

std::size_t PageViewLog::size() const {
  std::lock_guard lock(pageViewsMu_);
  return count_ - dropped_ - removed_;
}

boost::system::result<std::uint64_t> PageViewLog::removeOldViews() {
  std::unique_lock lock(pageViewsMu_);
  if (!keepDays_) return 0;
  const std::size_t target = ++removalsAsked_;
  wake_.notify_one();
  attemptEnded_.wait(lock, [&] { return removalsDone_ >= target || stopping_; });
  if (removalsDone_ < target) {
    return boost::system::error_code(boost::system::errc::operation_canceled, boost::system::generic_category());
  }
  if (removalFailure_) return *removalFailure_;
  return lastRemoved_;
}

void PageViewLog::dropOldest() {
  // Down to seven eighths of the bound at once, so that a flood pays for the move of the rest
  // once per eighth of the bound rather than once per view.
  const std::size_t keep = backlogLimit_ / 8 * 7;
  if (staged_.size() <= keep) return;
  // Rows begin with their line feed: cut at the first row that starts within what is kept.
  std::size_t cut = staged_.find('\n', staged_.size() - keep);
  if (cut == std::string::npos) cut = staged_.size();
  const auto views = static_cast<std::size_t>(std::count(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(cut), '\n'));
  staged_.erase(0, cut);
  dropped_ += views;
  droppedUnsaid_ += views;
}

std::optional<std::uint64_t> PageViewLog::roomOnDisk() const {
  struct statvfs disk {};
  const std::filesystem::path dir = filePath_.has_parent_path() ? filePath_.parent_path() : std::filesystem::path(".");
  if (::statvfs(dir.c_str(), &disk) != 0) return std::nullopt;
  // The superuser may fill the blocks kept back for it, and the server often runs as one in tests.
  const std::uint64_t blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
  return static_cast<std::uint64_t>(blocks) * disk.f_frsize;
}

PageViewLog::WriterState PageViewLog::writerState() const {
  std::lock_guard lock(pageViewsMu_);
  return {count_ - writtenCount_, lastWritten_, failedWrites_};
}

void PageViewLog::writerLoop() {
  // Rewriting a long log is the least urgent work in the process: at a lower priority it yields the
  // cores to the request threads when they are busy and runs at full speed when they are not. The
  // rest after each write grows with the write's cost, so the share stays small under load.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice);
  std::unique_lock lock(pageViewsMu_);
  auto restUntil = std::chrono::steady_clock::now();
  // Views added since the last attempt, or a flush() waiting for views that are not yet written.
  // Views added since the last attempt, views that wait after a write that failed, or a flush()
  // waiting for views that are not yet written.
  const auto pending = [this] {
    return count_ != attempted_ || (failing_ && !staged_.empty()) || (forceWrite_ && writtenCount_ != count_);
  };
  const auto removalDue = [this] {
    return keepDays_ && loaded_ &&
           (removalsAsked_ > removalsDone_ || std::chrono::steady_clock::now() >= nextRemoval_);
  };
  for (;;) {
    writerIdle_ = true;
    while (!(stopping_ || pending() || removalDue())) {
      if (keepDays_ && loaded_) {
        wake_.wait_until(lock, nextRemoval_);
      } else {
        wake_.wait(lock);
      }
    }
    writerIdle_ = false;
    if (stopping_) return;
    if (removalDue()) {
      runRemoval(lock);
      continue;
    }
    wake_.wait_until(lock, restUntil, [&] { return stopping_ || forceWrite_; });
    if (stopping_) return;
    forceWrite_ = false;
    const std::size_t count = count_;
    pending_.swap(staged_);
    const auto refusal = notWritable_;
    lock.unlock();

    // While writes fail, each one takes no more of the waiting views than the disk has room for
    // (oldest first, whole rows): the rest wait for the next write, so that room for a few views
    // is used at once instead of waiting until the whole backlog fits.
    std::string rest;
    if (failing_ && !refusal) {
      if (const auto room = roomOnDisk()) {
        constexpr std::uint64_t kMargin = 64 * 1024;  // the header's and the intent's pages, a block begun
        const std::uint64_t fits = *room > kMargin ? *room - kMargin : 0;
        if (pending_.size() > fits) {
          std::size_t cut = pending_.rfind('\n', static_cast<std::size_t>(fits));
          if (cut == std::string::npos) cut = 0;
          rest.assign(pending_, cut);
          pending_.resize(cut);
        }
      }
    }
    const bool tookAll = rest.empty();
    const std::size_t rows = static_cast<std::size_t>(std::count(pending_.begin(), pending_.end(), '\n'));
    const auto began = std::chrono::steady_clock::now();
    const auto cpuBefore = threadCpuTime();
    boost::system::result<void> outcome = refusal           ? boost::system::result<void>(*refusal)
                                          : rows == 0       ? boost::system::result<void>(systemError(ENOSPC))
                                                            : writeFile(written_.rows + rows);
    const auto cpu = threadCpuTime() - cpuBefore;
    restUntil = began + std::max<std::chrono::steady_clock::duration>(
                    kMinRest, std::chrono::duration_cast<std::chrono::steady_clock::duration>(cpu * kRestFactor));

    lock.lock();
    // What was not written waits again, in front of the views added meanwhile.
    if (!outcome) {
      rest.insert(0, pending_);
    }
    pending_ = std::string();
    if (!rest.empty()) {
      rest.append(staged_);
      staged_.swap(rest);
      rest = std::string();
    }
    if (staged_.size() > backlogLimit_) dropOldest();
    const bool whole = outcome && tookAll;
    // One line when writes begin to fail and one when every waiting view is written again, not one
    // per attempt. A file that was refused at start was logged then.
    if (!outcome && !failing_ && !refusal) {
      base::logf("\u26A0\uFE0F  Page views not written to {}: {}; the views wait in memory for the next write",
                 filePath_.string(), outcome.error().message());
      failing_ = true;
    } else if (whole && failing_) {
      if (droppedUnsaid_ > 0) {
        base::logf("\u2705 Page views written to {} again: {} views; {} views were dropped, the oldest of those "
                   "that waited past {} bytes",
                   filePath_.string(), count_ - dropped_, droppedUnsaid_, backlogLimit_);
      } else {
        base::logf("\u2705 Page views written to {} again: {} views", filePath_.string(), count_ - dropped_);
      }
      droppedUnsaid_ = 0;
      failing_ = false;
    }
    attempted_ = count;
    ++attempts_;
    if (whole) {
      writtenCount_ = count;
      lastFailure_.reset();
      lastWritten_ = std::chrono::steady_clock::now();
    } else {
      lastFailure_ = outcome ? boost::system::error_code(systemError(ENOSPC)) : outcome.error();
      ++failedWrites_;
    }
    attemptEnded_.notify_all();
  }
}

void PageViewLog::runRemoval(std::unique_lock<std::mutex>& lock) {
  const bool refused = notWritable_.has_value() || failing_;
  const int days = *keepDays_;
  lock.unlock();
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  boost::system::result<std::uint64_t> outcome =
      refused ? boost::system::result<std::uint64_t>(systemError(EAGAIN)) : removeRowsBefore(cutoff);
  lock.lock();
  if (outcome && *outcome > 0) {
    removed_ += static_cast<std::size_t>(*outcome);
    base::logf("🗑️  Page views older than {} days removed from {}: {} views, {} kept", days,
               filePath_.string(), *outcome, written_.rows);
  } else if (!outcome && !refused) {
    base::logf("⚠️  Page views older than {} days not removed from {}: {}; tried again in an hour", days,
               filePath_.string(), outcome.error().message());
  }
  // Once a day; a removal that failed (or waited for writes that fail) is tried again in an hour.
  nextRemoval_ = std::chrono::steady_clock::now() +
                 base::testScaled(outcome ? std::chrono::milliseconds(std::chrono::hours(24))
                                          : std::chrono::milliseconds(std::chrono::hours(1)));
  removalFailure_ = outcome ? std::nullopt : std::optional<boost::system::error_code>(outcome.error());
  lastRemoved_ = outcome ? *outcome : 0;
  removalsDone_ = removalsAsked_;
  attemptEnded_.notify_all();
}

namespace {

// The time stamp of a row in the writer's form (its last field, quoted or not), or nothing.
std::optional<std::time_t> rowTime(std::string_view row) {
  if (row.empty()) return std::nullopt;
  std::string_view field;
  if (row.back() == '"') {
    const std::size_t open = row.size() >= 2 ? row.rfind('"', row.size() - 2) : std::string_view::npos;
    if (open == std::string_view::npos) return std::nullopt;
    field = row.substr(open + 1, row.size() - open - 2);
  } else {
    const std::size_t comma = row.rfind(',');
    field = comma == std::string_view::npos ? row : row.substr(comma + 1);
  }
  return storage::parseRfc3339(field);
}

}  // namespace

boost::system::result<std::uint64_t> PageViewLog::removeRowsBefore(std::time_t cutoff) {
  if (written_.source == Written::Source::Nothing) return 0;
  // A file in another form is first written in the writer's, whose rows can be told apart by their
  // bytes alone.
  if (written_.source != Written::Source::OwnFile || !own_.holdsFile()) {
    if (auto w = writeFile(written_.rows); !w) return w.error();
  }
  // The bytes of the kept rows, each with its line feed, as runs of rows that follow each other: one
  // run when the time stamps only grow, as the writer writes them.
  const int from = own_.fd();
  const std::uint64_t size = own_.size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // [begin, end)
  std::uint64_t kept = 0;
  std::uint64_t removed = 0;
  const auto take = [&](std::uint64_t begin, std::uint64_t end, std::string_view row) {
    const auto when = rowTime(row);
    if (when && *when < cutoff) {
      ++removed;
      return;
    }
    ++kept;
    if (!runs.empty() && runs.back().second == begin) {
      runs.back().second = end;
    } else {
      runs.emplace_back(begin, end);
    }
  };
  {
    const auto block = std::make_unique<char[]>(kBlockSize);
    std::string carry;             // the row begun in an earlier block
    std::uint64_t rowBegin = own_.headerBytes();  // where the row being read begins (at its line feed)
    for (std::uint64_t at = own_.headerBytes(); at < size;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, size - at));
      const ssize_t n = ::pread(from, block.get(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return systemError(n < 0 ? errno : EIO);
      std::string_view piece(block.get(), static_cast<std::size_t>(n));
      std::uint64_t pieceAt = at;
      at += static_cast<std::uint64_t>(n);
      while (!piece.empty()) {
        const std::size_t feed = piece.find('\n', pieceAt == rowBegin ? 1 : 0);
        if (feed == std::string_view::npos) {
          if (carry.size() + piece.size() > toon::kMaxLineBytes + rowPrefix_.size()) return systemError(EIO);
          carry.append(piece);
          break;
        }
        carry.append(piece.substr(0, feed));
        const std::uint64_t rowEnd = pieceAt + feed;
        if (rowEnd > rowBegin) take(rowBegin, rowEnd, std::string_view(carry).substr(std::min(carry.size(), rowPrefix_.size())));
        carry.clear();
        rowBegin = rowEnd;
        piece.remove_prefix(feed);
        pieceAt = rowEnd;
        carry.push_back('\n');
        piece.remove_prefix(1);
        pieceAt += 1;
      }
    }
    if (size > rowBegin) take(rowBegin, size, std::string_view(carry).substr(std::min(carry.size(), rowPrefix_.size())));
  }
  if (kept + removed != own_.rows()) return systemError(EIO);  // the file is not the one written last
  if (removed == 0) return 0;

  auto replacement = storage::FileReplacement::begin(filePath_);
  if (!replacement) return replacement.error();
  const int to = replacement->fd();
  std::uint64_t end = 0;
  std::uint64_t headerBytes = 0;
  if (kept == 0) {
    const std::string empty = views::viewsHeader(0, options_);
    if (auto w = storage::writeAt(to, empty, 0); !w) return w.error();
    end = headerBytes = empty.size();
  } else {
    const std::string header = views::viewsHeader(static_cast<std::size_t>(kept), options_);
    if (auto w = storage::writeAt(to, header, 0); !w) return w.error();
    end = headerBytes = header.size();
    for (const auto& [begin, stop] : runs) {
      if (auto c = storage::copyRange(from, begin, to, end, stop - begin); !c) return c.error();
      end += stop - begin;
    }
  }
  crashPoint("removal-written");
  // The intent speaks of the file being replaced; a start must not apply it to the new one.
  if (auto forgotten = own_.forgetIntent(); !forgotten) return forgotten.error();
  crashPoint("removal-intent-removed");
  auto committed = replacement->commit();
  if (!committed) return committed.error();
  crashPoint("removal-renamed");

  Written now;
  now.rows = kept;
  if (kept == 0) {
    now.source = Written::Source::Nothing;
    own_.release();
  } else {
    now.source = Written::Source::OwnFile;
    own_.adopt(std::move(*committed), true, end, headerBytes, kept);
  }
  written_ = std::move(now);
  return removed;
}

boost::system::result<void> PageViewLog::writeFile(std::size_t count) {
  const std::string header = views::viewsHeader(count, options_);
  // A write that failed half-way is undone before anything else (canAppend); when even that fails,
  // the file is built anew from the part that is known to be whole.
  if (written_.source == Written::Source::OwnFile && own_.canAppend(count)) {
    auto appended = own_.append(pending_, count);
    if (!appended) return appended.error();
    if (*appended == storage::AppendFile::InPlace::Written) {
      written_.rows = count;
      pending_ = std::string();
      return {};
    }
  }

  auto replacement = storage::FileReplacement::begin(filePath_);
  if (!replacement) return replacement.error();
  const int to = replacement->fd();
  std::uint64_t end = 0;
  switch (written_.source) {
    case Written::Source::Nothing:
    case Written::Source::Memory:
      if (auto w = storage::writeAt(to, header + written_.rowsText, 0); !w) return w.error();
      end = header.size() + written_.rowsText.size();
      break;
    case Written::Source::OwnFile: {
      const std::uint64_t rowBytes = own_.size() - own_.headerBytes();
      if (auto w = storage::writeAt(to, header, 0); !w) return w.error();
      if (auto c = storage::copyRange(own_.fd(), own_.headerBytes(), to, header.size(), rowBytes); !c) {
        return c.error();
      }
      end = header.size() + rowBytes;
      break;
    }
    case Written::Source::ForeignFile: {
      if (auto w = storage::writeAt(to, header, 0); !w) return w.error();
      auto rewritten = rewriteRows(to, header.size());
      if (!rewritten) return rewritten.error();
      end = *rewritten;
      break;
    }
  }
  if (auto w = storage::writeAt(to, pending_, end); !w) return w.error();
  end += pending_.size();
  crashPoint("rebuild-written");
  // The intent speaks of the file being replaced; a start must not apply it to the new one.
  if (auto forgotten = own_.forgetIntent(); !forgotten) return forgotten.error();
  auto committed = replacement->commit();
  if (!committed) return committed.error();
  crashPoint("rebuild-renamed");

  Written now;
  now.source = Written::Source::OwnFile;
  now.rows = count;
  written_ = std::move(now);
  own_.adopt(std::move(*committed), true, end, header.size(), count);
  pending_ = std::string();
  return {};
}

boost::system::result<std::uint64_t> PageViewLog::rewriteRows(int to, std::uint64_t offset) {
  std::string out;
  boost::system::result<void> written;
  std::string room[4];
  views::ViewDocumentReader reader([&](const views::ViewFields& view) {
    if (!written) return;
    const views::ViewFields fields{storable(view.Path, room[0]), storable(view.IP, room[1]),
                                   storable(view.UserAgent, room[2]), storable(view.Timestamp, room[3])};
    out.append(rowPrefix_);
    if (auto row = views::appendViewRow(out, fields, options_); !row) {
      written = systemError(EILSEQ);
      return;
    }
    if (out.size() >= kBlockSize) {
      written = storage::writeAt(to, out, offset);
      offset += out.size();
      out.clear();
    }
  });
  auto bytes = readThrough(written_.fd.get(), reader);
  if (!bytes) return bytes.error();
  auto scan = reader.finish();
  if (!written) return written.error();
  // The file was read whole at start; anything else now means it was changed in place since.
  if (!scan || scan->shape != views::ViewScan::Shape::Table || scan->rows != written_.rows) return systemError(EIO);
  if (auto w = storage::writeAt(to, out, offset); !w) return w.error();
  return offset + out.size();
}

}  // namespace orvane::site
