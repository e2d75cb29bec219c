#include "server/event_loops.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>

#include "server/log.hpp"

namespace orvane::server {

EventLoops::EventLoops(unsigned count) {
  for (unsigned i = 0; i < std::max(1u, count); ++i) loops_.push_back(std::make_unique<net::io_context>(1));
}

EventLoops::~EventLoops() {
  // The primary loop goes first: its pending accept holds a socket made for another loop.
  for (auto& loop : loops_) loop.reset();
}

net::io_context& EventLoops::next() {
  return *loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

namespace {

// Runs the loop on the calling thread. The log lines of one turn (the access lines of every request
// answered in it) go out with one write: the write is posted behind the turn's work, so it runs
// before the loop waits for anything new.
void runLoop(net::io_context& loop) {
  gatherLogLines([&loop] { net::post(loop, [] { flushLogLines(); }); });
  loop.run();
  stopGatheringLogLines();
}

}  // namespace

void EventLoops::run() {
  // Idle loops must not return before stop(): connections arrive on them later.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& loop : loops_) guards.push_back(net::make_work_guard(*loop));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([loop = loops_[i].get()] { runLoop(*loop); });
  runLoop(*loops_.front());
  for (auto& thread : threads) thread.join();
}

void EventLoops::stop() {
  for (auto& loop : loops_) loop->stop();
}

}  // namespace orvane::server
