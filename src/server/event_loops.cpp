#include "server/event_loops.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/test_hooks.hpp"
#include "base/log.hpp"

namespace orvane::server {

unsigned coresAvailable() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t chooseLoop(std::span<const LoopLoad> loads, unsigned fill) {
  std::size_t fewest = 0;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    if (!loads[i].busy && loads[i].connections < fill) return i;
    if (loads[i].connections < loads[fewest].connections) fewest = i;
  }
  return fewest;
}

EventLoops::EventLoops(unsigned count)
    : occupancy_(std::make_unique<Occupancy[]>(std::max(1u, count))),
      loads_(std::max(1u, count)),
      inTurn_(base::testLoopsInTurn()) {
  for (unsigned i = 0; i < std::max(1u, count); ++i) {
    loops_.push_back(std::make_unique<net::io_context>(1));
    // A loop makes its epoll instance, wake-up and timer descriptors with its first timer or socket.
    // Made now, at start: a loop first given a connection when descriptors run short could not make
    // them then, and every accept on it would fail.
    net::steady_timer made(*loops_.back());
  }
}

EventLoops::~EventLoops() {
  // The primary loop goes first: its pending accept holds a socket made for another loop.
  for (auto& loop : loops_) loop.reset();
}

std::size_t EventLoops::connectionCount() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < loops_.size(); ++i) total += occupancy_[i].connections.load(std::memory_order_relaxed);
  return total;
}

EventLoops::Placement EventLoops::place(Dealing dealing) {
  const std::lock_guard lock(placing_);
  std::size_t chosen = 0;
  if (inTurn_ || dealing == Dealing::InTurn) {
    chosen = turn_++ % loops_.size();
  } else {
    lookAtLoads();
    // The primary loop comes last: it accepts every connection, which waits while it is busy.
    const std::size_t count = loops_.size();
    for (std::size_t i = 0; i < count; ++i) {
      const Occupancy& loop = occupancy_[(i + 1) % count];
      loads_[i].connections = loop.connections.load(std::memory_order_relaxed);
      loads_[i].busy = loop.busy;
    }
    chosen = (chooseLoop(loads_, kLoopFill) + 1) % count;
  }
  return Placement{*loops_[chosen], Seat(occupancy_[chosen].connections)};
}

// Each loop's processor time since the last look, against the time that passed: a loop that
// worked more than half of it is busy. The first look after a quiet while spans that while too,
// and so finds every loop at rest.
void EventLoops::lookAtLoads() {
  const auto now = std::chrono::steady_clock::now();
  const auto passed = now - lookedAt_;
  if (passed < kLookEvery) return;
  lookedAt_ = now;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    Occupancy& loop = occupancy_[i];
    timespec worked{};
    if (!loop.clocked || ::clock_gettime(loop.clock, &worked) != 0) {
      loop.busy = false;
      continue;
    }
    const auto total = std::chrono::seconds(worked.tv_sec) + std::chrono::nanoseconds(worked.tv_nsec);
    loop.busy = (total - loop.workedAtLook) * 2 > passed;
    loop.workedAtLook = total;
  }
}

namespace {

// Runs the loop on the calling thread. The log lines of one turn (the access lines of every request
// answered in it) go out with one write: the write is posted behind the turn's work, so it runs
// before the loop waits for anything new.
void runLoop(net::io_context& loop) {
  base::gatherLogLines([&loop] { net::post(loop, [] { base::flushLogLines(); }); });
  loop.run();
  base::stopGatheringLogLines();
}

}  // namespace

void EventLoops::run() {
  // Idle loops must not return before stop(): connections arrive on them later.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& loop : loops_) guards.push_back(net::make_work_guard(*loop));
  std::vector<std::thread> threads;
  {
    // Each thread's processor clock, for lookAtLoads, known before any connection is placed; a
    // thread whose clock cannot be had counts as at rest.
    const std::lock_guard lock(placing_);
    for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([loop = loops_[i].get()] { runLoop(*loop); });
    occupancy_[0].clocked = ::pthread_getcpuclockid(::pthread_self(), &occupancy_[0].clock) == 0;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      occupancy_[i].clocked = ::pthread_getcpuclockid(threads[i - 1].native_handle(), &occupancy_[i].clock) == 0;
    }
  }
  runLoop(*loops_.front());
  for (auto& thread : threads) thread.join();
}

void EventLoops::stop() {
  for (auto& loop : loops_) loop->stop();
}

}  // namespace orvane::server
