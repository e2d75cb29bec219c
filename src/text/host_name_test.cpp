/*
 * Checks the strict and the loose host name rules against literal names, with both sides of the
 * 253-character limit in each test. The strict test expects the exact problem, so it also pins
 * which check answers first; the loose one expects only yes or no.
 */
#include "text/host_name.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using orvane::text::HostNameProblem;
using orvane::text::hostNameProblem;
using orvane::text::isLooseHostName;

TEST(HostName, DnsNamesAreLabelsOfLettersDigitsAndInnerHyphens) {
  const std::string longest(63, 'a');
  // Three labels of 63, three dots and 61 more make 189 + 3 + 61 = 253. One more "b" gives a last
  // label of 62, still allowed, so only the total length can refuse it.
  const std::string name253 = longest + "." + longest + "." + longest + "." + std::string(61, 'b');
  const struct {
    std::string name;
    std::optional<HostNameProblem> problem;
  } cases[] = {
      {"example.org", std::nullopt},
      {"a", std::nullopt},
      {"Mail-1.Example.ORG", std::nullopt},
      {"xn--bcher-kva.example", std::nullopt},
      {longest + ".org", std::nullopt},
      {name253, std::nullopt},
      {"", HostNameProblem::Empty},
      {name253 + "b", HostNameProblem::TooLong},
      {longest + "a.org", HostNameProblem::BadLabel},
      {"example..org", HostNameProblem::BadLabel},
      {".example.org", HostNameProblem::BadLabel},
      {"example.org.", HostNameProblem::BadLabel},
      {"-example.org", HostNameProblem::HyphenAtEdge},
      {"example-.org", HostNameProblem::HyphenAtEdge},
      {"exa_mple.org", HostNameProblem::BadCharacter},
      {"example.org:80", HostNameProblem::BadCharacter},
      {"b\xC3\xBC" "cher.example", HostNameProblem::BadCharacter},
      {"exa mple.org", HostNameProblem::BadCharacter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostNameProblem(c.name), c.problem);
  }
}

TEST(HostName, LooseNamesAllowUnderscoresAndAnyDotsUpTo253) {
  EXPECT_TRUE(isLooseHostName("_dmarc.example.org"));
  EXPECT_TRUE(isLooseHostName("my_host"));
  // Passes because the loose check looks at single characters and never splits labels: edge
  // hyphens and empty labels go unnoticed.
  EXPECT_TRUE(isLooseHostName("-odd-.."));
  EXPECT_TRUE(isLooseHostName(std::string(253, 'a')));
  EXPECT_FALSE(isLooseHostName(std::string(254, 'a')));
  EXPECT_FALSE(isLooseHostName(""));
  EXPECT_FALSE(isLooseHostName("exa mple"));
  EXPECT_FALSE(isLooseHostName("example.org:80"));
  EXPECT_FALSE(isLooseHostName("b\xC3\xBC" "cher"));
}

}  // namespace
