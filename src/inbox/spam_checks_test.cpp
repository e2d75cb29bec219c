// The spam checks: links counted, the form's stamp signed and timed, the same text remembered.
#include "inbox/spam_checks.hpp"

#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace {

using orvane::inbox::SpamChecks;

// Checks each spam check by itself, calling the methods directly instead of through the contact
// endpoint's hooks. Clock values are passed in, so that the edges of the three-second and one-day
// limits are tested exactly and without waiting. Only the key test touches the disk, in a scratch
// directory.
TEST(SpamChecks, LinksAreCountedOncePerAddress) {
  const struct {
    const char* text;
    std::size_t links;
  } cases[] = {
      {"no link here", 0},
      {"see http://a.example and HTTPS://b.example", 2},
      {"https://www.example.org is one", 1},
      {"www.a.example www.b.example", 2},
      {"httpx://no", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(orvane::inbox::countLinks(c.text), c.links) << c.text;
}

TEST(SpamChecks, AFormStampIsGoodFromThreeSecondsToADayAndOnlyWhenSignedHere) {
  SpamChecks checks({}, {1, 2, 3});
  // A second key, to show that a stamp signed under one is refused under the other.
  SpamChecks other({}, {9});
  const std::time_t t = 1'700'000'000;
  const std::string token = checks.issueToken(t);
  // tokenProblem() gives a reason when it refuses, so true means refused here and false means
  // accepted.
  EXPECT_TRUE(checks.tokenProblem(token, t + 2));
  EXPECT_FALSE(checks.tokenProblem(token, t + 3));
  EXPECT_FALSE(checks.tokenProblem(token, t + 24 * 3600));
  EXPECT_TRUE(checks.tokenProblem(token, t + 24 * 3600 + 1));
  EXPECT_TRUE(other.tokenProblem(token, t + 10));
  // The time is moved back 100 s under the old signature. Its age would be 110 s, well within the
  // limits, so only the signature can refuse it.
  EXPECT_TRUE(checks.tokenProblem(std::to_string(t - 100) + token.substr(token.find('.')), t + 10));
  EXPECT_TRUE(checks.tokenProblem("", t));
  EXPECT_TRUE(checks.tokenProblem("garbage", t));
}

TEST(SpamChecks, TheSameTextFromOneVisitorIsADuplicateForADay) {
  SpamChecks checks({}, {});
  const auto t0 = SpamChecks::Clock::now();
  const orvane::messages::ContactMessage m{12, "Ana", "a@x", "", "hello", ""};
  EXPECT_FALSE(checks.duplicateOf("192.0.2.1", m, t0));
  checks.remember("192.0.2.1", m, t0);
  // The answer is the ID given to remember(), not just a yes.
  EXPECT_EQ(checks.duplicateOf("192.0.2.1", m, t0 + std::chrono::hours(23)), 12);
  EXPECT_FALSE(checks.duplicateOf("192.0.2.1", m, t0 + std::chrono::hours(24)));
  // Asked at the moment of sending, so only the other address can make the difference.
  EXPECT_FALSE(checks.duplicateOf("192.0.2.2", m, t0));
  auto changed = m;
  changed.Message = "hello!";
  EXPECT_FALSE(checks.duplicateOf("192.0.2.1", changed, t0));
}

TEST(SpamChecks, TheFormKeyIsMadeOnceWithModeSixHundred) {
  orvane::testing::ScratchDir dir;
  const auto file = dir.path() / "form-token.key";
  auto first = orvane::inbox::formTokenKey(file);
  ASSERT_TRUE(first) << first.error();
  // The mask leaves out the file type, and equality also proves that group and others have no
  // rights.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto second = orvane::inbox::formTokenKey(file);
  ASSERT_TRUE(second);
  // Equal bytes show that the second call read the file instead of making a new key.
  EXPECT_EQ(*first, *second);
}

}  // namespace
