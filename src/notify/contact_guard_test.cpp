// The per-address contact limit and the address a message counts against.
#include "notify/contact_guard.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using orvane::notify::ContactLimit;
using orvane::notify::ContactLimiter;
using orvane::notify::contactClientAddress;

// Checks the contact limit, from the address a request counts against to the choice of which
// remembered client is forgotten. The address and key tests run through tables, with SCOPED_TRACE
// naming the row that failed. The limiter tests hand admit times of their own, so a window passes
// without waiting, and each test builds its own limiter. There EXPECT_FALSE on admit means the
// message was accepted, since an accepted one returns an empty optional. Calls within a test build
// on the ones before, so their order matters.
TEST(ContactClientAddress, TrustsForwardedForOnlyFromLoopback) {
  const struct {
    const char* remoteAddr;
    const char* forwarded;  // nullptr: no header
    const char* client;
  } cases[] = {
      // The right-most entry that no trusted proxy wrote: a first entry may be the client's own.
      {"127.0.0.1:5000", "203.0.113.7, 10.0.0.1", "10.0.0.1"},
      {"127.0.0.1:5000", " 203.0.113.7 ", "203.0.113.7"},
      {"127.8.9.10:5000", "203.0.113.7", "203.0.113.7"},
      {"[::1]:5000", "2001:db8::1", "2001:db8::1"},
      {"[::ffff:127.0.0.1]:5000", "203.0.113.7", "203.0.113.7"},
      {"127.0.0.1:5000", nullptr, "127.0.0.1"},
      {"127.0.0.1:5000", "", "127.0.0.1"},
      {"127.0.0.1:5000", ",203.0.113.7", "203.0.113.7"},
      {"127.0.0.1:5000", "203.0.113.7, not-an-ip", "127.0.0.1"},
      {"198.51.100.4:5000", "203.0.113.7", "198.51.100.4"},
      {"[2001:db8::5]:5000", "203.0.113.7", "2001:db8::5"},
      {"2001:db8::5", nullptr, "2001:db8::5"},  // a peer given without its port keeps its last group
      {"::1", "203.0.113.7", "203.0.113.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.remoteAddr << " / " << (c.forwarded ? c.forwarded : "(none)"));
    orvane::server::Request req;
    req.remoteAddr = c.remoteAddr;
    // A null entry adds no header at all, which is a different case from a header with an empty
    // value.
    if (c.forwarded) req.headers.add("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(contactClientAddress(req), c.client);
  }
}

TEST(ContactLimiter, AllowsNPerWindowAndSaysWhenTheNextMayCome) {
  ContactLimiter limiter(ContactLimit{2, 10min});
  // A fixed start instead of now() makes the expected waits exact.
  const auto t0 = ContactLimiter::Clock::time_point{} + 1000h;
  EXPECT_FALSE(limiter.admit("a", t0));
  EXPECT_FALSE(limiter.admit("a", t0 + 1min));
  // The messages at 0 and 1 min fill the limit. The older one leaves the window at 10 min, so at 2
  // min there are 8 min left.
  EXPECT_EQ(limiter.admit("a", t0 + 2min), std::optional(8min));
  EXPECT_FALSE(limiter.admit("b", t0 + 2min)) << "another address has its own count";
  EXPECT_EQ(limiter.admit("a", t0 + 10min - 500ms), std::optional(1s)) << "rounded up";
  EXPECT_FALSE(limiter.admit("a", t0 + 10min)) << "the first has left the window";
  // The message just accepted took the place of the first. The oldest is now the one from 1 min,
  // which leaves at 11 min.
  EXPECT_EQ(limiter.admit("a", t0 + 10min), std::optional(1min));
}

TEST(ContactLimitKey, IPv6CountsByItsSlash64AndIPv4ByTheWholeAddress) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::ff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%1", "fe80::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(orvane::notify::contactLimitKey(c.address), c.key);
  }
}

TEST(ContactLimiter, AddressesOfOneSlash64ShareTheirAllowance) {
  ContactLimiter limiter(ContactLimit{2, 10min});
  const auto t0 = ContactLimiter::Clock::time_point{} + 1000h;
  EXPECT_FALSE(limiter.admit("2001:db8:1:2::1", t0));
  EXPECT_FALSE(limiter.admit("2001:db8:1:2:ffff::9", t0));
  // Both accepted messages carry the time t0, so the whole window is still to wait.
  EXPECT_EQ(limiter.admit("2001:db8:1:2::3", t0), std::optional(10min));
  EXPECT_FALSE(limiter.admit("2001:db8:1:3::1", t0)) << "the next /64 is another client";
  EXPECT_FALSE(limiter.admit("::ffff:198.51.100.1", t0));
  EXPECT_FALSE(limiter.admit("198.51.100.1", t0));
  EXPECT_EQ(limiter.admit("198.51.100.1", t0), std::optional(10min)) << "mapped and plain IPv4 are one address";
  // Three keys: two /64 prefixes and one IPv4 address, whose mapped form adds no entry.
  EXPECT_EQ(limiter.trackedClients(), 3u);
}

