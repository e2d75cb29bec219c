// The access log file (ORVANE_ACCESS_LOG): one Combined Log Format line per answer, gathered on the
// event loops and written by a thread of its own, so a slow or full disk never holds up a visitor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/system/result.hpp>

#include "base/unique_fd.hpp"
#include "metrics/exposition.hpp"
#include "server/http.hpp"

namespace orvane::access_log {

class AccessLog final : public server::AnswerObserver {
 public:
  // What the lines waiting for the writer may take, in all: past it, lines are dropped (and
  // counted) until the writer catches up.
  static constexpr std::size_t kPendingBytes = 4 * 1024 * 1024;
  // How long lines gather before the writer writes them together.
  static constexpr std::chrono::milliseconds kGatherTime{100};

  // Opens (or creates, mode 0640) the file for appending and starts the writer. The error says why
  // the file cannot be opened ("open /var/log/orvane/access.log: Permission denied").
  [[nodiscard]] static boost::system::result<std::unique_ptr<AccessLog>, std::string> open(
      std::filesystem::path path);
  // Writes every line still waiting, then ends the writer.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // The line of one answer, handed to the writer; never waits for the disk. Any thread.
  void answered(const server::Request& req, const server::ResponseWriter& w) override;

  // Has the writer open the path again before its next write (after logrotate moved the file
  // away), keeping the file it has when the new one cannot be opened. Logs the outcome. Any thread.
  void reopen();
  // Waits until every line handed over before the call has been written or dropped (tests).
  void flush();

  [[nodiscard]] std::uint64_t linesWritten() const { return written_.load(std::memory_order_relaxed); }
  // Lines lost: no room while the writer was behind, or a write that failed (a full disk).
  [[nodiscard]] std::uint64_t linesDropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  AccessLog(std::filesystem::path path, base::UniqueFd fd);
  void run();
  void writeBatch(const std::string& batch);
  void reopenNow();
  void wakeWriter();

  struct alignas(64) Shard {
    std::mutex mutex;
    std::string lines;
  };

  const std::filesystem::path path_;
  base::UniqueFd fd_;  // the writer's alone once it runs
  Shard shards_[metrics::kShards];  // each thread appends to its own (metrics::shardOfThisThread)
  std::atomic<bool> wake_{false};
  std::atomic<bool> reopen_{false};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::uint64_t droppedReported_ = 0;  // the writer's: dropped lines already told of in the log
  bool failing_ = false;               // the writer's: the last write failed
  std::mutex mutex_;                   // for the wake-up and Flush
  std::condition_variable changed_;
  std::uint64_t rounds_ = 0;           // writer rounds completed, under mutex_
  bool stopping_ = false;              // under mutex_
  bool hurry_ = false;                 // under mutex_: Flush asks for no gathering time
  std::thread writer_;
};

}  // namespace orvane::access_log
