// Base64 in both alphabets: the test vectors of every padding length and the characters that differ.
#include "text/base64.hpp"

#include <gtest/gtest.h>

namespace {

using orvane::text::base64;
using orvane::text::base64url;

TEST(Base64, EncodesEveryLengthOfTheLastGroup) {
  const struct {
    std::string_view bytes;
    const char* padded;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string_view("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string_view("\x00\x00", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(base64(c.bytes), c.padded);
    EXPECT_EQ(base64url(c.bytes), c.url);
  }
}

}  // namespace
