/*
 * Checks httpsLocation with a table of hosts, targets and ports, comparing each result with the
 * expected address or with none. Accepted rows come first, then refused hosts and targets, and two
 * checks after the loop pin the longest name. The function works on plain strings, so no server or
 * request is needed.
 */
#include "server/middleware.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using orvane::server::httpsLocation;

TEST(HttpsLocation, IsMadeFromTheHostWithoutItsPortAndTheTargetAsItCame) {
  const struct {
    // A view rather than a C string, so that the row with a NUL byte can give its length, 3;
    // otherwise it would end after "a".
    std::string_view host;
    std::string_view target;
    std::string_view port;
    std::optional<std::string> location;
  } cases[] = {
      {"example.org", "/", "443", "https://example.org/"},
      {"example.org:80", "/a/b?x=1&y=%20", "443", "https://example.org/a/b?x=1&y=%20"},
      {"example.org:8080", "/p", "8443", "https://example.org:8443/p"},
      {"Example.ORG", "/", "443", "https://Example.ORG/"},
      {"127.0.0.1:8080", "/x", "443", "https://127.0.0.1/x"},
      {"[::1]:8080", "/x", "8443", "https://[::1]:8443/x"},
      {"[2001:db8::1]", "/", "443", "https://[2001:db8::1]/"},
      {"my_host-1.example", "/", "443", "https://my_host-1.example/"},
      {"example.org:", "/", "443", "https://example.org/"},
      {"", "/", "443", std::nullopt},
      {":80", "/", "443", std::nullopt},
      {"exa mple.org", "/", "443", std::nullopt},
      {"example.org/evil", "/", "443", std::nullopt},
      {"user@example.org", "/", "443", std::nullopt},
      {"example.org:80:80", "/", "443", std::nullopt},
      {"example.org:8o", "/", "443", std::nullopt},
      {"example.org:1234567", "/", "443", std::nullopt},
      {"[::1", "/", "443", std::nullopt},
      {"[]", "/", "443", std::nullopt},
      {"[::1]x", "/", "443", std::nullopt},
      {"[fe80::1%eth0]", "/", "443", std::nullopt},
      {"example.org\r\nX: y", "/", "443", std::nullopt},
      {std::string_view("a\0b", 3), "/", "443", std::nullopt},
      {"example.org", "*", "443", std::nullopt},
      {"example.org", "http://other.example/", "443", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share one EXPECT_EQ.
    SCOPED_TRACE(std::string(c.host) + " " + std::string(c.target));
    EXPECT_EQ(httpsLocation(c.host, c.target, c.port), c.location);
  }
  // 253 characters is the longest name taken and 254 the shortest refused for its length, so a
  // limit off by one fails here.
  EXPECT_EQ(httpsLocation(std::string(253, 'a'), "/", "443"), "https://" + std::string(253, 'a') + "/");
  EXPECT_EQ(httpsLocation(std::string(254, 'a'), "/", "443"), std::nullopt);
}

}  // namespace
