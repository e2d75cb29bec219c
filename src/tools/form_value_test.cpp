// Reading a value from the query string.
#include "tools/form_value.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tools/host.hpp"

namespace {

using orvane::tools::formValue;
using orvane::tools::sanitizeHost;

// Runs raw query strings through formValue with the name "host", then feeds one result on to
// sanitizeHost. Pairs are split before they are decoded, so "%2B" yields a plus that stays, while
// a literal "+" turns into a blank.
TEST(FormValue, TakesTheFirstWellFormedPairOfThatName) {
  const struct {
    const char* query;
    const char* value;
  } cases[] = {
      {"", ""},
      {"host=example.com", "example.com"},
      {"host=a&host=b", "a"},
      {"x=1&host=b&host=c", "b"},
      {"host=%20192.0.2.1", " 192.0.2.1"},
      {"host=a+b", "a b"},
      {"host=a%2Bb", "a+b"},
      {"h%6Fst=x", "x"},
      {"host", ""},
      {"host=", ""},
      {"host=a=b", "a=b"},
      {"host=127.0.0.1;ls", ""},
      {"host=a;b&host=c", "c"},
      {"host=%zz&host=c", "c"},
      {"host=%2", ""},
      {"ho%st=a&host=d", "d"},
      {"&&host=e&", "e"},
      {"HOST=f", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "query: '" << c.query << "'");
    // An absent name and an empty value both give "", so "HOST=f" and "host=" expect the same.
    EXPECT_EQ(formValue(c.query, "host"), c.value);
  }
}

TEST(SanitizeHost, DecodedQueryValueWithEncodedBlankIsAccepted) {
  auto host = sanitizeHost(formValue("host=%20192.0.2.1", "host"));
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, "192.0.2.1");
}

}  // namespace
