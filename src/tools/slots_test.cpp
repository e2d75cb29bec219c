/*
 * Runs coroutines that take, hold and give back slots, then checks who got one and that none went
 * missing. The holder coroutine logs each outcome in a vector, and freeSlots counts what is left
 * once the io_context has run dry. The first two tests run on one thread; the last shares the
 * slots between four.
 */
#include "tools/slots.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using orvane::tools::Slots;
using Clock = std::chrono::steady_clock;

// Takes a slot and holds it for `hold`; records in `order` when it got one (or -1 when not).
net::awaitable<void> holder(Slots& slots, int id, Clock::duration wait, Clock::duration hold, std::vector<int>& order) {
  Slots::Lease lease = co_await slots.acquire(Clock::now() + wait);
  // Ids must be positive, since the sign alone tells the outcomes apart: holder 5 logs 5 with a
  // slot and -5 without.
  order.push_back(lease ? id : -id);
  if (!lease) co_return;
  // The lease lives until the coroutine ends, so the slot goes back only after this timer.
  net::steady_timer timer(co_await net::this_coro::executor, hold);
  co_await timer.async_wait(net::use_awaitable);
}

// How many slots can be taken at once without waiting: a slot that was never given back is missing.
std::size_t freeSlots(Slots& slots) {
  net::io_context ioc;
  std::size_t taken = 0;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        // Keeping the leases is what ends the loop: with 2 slots free, the third acquire meets a
        // deadline already reached and comes back empty.
        std::vector<Slots::Lease> held;
        for (;;) {
          Slots::Lease lease = co_await slots.acquire(Clock::now());
          if (!lease) break;
          held.push_back(std::move(lease));
        }
        taken = held.size();
      },
      net::detached);
  ioc.run();
  return taken;
}

TEST(Slots, WaitersAreServedInOrderAndTheDeadlineEndsAWait) {
  net::io_context ioc;
  Slots slots(2);
  std::vector<int> order;
  // 1 and 2 take the slots; 3 and 4 wait for them; 5 gives up before any is free.
  for (int id : {1, 2, 3, 4}) net::co_spawn(ioc, holder(slots, id, 5s, 100ms, order), net::detached);
  // Its 30ms run out before the first slots come back at 100ms, so -5 lands ahead of 3 and 4.
  net::co_spawn(ioc, holder(slots, 5, 30ms, 0ms, order), net::detached);
  ioc.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, -5, 3, 4}));
  EXPECT_EQ(freeSlots(slots), 2u);
}

TEST(Slots, ACancelledWaiterLosesNoSlot) {
  net::io_context ioc;
  Slots slots(1);
  std::vector<int> order;
  net::co_spawn(ioc, holder(slots, 1, 5s, 50ms, order), net::detached);
  net::cancellation_signal cancel;
  net::co_spawn(ioc, holder(slots, 2, 5s, 0ms, order), net::bind_cancellation_slot(cancel.slot(), net::detached));
  net::co_spawn(ioc, holder(slots, 3, 5s, 0ms, order), net::detached);
  // Fires while holder 1 still has the slot for 50ms, so 2 is cancelled in the queue and 3 must be
  // served next.
  net::steady_timer later(ioc, 10ms);
  later.async_wait([&](boost::system::error_code) { cancel.emit(net::cancellation_type::terminal); });
  ioc.run();
  EXPECT_EQ(order, (std::vector<int>{1, -2, 3}));
  EXPECT_EQ(freeSlots(slots), 1u);
}

TEST(Slots, SlotsPassBetweenThreads) {
  constexpr int kPerThread = 200;
  Slots slots(3);
  std::vector<std::thread> threads;
  // Sized before the threads start, so the references they capture stay valid; each vector is
  // written by one thread and read after the join.
  std::vector<std::vector<int>> orders(4);
  for (auto& order : orders) {
    threads.emplace_back([&slots, &order] {
      net::io_context ioc;
      for (int i = 1; i <= kPerThread; ++i) net::co_spawn(ioc, holder(slots, i, 30s, 100us, order), net::detached);
      ioc.run();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& order : orders) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kPerThread));
    for (int got : order) EXPECT_GT(got, 0);
  }
  EXPECT_EQ(freeSlots(slots), 3u);
}

}  // namespace
