// The access log's writer thread and the gathering of lines on the event loops.
#include "access_log/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "access_log/combined.hpp"
#include "metrics/exposition.hpp"
#include "base/log.hpp"

namespace orvane::access_log {

namespace {

constexpr std::size_t kShardBytes = AccessLog::kPendingBytes / metrics::kShards;
// A stretch of lines dropped for want of room is logged at most this often.
constexpr std::chrono::minutes kDropReportPause{1};

boost::system::result<base::UniqueFd, std::string> openForAppending(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (fd < 0) return fmt::format("open {}: {}", path.string(), std::strerror(errno));
  return base::UniqueFd(fd);
}

// The current second's time text, made once per second and thread.
std::string_view timeNow() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    text = combinedTime(now);
    cachedSecond = now;
  }
  return text;
}

}  // namespace

boost::system::result<std::unique_ptr<AccessLog>, std::string> AccessLog::open(std::filesystem::path path) {
  auto fd = openForAppending(path);
  if (!fd) return fd.error();
  return std::unique_ptr<AccessLog>(new AccessLog(std::move(path), std::move(*fd)));
}

AccessLog::AccessLog(std::filesystem::path path, base::UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)), writer_([this] { run(); }) {}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void AccessLog::answered(const server::Request& req, const server::ResponseWriter& w) {
  // Put together in the thread's own room, so the shard's lock is held for a copy alone.
  thread_local std::string line;
  line.clear();
  appendCombinedLine(line, req.visitorAddress.empty() ? req.visitor() : req.visitorAddress, timeNow(), req, w.status(),
                     w.bodyBytesSent());
  Shard& shard = shards_[metrics::shardOfThisThread()];
  {
    std::lock_guard lock(shard.mutex);
    if (shard.lines.size() + line.size() > kShardBytes) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    shard.lines.append(line);
  }
  // The writer is woken once per gathering, not once per line.
  if (!wake_.load(std::memory_order_relaxed) && !wake_.exchange(true)) wakeWriter();
}

void AccessLog::wakeWriter() {
  // Through the mutex, so the wake cannot fall between the writer's look at wake_ and its sleep.
  { std::lock_guard lock(mutex_); }
  changed_.notify_one();
}

void AccessLog::reopen() {
  reopen_.store(true);
  wake_.store(true);
  wakeWriter();
}

void AccessLog::flush() {
  std::unique_lock lock(mutex_);
  // A round under way may have taken the shards before the last lines came: the next one has them.
  const std::uint64_t target = rounds_ + 2;
  while (rounds_ < target && !stopping_) {
    wake_.store(true);
    hurry_ = true;
    changed_.notify_all();
    changed_.wait(lock);
  }
}

void AccessLog::reopenNow() {
  auto fd = openForAppending(path_);
  if (!fd) {
    base::logf("\u26A0\uFE0F Access log not reopened, the file in use stays: {}", fd.error());
    return;
  }
  fd_ = std::move(*fd);
  base::logf("\U0001F4DD Access log reopened: {}", path_.string());
}

void AccessLog::writeBatch(const std::string& batch) {
  const char* p = batch.data();
  std::size_t left = batch.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      // What did not go is lost: counted, and said once until writing works again.
      dropped_.fetch_add(static_cast<std::uint64_t>(std::count(p, p + left, '\n')), std::memory_order_relaxed);
      written_.fetch_add(static_cast<std::uint64_t>(std::count(batch.data(), p, '\n')), std::memory_order_relaxed);
      if (!failing_) {
        failing_ = true;
        base::logf("\u26A0\uFE0F Access log: cannot write {}: {}; lines are dropped until it can", path_.string(),
                     std::strerror(error));
      }
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  written_.fetch_add(static_cast<std::uint64_t>(std::count(batch.begin(), batch.end(), '\n')),
                     std::memory_order_relaxed);
  if (failing_) {
    failing_ = false;
    const std::uint64_t dropped = dropped_.load();
    base::logf("\U0001F4DD Access log: writing to {} again; {} lines dropped in all", path_.string(), dropped);
    droppedReported_ = dropped;
  }
}

void AccessLog::run() {
  std::string batch;
  std::chrono::steady_clock::time_point lastDropReport{};
  for (;;) {
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || wake_.load(); });
      // Lines that come meanwhile go out in the same write.
      changed_.wait_for(lock, kGatherTime, [&] { return stopping_ || hurry_; });
      hurry_ = false;
      last = stopping_;
    }
    wake_.store(false);
    // Lines of answers given before a reopen was asked for go to the file they belong to.
    const bool reopen = reopen_.exchange(false);
    batch.clear();
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      batch.append(shard.lines);
      shard.lines.clear();
    }
    if (!batch.empty()) writeBatch(batch);
    if (reopen) reopenNow();
    // Lines dropped for want of room, the disk keeping up too slowly: said at most once a minute.
    const std::uint64_t dropped = dropped_.load();
    const auto now = std::chrono::steady_clock::now();
    if (!failing_ && dropped > droppedReported_ && now - lastDropReport >= kDropReportPause) {
      base::logf("\u26A0\uFE0F Access log: {} lines dropped, the writing of {} fell behind", dropped - droppedReported_,
                   path_.string());
      droppedReported_ = dropped;
      lastDropReport = now;
    }
    {
      std::lock_guard lock(mutex_);
      ++rounds_;
    }
    changed_.notify_all();
    if (last) return;
  }
}

}  // namespace orvane::access_log
