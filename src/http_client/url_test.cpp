// Taking apart http and https URLs: the parts of each, and what is refused.
#include "http_client/url.hpp"

#include <gtest/gtest.h>

namespace {

using orvane::http_client::parseHttpUrl;

TEST(HttpUrl, TakesApartHttpAndHttpsUrls) {
  // Beside the plain forms, the table covers a scheme in capitals with the host's case kept, a
  // query without a path, and IPv6, where the brackets go from host but stay in hostHeader.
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
    auto target = parseHttpUrl(c.url);
    // ASSERT, not EXPECT: the lines below read the parts through target, which holds none after an
    // error.
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->tls, c.tls);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->target, c.target);
    EXPECT_EQ(target->hostHeader, c.hostHeader);
  }
}

TEST(HttpUrl, RefusesWhatItCannotUse) {
  // The entries fail at different steps: the scheme, the characters, the fragment, the user name,
  // the bracket, the host and the port. Only the refusal is checked, not its wording, so a new
  // entry should have a single thing wrong with it.
  const char* urls[] = {
      "ftp://example.org/",       "example.org",           "https://",          "https://user:pw@example.org/",
      "https://example.org:0/",   "https://example.org:x/", "https://ex ample.org", "https://example.org/\r\nX: y",
      "https://example.org/#top", "https://[::1/",         "https://example.org:/", "https://exa%mple.org/",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(parseHttpUrl(url));
  }
}

}  // namespace
