// White space: the property's members, trimming at both ends, and blank texts.
#include "text/white_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace orvane::text;

TEST(WhiteSpace, HoldsExactlyTheUnicodeWhiteSpaceCharacters) {
  for (char32_t cp = 0; cp < 0x3100; ++cp) {
    const bool expected = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                          (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                          cp == 0x205F || cp == 0x3000;
    EXPECT_EQ(isWhiteSpace(cp), expected) << "U+" << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(WhiteSpace, BlankMeansOnlyUnicodeWhiteSpace) {
  const struct {
    std::string text;
    bool blank;
  } cases[] = {
      {"", true},
      {"   ", true},
      {" \t\n\v\f\r", true},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       true},
      {" a ", false},
      {"\xE2\x80\x8B", false},  // zero-width space is no white space
      {"\xE1\xA0\x8E", false},  // nor is the Mongolian vowel separator
      {" \xFF ", false},        // a stray byte is text
      {std::string("\0", 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text: '" << c.text << "'");
    EXPECT_EQ(isBlank(c.text), c.blank);
  }
}

TEST(WhiteSpace, TrimsBothEndsButNoInvalidByte) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"a", "a"},
      {" \t a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is no white space
      {" \xFF ", "\xFF"},
      {"x\xC2", "x\xC2"},
      {"\xF0\x9F\xC2\xA0", "\xF0\x9F"},
      {"\xE2\x80\x80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text: '" << c.in << "'");
    EXPECT_EQ(trim(c.in), c.out);
    EXPECT_EQ(isBlank(c.in), c.out.empty());
    EXPECT_EQ(startsWithWhiteSpace(c.in), !c.in.empty() && (c.out.empty() || c.in.find(c.out) != 0));
    EXPECT_EQ(endsWithWhiteSpace(c.in), !c.in.empty() && (c.out.empty() || c.in.rfind(c.out) + c.out.size() != c.in.size()));
  }
}

TEST(WhiteSpace, TrimRemovesAsciiAndUnicodeSpacesButNotOtherBytes) {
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
    EXPECT_EQ(trim(c.input), c.trimmed);
  }
}

TEST(WhiteSpace, TrimBlanksTakesOnlyBlanksAndTabs) {
  const struct {
    std::string input;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {" bytes=0-1\t", "bytes=0-1"},
      {"\tchunked , gzip ", "chunked , gzip"},
      {"a b", "a b"},
      {"\r\nx\n", "\r\nx\n"},                  // line ends are no optional white space
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // nor U+00A0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: '" << c.input << "'");
    EXPECT_EQ(trimBlanks(c.input), c.trimmed);
  }
}

}  // namespace
