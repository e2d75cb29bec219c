// The per-address contact limit and the address a message counts against.
#include "notify/contact_guard.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using orvane::notify::ContactLimit;
using orvane::notify::ContactLimiter;
using orvane::notify::contactClientAddress;

TEST(ContactClientAddress, TrustsForwardedForOnlyFromLoopback) {
  const struct {
    const char* remote;
    const char* forwarded;  // nullptr: no header
    const char* client;
  } cases[] = {
      {"127.0.0.1:5000", "203.0.113.7, 10.0.0.1", "203.0.113.7"},
      {"127.0.0.1:5000", " 203.0.113.7 ", "203.0.113.7"},
      {"127.8.9.10:5000", "203.0.113.7", "203.0.113.7"},
      {"[::1]:5000", "2001:db8::1", "2001:db8::1"},
      {"[::ffff:127.0.0.1]:5000", "203.0.113.7", "203.0.113.7"},
      {"127.0.0.1:5000", nullptr, "127.0.0.1"},
      {"127.0.0.1:5000", "", "127.0.0.1"},
      {"127.0.0.1:5000", ",203.0.113.7", "127.0.0.1"},
      {"198.51.100.4:5000", "203.0.113.7", "198.51.100.4"},
      {"[2001:db8::5]:5000", "203.0.113.7", "2001:db8::5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.remote << " / " << (c.forwarded ? c.forwarded : "(none)"));
    orvane::server::Request req;
    req.remoteAddr = c.remote;
    if (c.forwarded) req.headers.add("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(contactClientAddress(req), c.client);
  }
}

TEST(ContactLimiter, AllowsNPerWindowAndSaysWhenTheNextMayCome) {
  ContactLimiter limiter(ContactLimit{2, 10min});
  const auto t0 = ContactLimiter::Clock::time_point{} + 1000h;
  EXPECT_FALSE(limiter.Admit("a", t0));
  EXPECT_FALSE(limiter.Admit("a", t0 + 1min));
  EXPECT_EQ(limiter.Admit("a", t0 + 2min), std::optional(8min));
  EXPECT_FALSE(limiter.Admit("b", t0 + 2min)) << "another address has its own count";
  EXPECT_EQ(limiter.Admit("a", t0 + 10min - 500ms), std::optional(1s)) << "rounded up";
  EXPECT_FALSE(limiter.Admit("a", t0 + 10min)) << "the first has left the window";
  EXPECT_EQ(limiter.Admit("a", t0 + 10min), std::optional(1min));
}

TEST(ContactLimiter, FloodOfAddressesStaysBounded) {
  ContactLimiter limiter(ContactLimit{1, 60min}, 100);
  const auto t0 = ContactLimiter::Clock::time_point{} + 1000h;
  EXPECT_FALSE(limiter.Admit("first", t0));
  for (int i = 0; i < 10000; ++i) EXPECT_FALSE(limiter.Admit("flood-" + std::to_string(i), t0));
  EXPECT_EQ(limiter.trackedClients(), 100u);
  EXPECT_FALSE(limiter.Admit("first", t0)) << "pushed out by the flood, so counted afresh";
  EXPECT_TRUE(limiter.Admit("flood-9999", t0)) << "the most recent are remembered";
}

TEST(ContactLimiter, RecentlyHeardAddressSurvivesEviction) {
  ContactLimiter limiter(ContactLimit{1, 60min}, 3);
  const auto t0 = ContactLimiter::Clock::time_point{} + 1000h;
  EXPECT_FALSE(limiter.Admit("a", t0));
  EXPECT_FALSE(limiter.Admit("b", t0));
  EXPECT_FALSE(limiter.Admit("c", t0));
  EXPECT_TRUE(limiter.Admit("a", t0));   // refused, and now the most recently heard
  EXPECT_FALSE(limiter.Admit("d", t0));  // pushes out b
  EXPECT_TRUE(limiter.Admit("a", t0));
  EXPECT_FALSE(limiter.Admit("b", t0));
}

}  // namespace
