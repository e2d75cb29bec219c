// The delivery queue file: round trips and the files it refuses.
#include "notify/queue_file.hpp"

#include <gtest/gtest.h>

namespace {

using orvane::notify::decodeQueue;
using orvane::notify::encodeQueue;
using orvane::notify::QueueState;

TEST(QueueFile, RoundTrips) {
  const QueueState states[] = {
      {1, {}, {}, {}, {}, {}},
      {13, {7, 9, 12}, {9}, {}, {}, {}},
      {9007199254740991, {}, {9007199254740990}, {}, {}, {}},
      {5, {4}, {}, 20818, {20811, 20818}, {20818}},
      {5, {}, {}, 20818, {}, {}},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(encodeQueue(state));
    auto back = decodeQueue(encodeQueue(state));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, state);
  }
}

TEST(QueueFile, WritesOneLinePerDelivery) {
  EXPECT_EQ(encodeQueue({4, {2, 3}, {3}, {}, {}, {}}),
            "# contact messages still to be sent to the owner (written by orvane)\n"
            "next 4\nwebhook 2\nwebhook 3\nmail 3\n");
  // The digest's lines come after every message line, so a file without them reads as before.
  EXPECT_EQ(encodeQueue({4, {2}, {}, 20818, {20818}, {20811}}),
            "# contact messages still to be sent to the owner (written by orvane)\n"
            "next 4\nwebhook 2\ndigest-week 20818\nwebhook-digest 20818\nmail-digest 20811\n");
}

TEST(QueueFile, RefusesAFileOfTheWrongShape) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "no \"next\" line"},
      {"webhook 3\n", "no \"next\" line"},
      {"next 4", "line 1: the file does not end with a line feed"},
      {"next 4\nnext 5\n", "line 2: a second \"next\""},
      {"next 4\nsms 3\n", "line 2: unknown word \"sms\""},
      {"next 4\ndigest-week 7\ndigest-week 14\n", "line 3: a second \"digest-week\""},
      {"next 4\nwebhook-digest 0\n", "line 2: expected a word, a blank and a positive number"},
      {"next 4\nwebhook -3\n", "line 2: expected a word, a blank and a positive number"},
      {"next 4\nwebhook 3x\n", "line 2: expected a word, a blank and a positive number"},
      {"next\n", "line 1: expected a word, a blank and a positive number"},
      {"next 99999999999999999999\n", "line 1: expected a word, a blank and a positive number"},
      {"\x01garbage\n", "line 1: expected a word, a blank and a positive number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto state = decodeQueue(c.text);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), c.error);
  }
}

}  // namespace
