// The loops' beats and the thread that turns them into keep-alives.
#include "systemd/watchdog.hpp"

#include <algorithm>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "base/test_hooks.hpp"
#include "base/log.hpp"
#include "systemd/service.hpp"

namespace orvane::systemd {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The beats come four times per interval, so that a loop busy for a while still beats twice
// between two looks.
microseconds beatPeriod(microseconds interval) { return std::max<microseconds>(interval / 4, milliseconds(5)); }

}  // namespace

LoopWatchdog::LoopWatchdog(server::EventLoops& loops, microseconds interval)
    : interval_(interval), beatEvery_(beatPeriod(interval)) {
  for (std::size_t i = 0; i < loops.size(); ++i) beats_.push_back(std::make_unique<Beat>(loops.at(i)));
}

LoopWatchdog::~LoopWatchdog() { stop(); }

void LoopWatchdog::arm(Beat& beat, std::size_t index) {
  beat.timer.expires_after(beatEvery_);
  beat.timer.async_wait([this, &beat, index](const boost::system::error_code& ec) {
    if (ec) return;
    // A test build can make the last loop hang here, after it has beaten a few times.
    if (index + 1 == beats_.size() && beat.count.load(std::memory_order_relaxed) == 3) {
      base::hangPoint("event-loop-hang");
    }
    beat.count.fetch_add(1, std::memory_order_relaxed);
    arm(beat, index);
  });
}

void LoopWatchdog::start() {
  for (std::size_t i = 0; i < beats_.size(); ++i) arm(*beats_[i], i);
  thread_ = std::thread([this] { watch(); });
}

void LoopWatchdog::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LoopWatchdog::watch() {
  std::vector<std::uint64_t> seen(beats_.size(), 0);
  std::vector<std::chrono::steady_clock::time_point> beatenAt(beats_.size(), std::chrono::steady_clock::now());
  bool stalled = false;  // a loop's stall is logged once, when it begins
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, interval_ / 2, [this] { return stopped_; })) return;
    const auto now = std::chrono::steady_clock::now();
    std::size_t late = beats_.size();
    for (std::size_t i = 0; i < beats_.size(); ++i) {
      const std::uint64_t count = beats_[i]->count.load(std::memory_order_relaxed);
      if (count != seen[i]) {
        seen[i] = count;
        beatenAt[i] = now;
      } else if (late == beats_.size()) {
        late = i;
      }
    }
    if (late == beats_.size()) {
      if (stalled) base::logf("\U0001F415 Watchdog: every event loop runs again");
      stalled = false;
      notify("WATCHDOG=1");
      continue;
    }
    if (!stalled) {
      base::logf("\U0001F415 Watchdog: event loop {} has not run for {} ms: systemd is no longer told the server "
                   "is alive",
                   late, duration_cast<milliseconds>(now - beatenAt[late]).count());
    }
    stalled = true;
  }
}

}  // namespace orvane::systemd
