// The owner's token: what a token file may hold, the Bearer credential of a request, and the memory
// of failed attempts.
#include "notify/owner_gate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using orvane::notify::bearerCredential;
using orvane::notify::FailedAttempts;
using orvane::notify::OwnerToken;
namespace fs = std::filesystem;

constexpr const char* kToken = "k3Jd9_x-Qm2Lp8ZrT4vWs7Yb1Nc6Hf0GaEuIoPq5RtA";

TEST(BearerCredential, TakesOnlyOneBearerFieldWithACredential) {
  const struct {
    std::vector<std::pair<const char*, const char*>> fields;
    std::optional<std::string_view> credential;
  } cases[] = {
      {{{"Authorization", "Bearer abc"}}, "abc"},
      {{{"authorization", "bearer abc"}}, "abc"},
      {{{"Authorization", "BEARER  abc"}}, "abc"},
      {{{"Authorization", "Bearer abc def"}}, "abc def"},
      {{{"Authorization", "Bearer abc "}}, "abc "},
      {{}, std::nullopt},
      {{{"Authorization", ""}}, std::nullopt},
      {{{"Authorization", "Bearer"}}, std::nullopt},
      {{{"Authorization", "Bearer "}}, std::nullopt},
      {{{"Authorization", "Bearerabc"}}, std::nullopt},
      {{{"Authorization", "Basic YWxhZGRpbjpvcGVuc2VzYW1l"}}, std::nullopt},
      {{{"Authorization", "Bearer abc"}, {"Authorization", "Bearer abc"}}, std::nullopt},
      {{{"X-Authorization", "Bearer abc"}}, std::nullopt},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    orvane::server::Headers headers;
    for (const auto& [name, value] : c.fields) headers.add(name, value);
    EXPECT_EQ(bearerCredential(headers), c.credential);
  }
}

TEST(OwnerToken, MatchesOnlyItselfExactly) {
  auto token = OwnerToken::fromText(kToken);
  ASSERT_TRUE(token) << token.error();
  const std::string right = kToken;
  EXPECT_TRUE(token->matches(right));
  for (const std::string& wrong : {right + " ", right.substr(0, right.size() - 1), right + "A", " " + right,
                                   std::string(), std::string("K") + right.substr(1), right + right}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(token->matches(wrong));
  }
}

TEST(OwnerToken, RefusesShortLongAndUnprintableTokens) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {std::string(23, 'a'), "the token must be 24 to 1024 characters long; it has 23"},
      {"", "the token must be 24 to 1024 characters long; it has 0"},
      {std::string(1025, 'a'), "the token must be 24 to 1024 characters long; it has 1025"},
      {std::string(12, 'a') + " " + std::string(12, 'a'),
       "the token may hold only printable ASCII characters, without blanks"},
      {std::string(24, 'a') + "\t", "the token may hold only printable ASCII characters, without blanks"},
      {std::string(24, 'a') + "\xC3\xA9", "the token may hold only printable ASCII characters, without blanks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    auto token = OwnerToken::fromText(c.text);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), c.error);
  }
  EXPECT_TRUE(OwnerToken::fromText(std::string(24, '~')));
  EXPECT_TRUE(OwnerToken::fromText(std::string(1024, '!')));
}

class TokenFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(testing::TempDir()) / "owner-token-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& content) {
    const fs::path file = dir_ / "owner-token";
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  fs::path dir_;
};

TEST_F(TokenFile, OneLineEndIsNotPartOfTheToken) {
  for (const std::string& content : {std::string(kToken), std::string(kToken) + "\n", std::string(kToken) + "\r\n"}) {
    SCOPED_TRACE(content.size());
    auto token = OwnerToken::fromFile(write(content));
    ASSERT_TRUE(token) << token.error();
    EXPECT_TRUE(token->matches(kToken));
  }
  auto twoLines = OwnerToken::fromFile(write(std::string(kToken) + "\n\n"));
  EXPECT_FALSE(twoLines);
}

TEST_F(TokenFile, RefusalsSayWhyWithoutTheContent) {
  auto missing = OwnerToken::fromFile(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot read the token file: No such file or directory");

  auto directory = OwnerToken::fromFile(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "cannot read the token file: Is a directory");

  auto huge = OwnerToken::fromFile(write(std::string(5000, 'x')));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "the token must be 24 to 1024 characters long; the file holds more");

  auto secret = OwnerToken::fromFile(write("short-secret-text\n"));
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().find("short-secret"), std::string::npos) << secret.error();

  if (::geteuid() != 0) {  // root reads whatever the mode says
    const fs::path locked = write(kToken);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    auto unreadable = OwnerToken::fromFile(locked);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "cannot read the token file: Permission denied");
  }
}

TEST(FailedAttempts, TenFailuresKeepTheAddressOutForTheWindow) {
  FailedAttempts failures;
  const auto start = FailedAttempts::Clock::now();
  for (int n = 0; n < 9; ++n) failures.recordFailure("203.0.113.7", start + std::chrono::seconds(n));
  EXPECT_FALSE(failures.blockedFor("203.0.113.7", start + 10s));
  failures.recordFailure("203.0.113.7", start + 60s);
  // The oldest failure leaves the window 10 minutes after it was made.
  EXPECT_EQ(failures.blockedFor("203.0.113.7", start + 60s), std::chrono::seconds(540));
  EXPECT_EQ(failures.blockedFor("203.0.113.7", start + 599s), std::chrono::seconds(1));
  EXPECT_FALSE(failures.blockedFor("198.51.100.9", start + 60s)) << "other addresses are not kept out";
  // Asking counts nothing, and failures while kept out add nothing.
  for (int n = 0; n < 50; ++n) (void)failures.blockedFor("198.51.100.9", start + 60s);
  EXPECT_FALSE(failures.blockedFor("198.51.100.9", start + 61s));
  failures.recordFailure("203.0.113.7", start + 100s);
  EXPECT_FALSE(failures.blockedFor("203.0.113.7", start + 600s));
}

}  // namespace
