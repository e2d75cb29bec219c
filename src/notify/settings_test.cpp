// Taking apart the texts of the notification and spam-guard settings: URLs and limits.
#include "notify/settings.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

using orvane::notify::parseContactLimit;
using orvane::notify::parseWebhookUrl;

TEST(WebhookUrl, TakesApartHttpAndHttpsUrls) {
  const struct {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* hostHeader;
  } cases[] = {
      {"https://ntfy.sh/orvane-owner", true, "ntfy.sh", "443", "/orvane-owner", "ntfy.sh"},
      {"http://127.0.0.1:8081/hook?x=1", false, "127.0.0.1", "8081", "/hook?x=1", "127.0.0.1:8081"},
      {"HTTP://Example.org", false, "Example.org", "80", "/", "Example.org"},
      {"http://example.org?q", false, "example.org", "80", "/?q", "example.org"},
      {"https://[::1]:9443/h", true, "::1", "9443", "/h", "[::1]:9443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = parseWebhookUrl(c.url);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->tls, c.tls);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->target, c.target);
    EXPECT_EQ(target->hostHeader, c.hostHeader);
  }
}

TEST(WebhookUrl, RefusesWhatItCannotUse) {
  const char* urls[] = {
      "ftp://example.org/",       "example.org",           "https://",          "https://user:pw@example.org/",
      "https://example.org:0/",   "https://example.org:x/", "https://ex ample.org", "https://example.org/\r\nX: y",
      "https://example.org/#top", "https://[::1/",         "https://example.org:/", "https://exa%mple.org/",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(parseWebhookUrl(url));
  }
}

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
