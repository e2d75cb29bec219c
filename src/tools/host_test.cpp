// Host validation and reading the host from the query string.
#include "tools/host.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::tools::formValue;
using orvane::tools::hostErrorText;
using orvane::tools::sanitizeHost;
using orvane::tools::trimSpace;

TEST(SanitizeHost, AcceptsOrRefusesByTheWholeTrimmedText) {
  const std::string allowed253 = std::string(251, 'a') + ".b";
  const std::string allowed254 = allowed253 + "c";
  const struct {
    std::string input;
    std::string host;   // expected host when accepted
    std::string error;  // expected message when refused
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", ""},
      {"example.com", "example.com", ""},
      {"  example.com\n", "example.com", ""},
      {"\t\r\v\fexample.com \n", "example.com", ""},
      {"\xC2\xA0" "example.com\xE3\x80\x80", "example.com", ""},  // U+00A0 and U+3000 around
      {allowed253, allowed253, ""},
      {".example.com.", ".example.com.", ""},
      {"a-b", "a-b", ""},
      {allowed254, "", "host tidak valid"},
      {"", "", "host diperlukan"},
      {" \t\n ", "", "host diperlukan"},
      {"\xE2\x80\x83", "", "host diperlukan"},  // U+2003 EM SPACE alone
      {"a b", "", "host tidak valid"},
      {"a;b", "", "host tidak valid"},
      {"127.0.0.1;reboot", "", "host tidak valid"},
      {"a_b", "", "host tidak valid"},
      {"a:b", "", "host tidak valid"},
      {"a/b", "", "host tidak valid"},
      {"caf\xC3\xA9.com", "", "host tidak valid"},
      {"\xC3\xA9", "", "host tidak valid"},
      {"::1", "", "host tidak valid"},
      {"2001:db8::1", "", "host tidak valid"},
      {"-c", "", "host tidak valid"},
      {" -c", "", "host tidak valid"},
      {"-example.com", "", "host tidak valid"},
      {"a\nb", "", "host tidak valid"},
      {"a\xFF", "", "host tidak valid"},
      {std::string("a\0b", 3), "", "host tidak valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: '" << c.input << "'");
    auto host = sanitizeHost(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(host) << hostErrorText(host.error());
      EXPECT_EQ(*host, c.host);
    } else {
      ASSERT_FALSE(host) << *host;
      EXPECT_EQ(hostErrorText(host.error()), c.error);
    }
  }
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpacesButNotOtherBytes) {
  const struct {
    std::string input;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" x ", "x"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},      // U+2028, U+2029
      {"\xC2\x85x\xE2\x80\x8A", "x"},          // U+0085, U+200A
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // U+200B ZERO WIDTH SPACE is no white space
      {"x\xA0", "x\xA0"},                      // a lone continuation byte is not U+00A0
      {"\xE1\x9A\x80 a b \xE2\x81\x9F", "a b"},  // U+1680, U+205F
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: '" << c.input << "'");
    EXPECT_EQ(trimSpace(c.input), c.trimmed);
  }
}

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
    EXPECT_EQ(formValue(c.query, "host"), c.value);
  }
}

TEST(SanitizeHost, DecodedQueryValueWithEncodedBlankIsAccepted) {
  auto host = sanitizeHost(formValue("host=%20192.0.2.1", "host"));
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, "192.0.2.1");
}

}  // namespace
