// Blank tests, refused control characters, log escaping and UTF-8 repair of contact texts.
#include "messages/text_checks.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvane::messages;

TEST(TextChecks, BlankMeansOnlyUnicodeWhiteSpace) {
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

TEST(TextChecks, FindsTheFirstControlCharacterTheFileCannotHold) {
  orvane::toon::ContactMessage message{0, "Ana\t", "a@b\r\n", "x\x7F", "caf\xC3\xA9", "\x01 ignored"};
  EXPECT_EQ(refusedControlCharacter(message), std::nullopt);  // created_at is replaced, never checked
  message.Subject = "bell\a and escape\x1B";
  EXPECT_EQ(refusedControlCharacter(message), U'\a');
  message.Subject.clear();
  message.Message = std::string("nul\0", 4);
  EXPECT_EQ(refusedControlCharacter(message), U'\0');
  message.Message = "\x1F";
  message.Name = "\x0B";
  EXPECT_EQ(refusedControlCharacter(message), U'\x0B');
}

TEST(TextChecks, LogCopyHasNoLineBreakOrControlLeft) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"Ana Maria", "Ana Maria"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"x\x1B[31my\x7F", "x\\x1B[31my\\x7F"},
      {std::string("\0", 1), "\\x00"},
      {"\xC2\x85next", "\\u0085next"},
      {"caf\xC3\xA9 \xE2\x80\xA8 \\n", "caf\xC3\xA9 \xE2\x80\xA8 \\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeControlsForLog(c.in), c.out);
  }
}

TEST(TextChecks, RepairReplacesEachByteOutsideWellFormedUtf8) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82" "A", "\xEF\xBF\xBD\xEF\xBF\xBD" "A"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(repairUtf8(c.in), c.out);
  }
}

}  // namespace
