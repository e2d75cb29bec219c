// Refused control characters and log escaping of contact texts.
#include "messages/text_checks.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvane::messages;

// Checks which control characters are refused for the data file and how they are escaped for the
// log, using texts that mix them with ordinary UTF-8.
TEST(TextChecks, FindsTheFirstControlCharacterTheFileCannotHold) {
  orvane::messages::ContactMessage message{0, "Ana\t", "a@b\r\n", "x\x7F", "caf\xC3\xA9", "\x01 ignored"};
  EXPECT_EQ(refusedControlCharacter(message), std::nullopt);  // created_at is replaced, never checked
  message.Subject = "bell\a and escape\x1B";
  EXPECT_EQ(refusedControlCharacter(message), U'\a');
  message.Subject.clear();
  // The explicit length keeps the NUL byte, at which the string would otherwise end.
  message.Message = std::string("nul\0", 4);
  EXPECT_EQ(refusedControlCharacter(message), U'\0');
  message.Message = "\x1F";
  // Name comes before Message in the field order, so its character is the one reported.
  message.Name = "\x0B";
  EXPECT_EQ(refusedControlCharacter(message), U'\x0B');
}

TEST(TextChecks, LogCopyHasNoLineBreakOrControlLeft) {
  // A backslash already in the text is not doubled, so the last case comes out unchanged.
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

}  // namespace