TEST(ContactLimiter, FloodOfFreshAddressesStaysBoundedAndFreesNoLimitedOne) {
  ContactLimiter limiter(ContactLimit{1, 60min}, 100);
  const auto t0 = ContactLimiter::Clock::time_point{} + 1000h;
  EXPECT_FALSE(limiter.admit("first", t0));
  std::size_t admitted = 0;
  // admit returns a wait when it refuses, so the 0 stands for a refusal. Beside "first" there are
  // 99 places, taken by flood-0 to flood-98.
  for (int i = 0; i < 10000; ++i) admitted += limiter.admit("flood-" + std::to_string(i), t0) ? 0 : 1;
  EXPECT_EQ(limiter.trackedClients(), 100u);
  EXPECT_EQ(admitted, 99u) << "once every remembered address is at its limit, new ones wait";
  EXPECT_EQ(limiter.admit("first", t0 + 1min), std::optional(59min)) << "still limited after the flood";
  // This key was not stored. Its answer is the shortest wait among the stored ones, which were all
  // accepted at t0.
  EXPECT_EQ(limiter.admit("flood-9999", t0 + 1min), std::optional(59min)) << "refused: the table is full";
  EXPECT_EQ(limiter.admit("flood-98", t0 + 1min), std::optional(59min)) << "remembered, and at its limit";
  EXPECT_FALSE(limiter.admit("first", t0 + 60min)) << "its window is over";
  // "first" is at its limit again since the line above, but the key at the back has no time left
  // inside the window and is dropped.
  EXPECT_FALSE(limiter.admit("late", t0 + 60min)) << "an address whose window is over makes room";
  EXPECT_EQ(limiter.trackedClients(), 100u);
}

TEST(ContactLimiter, FloodPushesOutOnlyAddressesThatMayStillSend) {
  ContactLimiter limiter(ContactLimit{2, 60min}, 3);
  const auto t0 = ContactLimiter::Clock::time_point{} + 1000h;
  EXPECT_FALSE(limiter.admit("a", t0));
  EXPECT_FALSE(limiter.admit("a", t0));  // a is at its limit, and heard from longest ago
  EXPECT_FALSE(limiter.admit("b", t0));
  EXPECT_FALSE(limiter.admit("c", t0));
  // The search from the back meets a first and passes over it, as it has two messages of two. b
  // comes next with one of two and is dropped.
  EXPECT_FALSE(limiter.admit("d", t0));  // pushes out b, not a
  EXPECT_FALSE(limiter.admit("e", t0));  // pushes out c
  // Though refused, this call moves a to the front and leaves d at the back, so d is the one that
  // makes room for b below.
  EXPECT_TRUE(limiter.admit("a", t0));
  EXPECT_FALSE(limiter.admit("b", t0)) << "forgotten, so counted afresh";
  EXPECT_EQ(limiter.trackedClients(), 3u);
}

TEST(ContactLimiter, RecentlyHeardAddressSurvivesEviction) {
  ContactLimiter limiter(ContactLimit{2, 60min}, 3);
  const auto t0 = ContactLimiter::Clock::time_point{} + 1000h;
  EXPECT_FALSE(limiter.admit("a", t0));
  EXPECT_FALSE(limiter.admit("b", t0));
  EXPECT_FALSE(limiter.admit("c", t0));
  // Without this call a would be at the back with one message of two, and d would push it out
  // instead of b.
  EXPECT_FALSE(limiter.admit("a", t0));  // now the most recently heard
  EXPECT_FALSE(limiter.admit("d", t0));  // pushes out b
  // From front to back the list is now d, a, c, so the search ends at its first step.
  EXPECT_FALSE(limiter.admit("b", t0));  // pushes out c
  EXPECT_FALSE(limiter.admit("b", t0)) << "b was forgotten: this is its second";
  EXPECT_TRUE(limiter.admit("a", t0)) << "a was remembered: this is its third";
}

}  // namespace
