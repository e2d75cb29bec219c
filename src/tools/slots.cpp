// Slots: a counter and a queue under one mutex; a waiter sleeps on a timer of its own executor,
// which the releasing thread cancels through that executor to hand it the slot.
#include "tools/slots.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"

namespace orvane::tools {

namespace net = boost::asio;

net::awaitable<Slots::Lease> Slots::acquire(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Waiter> waiter;
  {
    const std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      Lease lease(this);
      co_return lease;
    }
    waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
    waiter->wake.expires_at(deadline);
    waiters_.push_back(waiter);
  }
  // Ends at the deadline, when release() hands over a slot, or when this coroutine is cancelled
  // (which may also throw here, before the wait starts). Either way the queue is put right below,
  // so a slot granted meanwhile is never lost.
  try {
    co_await waiter->wake.async_wait(base::asResult);
  } catch (...) {
  }
  Lease lease;
  const std::lock_guard lock(mu_);
  if (waiter->granted) {
    lease = Lease(this);
  } else {
    waiters_.remove(waiter);
  }
  co_return lease;
}

void Slots::release() {
  std::shared_ptr<Waiter> next;
  {
    const std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  net::post(next->wake.get_executor(), [next] { next->wake.cancel(); });
}

}  // namespace orvane::tools
