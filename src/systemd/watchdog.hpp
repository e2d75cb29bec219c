// The watchdog of a Type=notify service fed only while every event loop runs: each loop beats on a
// timer of its own, and a thread of the watchdog tells systemd that the server is alive only when
// every loop has beaten since it last looked. A loop that hangs (a blocking call, an endless loop)
// stops the keep-alives, and systemd then ends the service and starts it again (Restart=).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "server/event_loops.hpp"

namespace orvane::systemd {

class LoopWatchdog {
 public:
  // interval: the unit's WatchdogSec=; keep-alives go out at half of it while every loop beats.
  LoopWatchdog(server::EventLoops& loops, std::chrono::microseconds interval);
  // Stops the thread; the timers go with the watchdog, which must go before the loops.
  ~LoopWatchdog();
  LoopWatchdog(const LoopWatchdog&) = delete;
  LoopWatchdog& operator=(const LoopWatchdog&) = delete;

  // Arms each loop's beat and starts the thread. Call once, before the loops run.
  void start();
  // No keep-alive after this returns (at the orderly stop, before the loops end). Any thread.
  void stop();

 private:
  struct Beat {
    explicit Beat(boost::asio::io_context& loop) : timer(loop) {}
    boost::asio::steady_timer timer;
    std::atomic<std::uint64_t> count{0};
  };
  void arm(Beat& beat, std::size_t index);
  void watch();

  const std::chrono::microseconds interval_;
  const std::chrono::microseconds beatEvery_;
  std::vector<std::unique_ptr<Beat>> beats_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace orvane::systemd
