// Taking apart the texts of the notification and spam-guard settings: URLs and limits.
#include "notify/settings.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

using orvane::notify::parseContactLimit;

TEST(ContactLimitSetting, ReadsCountAndMinutes) {
  auto limit = parseContactLimit("5/10");
  ASSERT_TRUE(limit) << limit.error();
  EXPECT_EQ(limit->count, 5u);
  EXPECT_EQ(limit->window, std::chrono::minutes(10));
  for (const char* bad : {"", "5", "5/", "/10", "0/10", "5/0", "101/10", "5/10080x", "-1/5", "5/99999", " 5/10"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseContactLimit(bad));
  }
}

}  // namespace
