/*
 * Table-driven checks of how a client's address is found, from cutting off a port to walking a
 * chain of proxies. The early tests take the helpers one at a time; the later ones build headers
 * and a proxy list and compare the visitor they lead to. Most rows run under a SCOPED_TRACE naming
 * their input and use EXPECT, so one failing row does not hide the rest. Parse results are
 * asserted first where later lines dereference them.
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
using orvane::server::TrustedProxies;
using orvane::server::visitorOf;
using orvane::server::unmapIPv4;

TEST(AddressWithoutPort, DropsThePortOnly) {
  struct Case {
    const char* remoteAddr;
    const char* address;
  };
  // The rows cover the three paths: brackets, exactly one colon, and none or several.
  // "2001:db8::1:5000" shows the ambiguous case, where the last group could pass for a port but
  // must stay.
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

// An empty first field gives nullopt even if a second one holds an address, whereas a leading
// comma gives an empty text: the field is there, only its first entry is blank.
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
    // Adding the pairs one by one keeps repeated names as separate fields, which the last two rows
    // depend on.
    for (const auto& [name, value] : cases[i].headers) headers.add(name, value);
    const auto first = firstForwardedFor(headers);
    // The view is copied into a string so that both sides are optionals of the same type.
    EXPECT_EQ(first ? std::optional<std::string>(*first) : std::nullopt, cases[i].first);
  }
}

TEST(TrustedProxies, HoldsAddressesAndPrefixesOfBothFamilies) {
  // Only the last entry is wrong: "0x" starts with a digit, but the length must be a number to its
  // end. The valid entries before it do not save the list.
  const auto proxies = TrustedProxies::parse(" 192.0.2.1 ,10.0.0.0/8,2001:db8:1::/48, fe80::1, 172.16.1.9/12, 0.0.0.0/0x");
  EXPECT_FALSE(proxies) << "a prefix length that is not a number";
  const auto parsed = TrustedProxies::parse(" 192.0.2.1 ,10.0.0.0/8,2001:db8:1::/48,, fe80::1, 172.16.1.9/12");
  ASSERT_TRUE(parsed) << parsed.error();
  const struct {
    const char* address;
    bool trusted;
  } cases[] = {
      {"192.0.2.1", true},          {"192.0.2.2", false},       {"::ffff:192.0.2.1", true},
      {"10.255.0.1", true},         {"11.0.0.1", false},        {"2001:db8:1:ffff::1", true},
      {"2001:db8:2::1", false},     {"fe80::1", true},          {"fe80::2", false},
      {"172.31.255.255", true},     {"172.32.0.0", false},      {"127.0.0.1", false},
      {"::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(parsed->contains(boost::asio::ip::make_address(c.address)), c.trusted);
  }
  const TrustedProxies loopback;
  EXPECT_TRUE(loopback.contains(boost::asio::ip::make_address("127.8.9.10")));
  EXPECT_TRUE(loopback.contains(boost::asio::ip::make_address("::ffff:127.0.0.1")));
  EXPECT_TRUE(loopback.contains(boost::asio::ip::make_address("::1")));
  EXPECT_FALSE(loopback.contains(boost::asio::ip::make_address("128.0.0.1")));
  EXPECT_FALSE(loopback.contains(boost::asio::ip::make_address("::2")));
  EXPECT_FALSE(TrustedProxies::parse("")->contains(boost::asio::ip::make_address("127.0.0.1")));
  EXPECT_TRUE(TrustedProxies::parse("0.0.0.0/0")->contains(boost::asio::ip::make_address("203.0.113.1")));
  // The IPv4 range of length 0 is kept as 96 bits of the mapped form, so an ordinary IPv6 address
  // falls outside it.
  EXPECT_FALSE(TrustedProxies::parse("0.0.0.0/0")->contains(boost::asio::ip::make_address("2001:db8::1")));
  EXPECT_TRUE(TrustedProxies::parse("::/0")->contains(boost::asio::ip::make_address("2001:db8::1")));
  for (const char* wrong : {"localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "1.2.3", "10.0.0.0/8/8", "/8"}) {
    SCOPED_TRACE(wrong);
    // A valid entry goes in front so that the error has to name the bad one, not merely the start
    // of the list.
    const auto refused = TrustedProxies::parse(std::string("127.0.0.1,") + wrong);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(wrong), std::string::npos) << refused.error();
  }
}

// Each hop appends the address it was reached from: only what the trusted hops appended is believed,
// so whatever a client writes first itself can never be taken for it.
TEST(VisitorOf, WalksForwardedForFromTheRightWhileTheHopsAreTrusted) {
  const auto proxies = TrustedProxies::parse("127.0.0.0/8, ::1, 10.0.0.0/8");
  ASSERT_TRUE(proxies);
  const struct {
    const char* remoteAddr;
    std::vector<const char*> forwarded;  // one field each
    const char* visitor;
  } cases[] = {
      {"203.0.113.9:4000", {}, "203.0.113.9"},
      {"203.0.113.9:4000", {"198.51.100.1"}, "203.0.113.9"},  // an untrusted peer names nobody
      {"[2001:db8::9]:4000", {"198.51.100.1"}, "2001:db8::9"},
      {"127.0.0.1:4000", {}, "127.0.0.1"},
      {"127.0.0.1:4000", {"198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1:4000", {"6.6.6.6, 198.51.100.1"}, "198.51.100.1"},  // a forged first entry
      {"127.0.0.1:4000", {"6.6.6.6, 198.51.100.1, 10.1.2.3"}, "198.51.100.1"},
      {"127.0.0.1:4000", {"6.6.6.6", "198.51.100.1, 10.1.2.3"}, "198.51.100.1"},
      {"127.0.0.1:4000", {"198.51.100.1", "10.1.2.3"}, "198.51.100.1"},
      {"127.0.0.1:4000", {"10.9.9.9, 127.0.0.2"}, "10.9.9.9"},  // every hop trusted: the first
      {"127.0.0.1:4000", {"6.6.6.6, not-an-ip"}, "127.0.0.1"},  // junk ends the walk at the last trusted hop
      {"127.0.0.1:4000", {"6.6.6.6, not-an-ip, 10.1.2.3"}, "10.1.2.3"},
      {"127.0.0.1:4000", {"6.6.6.6,, 10.1.2.3"}, "10.1.2.3"},
      {"127.0.0.1:4000", {"6.6.6.6, 198.51.100.1 x"}, "127.0.0.1"},
      {"127.0.0.1:4000", {""}, "127.0.0.1"},
      {"127.0.0.1:4000", {" \t198.51.100.1\t "}, "198.51.100.1"},
      {"127.0.0.1:4000", {"198.51.100.1:5555"}, "198.51.100.1"},
      {"127.0.0.1:4000", {"[2001:DB8::1]:5555"}, "2001:db8::1"},
      {"127.0.0.1:4000", {"2001:db8:0:0::1"}, "2001:db8::1"},
      {"127.0.0.1:4000", {"::ffff:198.51.100.1"}, "198.51.100.1"},
      {"[::1]:4000", {"198.51.100.1"}, "198.51.100.1"},
      {"[::ffff:127.0.0.1]:4000", {"198.51.100.1"}, "198.51.100.1"},
  };
  for (const auto& c : cases) {
    orvane::server::Headers headers;
    std::string trace = c.remoteAddr;
    // A row without fields adds no header at all, while {""} adds an empty one. Both give the
    // peer, but the second gets there through the walk, which ends at the blank entry.
    for (const char* field : c.forwarded) {
      headers.add("X-Forwarded-For", field);
      trace.append(" | ").append(field);
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(visitorOf(c.remoteAddr, headers, *proxies), c.visitor);
  }
}

// A header of thousands of entries that each would count as a client of their own ends at the first.
TEST(VisitorOf, JunkAndLongListsEndTheWalk) {
  orvane::server::Headers headers;
  std::string many;
  // This builds "x,x,...", 5000 entries in one field. The right-most "x" is no address, so the
  // walk ends on its first step and the peer, the last trusted hop, is the visitor.
  for (int i = 0; i < 5000; ++i) many.append(i == 0 ? "x" : ",x");
  headers.add("X-Forwarded-For", many);
  EXPECT_EQ(visitorOf("127.0.0.1:1", headers, TrustedProxies()), "127.0.0.1");
  orvane::server::Request req;
  req.remoteAddr = "127.0.0.1:1";
  req.headers = headers;
  EXPECT_EQ(req.visitor(), "127.0.0.1") << "a request no middleware has seen: the default proxies";
  req.visitorAddress = "198.51.100.7";
  EXPECT_EQ(req.visitor(), "198.51.100.7");
}

}  // namespace
