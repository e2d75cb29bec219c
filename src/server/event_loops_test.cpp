// Which event loop a new connection is given.
#include "server/event_loops.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

namespace {

using orvane::server::chooseLoop;
using orvane::server::EventLoops;
using orvane::server::kLoopFill;
using orvane::server::LoopLoad;

TEST(ChooseLoop, FillsTheLoopsInOrderPassingOverBusyOnes) {
  constexpr unsigned kFill = 4;
  const struct {
    const char* what;
    std::vector<LoopLoad> loads;
    std::size_t chosen;
  } cases[] = {
      {"all at rest and empty: the first", {{0, false}, {0, false}, {0, false}}, 0},
      {"the first has room", {{3, false}, {0, false}}, 0},
      {"the first is full", {{4, false}, {0, false}}, 1},
      {"the first is busy, with room", {{1, true}, {0, false}}, 1},
      {"a full one and a busy one before one with room", {{4, false}, {0, true}, {2, false}}, 2},
      {"every loop full: the fewest", {{6, false}, {4, false}, {5, false}}, 1},
      {"every loop busy: the fewest", {{2, true}, {1, true}, {3, true}}, 1},
      {"busy or full, a tie: the first of the fewest", {{4, false}, {2, true}, {2, true}}, 1},
      {"one loop", {{100, true}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chooseLoop(c.loads, kFill), c.chosen);
  }
}

// Seats are counted while they live: the loops fill in order, the primary loop (which accepts)
// last, a seat given back makes room again, and with every loop full the next connection goes to
// the emptiest. TLS connections are dealt in turn whatever the seats.
TEST(EventLoops, ConnectionsFillTheLoopsInOrderAndGiveTheirSeatsBack) {
  EventLoops loops(2);
  std::vector<EventLoops::Seat> held;
  std::vector<const boost::asio::io_context*> where;
  auto placeOne = [&](EventLoops::Dealing dealing = EventLoops::Dealing::Fill) {
    auto [loop, seat] = loops.place(dealing);
    where.push_back(&loop);
    held.push_back(std::move(seat));
  };
  for (unsigned i = 0; i < kLoopFill + 1; ++i) placeOne();
  const boost::asio::io_context* first = where[0];
  EXPECT_NE(first, &loops.primary());
  for (unsigned i = 0; i < kLoopFill; ++i) EXPECT_EQ(where[i], first) << i;
  EXPECT_EQ(where[kLoopFill], &loops.primary());

  held.erase(held.begin());  // one of the first loop's connections ends
  placeOne();
  EXPECT_EQ(where.back(), first) << "the room a connection left was not taken again";

  // Both full: they take turns, each time the one with fewer (the first of them on a tie).
  for (unsigned i = 0; i < kLoopFill - 1; ++i) placeOne();
  ASSERT_EQ(held.size(), 2 * kLoopFill);
  EXPECT_EQ(where.back(), &loops.primary());
  placeOne();
  placeOne();
  placeOne();
  EXPECT_EQ(where[where.size() - 3], first);
  EXPECT_EQ(where[where.size() - 2], &loops.primary());
  EXPECT_EQ(where[where.size() - 1], first);

  // In turn, whatever each holds.
  placeOne(EventLoops::Dealing::InTurn);
  placeOne(EventLoops::Dealing::InTurn);
  EXPECT_NE(where[where.size() - 1], where[where.size() - 2]);
}

// The thread's own processor time: how long it has worked.
std::chrono::nanoseconds workedByThisThread() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A loop whose thread works most of the time is passed over while it has room; once at rest again
// it is chosen first again.
TEST(EventLoops, ABusyLoopIsPassedOverUntilItRests) {
  EventLoops loops(2);
  std::thread running([&] { loops.run(); });
  // On the primary loop, as the accept loop calls it. lookedBefore and lookedAfter, when given, get
  // the time just before and just after the choice: the look it makes lies between them.
  auto placeOnPrimary = [&](std::chrono::steady_clock::time_point* lookedBefore = nullptr,
                            std::chrono::steady_clock::time_point* lookedAfter = nullptr) {
    std::promise<boost::asio::io_context*> chosen;
    boost::asio::post(loops.primary(), [&] {
      if (lookedBefore != nullptr) *lookedBefore = std::chrono::steady_clock::now();
      auto [loop, seat] = loops.place(EventLoops::Dealing::Fill);
      if (lookedAfter != nullptr) *lookedAfter = std::chrono::steady_clock::now();
      chosen.set_value(&loop);
    });
    return chosen.get_future().get();
  };
  std::chrono::steady_clock::time_point lastLook;
  boost::asio::io_context* first = placeOnPrimary(&lastLook);  // the first look finds every loop at rest
  ASSERT_NE(first, &loops.primary());

  // The first loop works for 150 ms of its thread's time between two looks. The loop counts as busy
  // when that was more than half of the time between the looks, which a machine this busy may
  // stretch (every loop then looks at rest): the check holds only for a span where it was, and
  // the work is tried again a few times for such a span.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::promise<std::chrono::nanoseconds> worked;
    boost::asio::post(*first, [&] {
      const auto workStart = workedByThisThread();
      while (workedByThisThread() - workStart < std::chrono::milliseconds(150)) {
      }
      worked.set_value(workedByThisThread() - workStart);
    });
    const std::chrono::nanoseconds work = worked.get_future().get();
    std::chrono::steady_clock::time_point lookStarted, looked;
    boost::asio::io_context* whileBusy = placeOnPrimary(&lookStarted, &looked);
    // Between the two looks, at most this much time passed.
    const bool mostlyWorked = work * 2 > looked - lastLook;
    if (mostlyWorked) {
      EXPECT_EQ(whileBusy, &loops.primary()) << "a loop that worked through the last look was chosen";
      break;
    }
    // This look saw the loop at rest; the next span starts with it.
    lastLook = lookStarted;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(placeOnPrimary(), first) << "a loop at rest again was passed over";
  loops.stop();
  running.join();
}

}  // namespace
