// A bounded number of slots shared by every I/O thread, waited for without blocking a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orvane::tools {

class Slots {
 public:
  explicit Slots(std::size_t count) : free_(count) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // A held slot, given back when the lease is destroyed.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(Slots* owner) : owner_(owner) {}
    Lease(Lease&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Lease() { reset(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void reset() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->release();
    }

   private:
    Slots* owner_ = nullptr;
  };

  // A slot, at once when one is free, else the first one given back before the deadline; an empty
  // lease when the deadline passes first or the waiting coroutine is cancelled. Waiters are served
  // in the order they came.
  boost::asio::awaitable<Lease> acquire(std::chrono::steady_clock::time_point deadline);

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : wake(executor) {}
    boost::asio::steady_timer wake;  // touched only on its own executor
    bool granted = false;            // guarded by mu_
  };

  // Hands the slot to the first waiter, or frees it.
  void release();

  std::mutex mu_;
  std::size_t free_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace orvane::tools
