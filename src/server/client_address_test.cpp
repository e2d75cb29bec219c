/*
 * Runs the three address helpers over tables of inputs and expected outputs, with no socket
 * involved. Each loop names its current row through SCOPED_TRACE, so a failed EXPECT_EQ tells
 * which row broke and the rows after it still run.
 */
#include "server/client_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using orvane::server::addressWithoutPort;
using orvane::server::firstForwardedFor;
using orvane::server::unmapIPv4;

TEST(AddressWithoutPort, DropsThePortOnly) {
  struct Case {
    const char* remoteAddr;
    const char* address;
  };
  const Case cases[] = {
      {"203.0.113.5:40001", "203.0.113.5"}, {"[2001:db8::7]:5000", "2001:db8::7"}, {"[::1]:80", "::1"},
      {"203.0.113.5", "203.0.113.5"},       {"2001:db8::7", "2001:db8::7"},        {"", ""},
      {"[::1", "::1"},
      // A bare IPv6 address keeps its last group: it is no port.
      {"::1", "::1"}, {"2001:db8::1:5000", "2001:db8::1:5000"}, {"::ffff:203.0.113.5", "::ffff:203.0.113.5"},
      {"[::ffff:203.0.113.5]:80", "::ffff:203.0.113.5"}, {"[]:80", ""}, {"host.example:80", "host.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remoteAddr);
    // A string_view compared with a const char* compares the characters, not the pointers.
    EXPECT_EQ(addressWithoutPort(c.remoteAddr), c.address);
  }
}

TEST(UnmapIPv4, GivesTheIPv4AddressAMappedOneStandsFor) {
  const struct {
    const char* address;
    const char* unmapped;
  } cases[] = {
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::ffff:203.0.113.5", "203.0.113.5"},
      {"203.0.113.5", "203.0.113.5"},
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"::127.0.0.1", "::127.0.0.1"},  // IPv4-compatible, not mapped: stays IPv6
      {"64:ff9b::203.0.113.5", "64:ff9b::cb00:7105"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(unmapIPv4(boost::asio::ip::make_address(c.address)).to_string(), c.unmapped);
  }
}

// An empty first field is not skipped in favour of a later one, and it differs from a field that
// starts with a comma: the former expects nullopt, the latter an empty text.
TEST(FirstForwardedFor, TakesTheFirstFieldUpToItsFirstComma) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> first;
  } cases[] = {
      {{}, std::nullopt},
      {{{"X-Forwarded-For", ""}}, std::nullopt},
      {{{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {{{"x-forwarded-for", "203.0.113.7, 198.51.100.2"}}, "203.0.113.7"},
      {{{"X-Forwarded-For", " 203.0.113.7 ,198.51.100.2"}}, " 203.0.113.7 "},
      {{{"X-Forwarded-For", ",198.51.100.2"}}, ""},
      {{{"X-Forwarded-For", ""}, {"X-Forwarded-For", "198.51.100.2"}}, std::nullopt},
      {{{"X-Forwarded-For", "198.51.100.2"}, {"X-Forwarded-For", "192.0.2.1"}}, "198.51.100.2"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    orvane::server::Headers headers;
    for (const auto& [name, value] : cases[i].headers) headers.add(name, value);
    const auto first = firstForwardedFor(headers);
    // Copied into an optional string so that both sides have one type, with nullopt and "" still
    // unequal.
    EXPECT_EQ(first ? std::optional<std::string>(*first) : std::nullopt, cases[i].first);
  }
}

}  // namespace
