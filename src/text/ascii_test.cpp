#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace orvane::text;

TEST(Ascii, ChangesTheCaseOfAsciiLettersOnly) {
  const struct {
    char in;
    char lower;
    char upper;
  } cases[] = {
      {'A', 'a', 'A'}, {'Z', 'z', 'Z'}, {'a', 'a', 'A'}, {'z', 'z', 'Z'}, {'m', 'm', 'M'},
      {'@', '@', '@'},  // just below 'A'
      {'[', '[', '['},  // just above 'Z'
      {'`', '`', '`'},  // just below 'a'
      {'{', '{', '{'},  // just above 'z'
      {'0', '0', '0'}, {'-', '-', '-'}, {'\0', '\0', '\0'},
      {'\xC4', '\xC4', '\xC4'},  // a byte of a UTF-8 sequence (U+00C4 begins with it)
      {'\xE4', '\xE4', '\xE4'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(c.in)));
    EXPECT_EQ(asciiLower(c.in), c.lower);
    EXPECT_EQ(asciiUpper(c.in), c.upper);
  }
}

TEST(Ascii, EqualsIgnoringCaseComparesEveryOtherByteExactly) {
  const struct {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"chunked", "chunked", true},
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"bytes", "Bytes ", false},  // lengths differ
      {"chunked", "chunkee", false},
      {"a@", "A`", false},          // '@' and '`' are one case step apart but no letters
      {"[", "{", false},
      {"\xC3\xA4", "\xC3\x84", false},  // ä and Ä: not ASCII, so not folded
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.a << "' vs '" << c.b << "'");
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal);
    EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal);
  }
}

}  // namespace
