// Host validation.
#include "tools/host.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::tools::hostErrorText;
using orvane::tools::sanitizeHost;

// Each case goes through trimming, the character and length check and the leading hyphen check of
// sanitizeHost. An empty error marks an input to be accepted; otherwise the message tells Required
// from Invalid.
TEST(SanitizeHost, AcceptsOrRefusesByTheWholeTrimmedText) {
  // 251 + 2 = 253 characters, the longest accepted. The first label is far beyond 63, which passes
  // because sanitizeHost sets no limit on single labels.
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
      // ASSERT leaves the test at the first wrong outcome, so *host below is read only when there
      // is a value. The streamed message is evaluated only on failure, when host holds an error.
      ASSERT_TRUE(host) << hostErrorText(host.error(), orvane::lang::Texts());
      EXPECT_EQ(*host, c.host);
    } else {
      ASSERT_FALSE(host) << *host;
      // The expected messages are the wording of a default-constructed Texts, so a change to that
      // wording must be repeated in the table.
      EXPECT_EQ(hostErrorText(host.error(), orvane::lang::Texts()), c.error);
    }
  }
}

}  // namespace
