// Reading every setting: defaults, values refused with their reason, the owner's token.
#include "app/settings.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

using orvane::app::readSettings;

TEST(Settings, NothingSetTurnsNothingOn) {
  auto settings = readSettings([](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_FALSE(settings->delivery.notifies());
  EXPECT_FALSE(settings->contactGuard.limit);
  EXPECT_TRUE(settings->contactGuard.honeypot.empty());
  EXPECT_FALSE(settings->hideDotFiles);
  EXPECT_FALSE(settings->compression);
  EXPECT_FALSE(settings->ownerToken);
  EXPECT_EQ(settings->port, "8080");
  EXPECT_EQ(settings->dataDirectory, "./data");
  EXPECT_EQ(settings->siteRoot, ".");
}

TEST(Settings, PortIsTakenUnchanged) {
  const struct {
    const char* value;  // nullptr: unset
    const char* port;
  } cases[] = {{nullptr, "8080"}, {"", "8080"}, {"9090", "9090"}, {" 80", " 80"}, {"http", "http"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    auto settings = readSettings([&](const char* name) -> const char* {
      return std::string_view(name) == "PORT" ? c.value : nullptr;
    });
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->port, c.port);
  }
}

TEST(Settings, RefusalNamesTheVariableAndValue) {
  const struct {
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"ORVANE_NOTIFY_FORMAT", "xml", "ORVANE_NOTIFY_FORMAT=\"xml\": expected json or text"},
      {"ORVANE_NOTIFY_MAIL", "Owner <o@example.org>",
       "ORVANE_NOTIFY_MAIL=\"Owner <o@example.org>\": not a plain e-mail address (name@example.org)"},
      {"ORVANE_CONTACT_HONEYPOT", "Email", "ORVANE_CONTACT_HONEYPOT=\"Email\": a member the message itself uses"},
      {"ORVANE_NOTIFY_URL", "mailto:x@y", "ORVANE_NOTIFY_URL=\"mailto:x@y\": the URL must begin with http:// or https://"},
      {"ORVANE_OWNER_TOKEN_FILE", "/nonexistent/owner-token",
       "ORVANE_OWNER_TOKEN_FILE=\"/nonexistent/owner-token\": cannot read the token file: No such file or directory"},
      {"ORVANE_PUBLIC_STATS", "yes", "ORVANE_PUBLIC_STATS=\"yes\": expected 1 or 0"},
      {"ORVANE_DOT_FILES", "Hide", "ORVANE_DOT_FILES=\"Hide\": expected hide, or no value to serve dot files"},
      {"ORVANE_DOT_FILES", "serve", "ORVANE_DOT_FILES=\"serve\": expected hide, or no value to serve dot files"},
      {"ORVANE_COMPRESSION", "yes", "ORVANE_COMPRESSION=\"yes\": expected on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = readSettings([&](const char* name) -> const char* {
      return std::string_view(name) == c.name ? c.value : nullptr;
    });
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), c.error);
  }
}

// The owner's token from ORVANE_OWNER_TOKEN_FILE, or else from the credential systemd passed.
TEST(Settings, ReadsTheOwnerTokenFromItsFileOrTheCredentials) {
  std::string pattern = (std::filesystem::path(testing::TempDir()) / "settings-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string own = (dir / "own-token").string();
  std::ofstream(own) << "own-token-own-token-own-token\n";
  const std::filesystem::path credentials = dir / "credentials";
  std::filesystem::create_directory(credentials);
  const std::filesystem::path emptyCredentials = dir / "empty";
  std::filesystem::create_directory(emptyCredentials);
  std::ofstream(credentials / "owner-token") << "credential-credential-credential";

  const struct {
    std::map<std::string, std::string> env;
    const char* accepted;  // nullptr: no token
    bool publicStats;
  } cases[] = {
      {{}, nullptr, false},
      {{{"ORVANE_OWNER_TOKEN_FILE", own}}, "own-token-own-token-own-token", false},
      {{{"CREDENTIALS_DIRECTORY", credentials.string()}}, "credential-credential-credential", false},
      {{{"CREDENTIALS_DIRECTORY", credentials.string()}, {"ORVANE_OWNER_TOKEN_FILE", own}},
       "own-token-own-token-own-token", false},
      {{{"CREDENTIALS_DIRECTORY", emptyCredentials.string()}}, nullptr, false},
      {{{"ORVANE_OWNER_TOKEN_FILE", own}, {"ORVANE_PUBLIC_STATS", "1"}}, "own-token-own-token-own-token", true},
      {{{"ORVANE_OWNER_TOKEN_FILE", own}, {"ORVANE_PUBLIC_STATS", "0"}}, "own-token-own-token-own-token", false},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    auto settings = readSettings([&](const char* name) -> const char* {
      auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    });
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->publicStats, c.publicStats);
    ASSERT_EQ(settings->ownerToken.has_value(), c.accepted != nullptr);
    if (c.accepted) {
      EXPECT_TRUE(settings->ownerToken->matches(c.accepted));
      EXPECT_FALSE(settings->ownerToken->matches("credential-credential-credentiaX"));
    }
  }

  std::ofstream(credentials / "owner-token") << "short";
  auto shortCredential = readSettings([&](const char* name) -> const char* {
    return std::string_view(name) == "CREDENTIALS_DIRECTORY" ? credentials.c_str() : nullptr;
  });
  ASSERT_FALSE(shortCredential);
  EXPECT_EQ(shortCredential.error(), "CREDENTIALS_DIRECTORY=\"" + credentials.string() +
                                          "\": owner-token: the token must be 24 to 1024 characters long; it has 5");
  std::filesystem::remove_all(dir);
}

TEST(Settings, ReadsEveryRoute) {
  const std::map<std::string, std::string> env = {
      {"ORVANE_NOTIFY_URL", "https://ntfy.sh/x"}, {"ORVANE_NOTIFY_FORMAT", "text"},
      {"ORVANE_NOTIFY_MAIL", "owner@example.org"}, {"ORVANE_CONTACT_LIMIT", "3/60"},
      {"ORVANE_CONTACT_HONEYPOT", "website"},      {"ORVANE_NOTIFY_FIRST_RETRY_MS", "200"},
      {"ORVANE_DOT_FILES", "hide"},                {"ORVANE_COMPRESSION", "on"},
  };
  auto settings = readSettings([&](const char* name) -> const char* {
    auto found = env.find(name);
    return found == env.end() ? nullptr : found->second.c_str();
  });
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_TRUE(settings->delivery.webhook);
  EXPECT_EQ(settings->delivery.format, orvane::notify::WebhookFormat::Text);
  EXPECT_EQ(settings->delivery.mailTo, "owner@example.org");
  EXPECT_EQ(settings->contactGuard.limit->count, 3u);
  EXPECT_EQ(settings->contactGuard.honeypot, "website");
  EXPECT_EQ(settings->delivery.firstRetry, std::chrono::milliseconds(200));
  EXPECT_TRUE(settings->hideDotFiles);
  EXPECT_TRUE(settings->compression);
}

}  // namespace
