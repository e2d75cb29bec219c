// The identity report's address choice, visitor address and time text.
#include "tools/identity.hpp"

#include <gtest/gtest.h>

namespace {

namespace ip = boost::asio::ip;
using orvane::tools::clientAddress;
using orvane::tools::identityTime;
using orvane::tools::InterfaceEntry;
using orvane::tools::serverAddressText;

// Checks the three parts of the identity report that can be computed from plain values: the
// server's address from a list of interface entries, the visitor's address from request headers,
// and the time text from a filled-in std::tm. No test reads the machine's interfaces, clock or
// time zone, so the results are the same everywhere.
TEST(ServerAddress, FirstNonLoopbackIPv4InListOrder) {
  const InterfaceEntry none;  // a link-layer entry
  const InterfaceEntry lo4 = ip::make_address("127.0.0.1");
  const InterfaceEntry lo4b = ip::make_address("127.8.9.10");
  const InterfaceEntry lo6 = ip::make_address("::1");
  const InterfaceEntry v6 = ip::make_address("2001:db8::5");
  const InterfaceEntry linkLocal6 = ip::make_address("fe80::1");
  const InterfaceEntry a = ip::make_address("192.0.2.10");
  const InterfaceEntry b = ip::make_address("198.51.100.7");
  const InterfaceEntry mapped = ip::make_address("::ffff:203.0.113.9");
  const InterfaceEntry mappedLoopback = ip::make_address("::ffff:127.0.0.1");
  const struct {
    std::vector<InterfaceEntry> entries;
    const char* expected;
  } cases[] = {
      {{}, "unknown"},
      {{none, lo4, lo6}, "unknown"},
      {{lo4b, v6, linkLocal6}, "unknown"},
      {{lo4, a}, "192.0.2.10"},
      {{none, lo4, a, b}, "192.0.2.10"},
      {{v6, b, a}, "198.51.100.7"},
      {{lo6, mapped, a}, "203.0.113.9"},
      {{mappedLoopback, b}, "198.51.100.7"},
      {{ip::make_address("10.0.0.1")}, "10.0.0.1"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(serverAddressText(cases[i].entries), cases[i].expected);
  }
}

TEST(ClientAddress, FirstForwardedEntryOrRemoteAddress) {
  const struct {
    // A list of pairs, not a map, lets a row repeat a header name in a set order.
    std::vector<std::pair<std::string, std::string>> headers;
    const char* expected;
  } cases[] = {
      {{}, "203.0.113.5:51234"},
      {{{"X-Forwarded-For", "203.0.113.7, 198.51.100.2"}}, "203.0.113.7"},
      {{{"x-forwarded-for", "203.0.113.7"}}, "203.0.113.7"},
      {{{"X-Forwarded-For", "203.0.113.7 ,198.51.100.2"}}, "203.0.113.7 "},
      {{{"X-Forwarded-For", ",198.51.100.2"}}, ""},
      {{{"X-Forwarded-For", "not an address"}}, "not an address"},
      {{{"X-Forwarded-For", ""}}, "203.0.113.5:51234"},
      {{{"X-Forwarded-For", ""}, {"X-Forwarded-For", "198.51.100.2"}}, "203.0.113.5:51234"},
      {{{"X-Forwarded-For", "198.51.100.2"}, {"X-Forwarded-For", "192.0.2.1"}}, "198.51.100.2"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    orvane::server::Request req;
    req.remoteAddr = "203.0.113.5:51234";
    for (const auto& [name, value] : cases[i].headers) req.headers.add(name, value);
    EXPECT_EQ(clientAddress(req), cases[i].expected);
  }
}

TEST(IdentityTime, ZoneAbbreviationOrNumericOffset) {
  // Arrays, because a string literal does not convert to the table's non-const char pointer.
  char wib[] = "WIB";
  char utc[] = "UTC";
  char empty[] = "";
  const struct {
    char* zone;
    // Seconds east of UTC. For -(3 * 3600 + 30 * 60) = -12600 the sign is split off first, leaving
    // 210 minutes: 3 hours and 30 minutes, hence "-0330".
    long offset;
    const char* expected;
  } cases[] = {
      {wib, 7 * 3600, "2025-01-02 03:04:05 WIB"},
      {utc, 0, "2025-01-02 03:04:05 UTC"},
      {empty, 7 * 3600, "2025-01-02 03:04:05 +0700"},
      {nullptr, -(3 * 3600 + 30 * 60), "2025-01-02 03:04:05 -0330"},
      {empty, 0, "2025-01-02 03:04:05 +0000"},
      {empty, 5 * 3600 + 45 * 60, "2025-01-02 03:04:05 +0545"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so 125 and 0 mean January 2025.
    local.tm_year = 125;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 3;
    local.tm_min = 4;
    local.tm_sec = 5;
    // Set for named zones too, which shows that an abbreviation wins over the offset.
    local.tm_gmtoff = c.offset;
    local.tm_zone = c.zone;
    EXPECT_EQ(identityTime(local), c.expected);
  }
}

}  // namespace
