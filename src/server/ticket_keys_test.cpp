/*
 * Checks key rotation by passing times offset from one clock reading, so 12-hour periods pass
 * without waiting; sealing and lookup both rotate the keys when due, so the calls must run in time
 * order.
 */
#include "server/ticket_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using orvane::server::TicketKeys;
using namespace std::chrono_literals;

TEST(TicketKeys, TheCurrentKeySealsUntilTheRotationAndThePreviousOneIsAcceptedForOneMorePeriod) {
  TicketKeys keys(12h);
  const auto start = TicketKeys::Clock::now();
  const auto first = keys.forSealing(start);
  EXPECT_EQ(keys.forSealing(start + 11h).name, first.name);
  const auto found = keys.find(first.name.data(), start + 11h);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->current);
  EXPECT_EQ(found->key.cipherKey, first.cipherKey);

  // The new key's period starts at this call, 13h, not at 12h, so the next rotation is due at 25h
  // and the calls at 26h cause just one.
  const auto second = keys.forSealing(start + 13h);
  EXPECT_NE(second.name, first.name);
  EXPECT_NE(second.cipherKey, first.cipherKey);
  EXPECT_NE(second.macKey, first.macKey);
  const auto previous = keys.find(first.name.data(), start + 13h);
  ASSERT_TRUE(previous);
  EXPECT_FALSE(previous->current);  // accepted, and the ticket renewed
  EXPECT_EQ(previous->key.macKey, first.macKey);

  // One more rotation: the first key is gone, the second is the previous one.
  const auto third = keys.forSealing(start + 26h);
  EXPECT_FALSE(keys.find(first.name.data(), start + 26h));
  ASSERT_TRUE(keys.find(second.name.data(), start + 26h));
  EXPECT_TRUE(keys.find(third.name.data(), start + 26h)->current);
}

TEST(TicketKeys, AfterTwoPeriodsWithoutUseNoOldKeyIsAccepted) {
  TicketKeys keys(12h);
  const auto start = TicketKeys::Clock::now();
  const auto first = keys.forSealing(start);
  // 25h is past two 12h periods, so this lookup itself rotates and drops the first key instead of
  // keeping it as previous.
  EXPECT_FALSE(keys.find(first.name.data(), start + 25h));
  // find compares 16 bytes, so the array needs the full length of a key name.
  const unsigned char unknown[16] = {1, 2, 3};
  EXPECT_FALSE(keys.find(unknown, start + 25h));
}

}  // namespace
