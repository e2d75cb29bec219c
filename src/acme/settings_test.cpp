// Taking apart the automatic-certificate settings: the names and the days before expiry.
#include "acme/settings.hpp"

#include <gtest/gtest.h>

namespace {

using orvane::acme::parseDomains;
using orvane::acme::parseRenewBefore;

// Checks both setting parsers with tables of texts, comparing accepted names in order and refused
// ones by their full error text. A reworded message in the parser therefore has to be changed here
// too. The accepted rows cover blanks around names, mixed case, and labels with inner hyphens or
// digits.
TEST(AcmeDomains, KeepsNamesInOrderInLowerCase) {
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"example.org", {"example.org"}},
      {"example.org,www.example.org", {"example.org", "www.example.org"}},
      {" Example.ORG , www.example.org ", {"example.org", "www.example.org"}},
      {"xn--bcher-kva.example,a-b.c9.example", {"xn--bcher-kva.example", "a-b.c9.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto names = parseDomains(c.text);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, c.names);
  }
}

TEST(AcmeDomains, RefusesWhatCannotBeInACertificate) {
  // Each row breaks one rule. The errors quote the name after trimming and lowering, which is why
  // the last row reports "example.org" although the repeat was written in capitals.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"example.org,", "\"\": an empty name"},
      {"localhost", "\"localhost\": not a full domain name (example.org)"},
      {"*.example.org",
       "\"*.example.org\": only letters, digits, hyphens and dots (wildcards need another kind of "
       "challenge)"},
      {"exa mple.org",
       "\"exa mple.org\": only letters, digits, hyphens and dots (wildcards need another kind of "
       "challenge)"},
      {"example..org", "\"example..org\": a label is empty or longer than 63 characters"},
      {"-a.example.org", "\"-a.example.org\": a label begins or ends with a hyphen"},
      {"example.org,EXAMPLE.org", "\"example.org\": named twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto names = parseDomains(c.text);
    // Stops before error() is read, as an accepted list has none.
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), c.error);
  }
}

TEST(AcmeRenewBefore, TakesWholeDaysFromOneToTenYears) {
  EXPECT_EQ(*parseRenewBefore("30"), std::chrono::days(30));
  EXPECT_EQ(*parseRenewBefore("3650"), std::chrono::days(3650));
  // Both neighbours of the range, then texts that are not purely a number; " 30" shows that blanks
  // are not trimmed here, unlike those around domain names.
  for (const char* text : {"0", "3651", "-1", "30d", "", " 30"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseRenewBefore(text));
  }
}

}  // namespace
