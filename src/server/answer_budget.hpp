// The bytes of answers held in memory because their peers do not take them yet (an HTTP/2 stream
// whose flow-control window is shut, a client that reads nothing), counted for the whole process
// against one bound that every connection shares.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace orvane::server {

class AnswerBudget {
 public:
  // Enough for a few hundred answers in flight at full speed; a shut window holds nothing of it for
  // long (see http2.cpp).
  static constexpr std::size_t kDefaultBytes = 32 * 1024 * 1024;

  explicit AnswerBudget(std::size_t bytes = kDefaultBytes) : limit_(bytes) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Whether more may be held: the bound is not reached yet. A holder adds what it then holds with
  // charge, so all of them together pass the bound by at most what each added at once.
  [[nodiscard]] bool hasRoom() const { return held_.load(std::memory_order_relaxed) < limit_; }
  void charge(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  void release(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  [[nodiscard]] std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t limit() const { return limit_; }

  // Holders that wait for room: while there are, the connections whose answers do not move make
  // room (http2.cpp sends them GOAWAY).
  void beginWaiting() { waiting_.fetch_add(1, std::memory_order_relaxed); }
  void endWaiting() { waiting_.fetch_sub(1, std::memory_order_relaxed); }
  [[nodiscard]] std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

  // A holder of much memory has let it go (a connection with many streams ended): the allocator is
  // asked, once for all such ends within half a second, to give the free pages of its arenas back
  // to the system, which it otherwise keeps for the next allocations of the same thread.
  void giveBackSoon(const boost::asio::any_io_executor& executor);

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_ = 0;
  std::atomic<std::size_t> waiting_ = 0;
  // Shared with the timer that gives the pages back, which may ring after the budget has gone.
  std::shared_ptr<std::atomic<bool>> givingBack_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace orvane::server
