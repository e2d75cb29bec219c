// The shared UTF-8 decoder: well-formed sequences at their boundaries, and every kind of malformed one.
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::text::Decoded;
using orvane::text::decodeAt;

// Shows bytes as spaced hex pairs in failure messages, since malformed text may not print.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xC3 would be negative and index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Valid rows sit at the edges of each sequence length and on both sides of the surrogate range.
// Refused rows all expect length 1, even when several bytes belong to the broken sequence, so a
// caller resumes at the very next byte.
TEST(Utf8Decoder, DecodesOrRefusesTheFirstCharacter) {
  constexpr char32_t kBad = Decoded::kInvalid;
  const struct {
    // A std::string with an explicit length can hold the NUL of the first row; built from the bare
    // literal it would be empty.
    std::string bytes;
    char32_t codePoint;
    std::size_t length;
  } cases[] = {
      {std::string("\0", 1), 0x00, 1},
      {"A", 'A', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // a continuation byte on its own
      {"\x80", kBad, 1},
      {"\xBF\x80", kBad, 1},
      // overlong forms
      {"\xC0\x80", kBad, 1},
      {"\xC1\xBF", kBad, 1},
      {"\xE0\x80\x80", kBad, 1},
      {"\xE0\x9F\xBF", kBad, 1},
      {"\xF0\x80\x80\x80", kBad, 1},
      {"\xF0\x8F\xBF\xBF", kBad, 1},
      // surrogates
      {"\xED\xA0\x80", kBad, 1},
      {"\xED\xBF\xBF", kBad, 1},
      // beyond U+10FFFF
      {"\xF4\x90\x80\x80", kBad, 1},
      {"\xF5\x80\x80\x80", kBad, 1},
      {"\xF7\xBF\xBF\xBF", kBad, 1},
      {"\xF8\x88\x80\x80\x80", kBad, 1},
      {"\xFF", kBad, 1},
      // truncated at the end of the text, or by a byte that does not continue
      {"\xC3", kBad, 1},
      {"\xE2\x82", kBad, 1},
      {"\xF0\x9F\x98", kBad, 1},
      {"\xC3x", kBad, 1},
      {"\xE2\x82x", kBad, 1},
      {"\xF0\x9F\x98x", kBad, 1},
      {"\xE2\xC3\xA9", kBad, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bytes: " << hex(c.bytes));
    const Decoded d = decodeAt(c.bytes, 0);
    EXPECT_EQ(d.codePoint, c.codePoint);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.valid(), c.codePoint != kBad);
  }
}

// The characters start at offsets 0, 1, 3 and 6. Offset 7 falls inside the four-byte one and is
// refused, because decodeAt judges the byte it is given and does not step back to the lead byte.
// Offset 10 is the stray FF at the end.
TEST(Utf8Decoder, DecodesInsideALongerText) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF";
  const struct {
    std::size_t at;
    char32_t codePoint;
    std::size_t length;
  } cases[] = {{0, 'a', 1}, {1, 0xE9, 2}, {3, 0x20AC, 3}, {6, 0x1F600, 4}, {7, Decoded::kInvalid, 1},
               {10, Decoded::kInvalid, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "at " << c.at);
    const Decoded d = decodeAt(text, c.at);
    EXPECT_EQ(d.codePoint, c.codePoint);
    EXPECT_EQ(d.length, c.length);
  }
}

// The code points pair up around each change of length, such as 0x7FF with two bytes and 0x800
// with three. Surrogates are left out, since decodeAt refuses them.
TEST(Utf8Decoder, EncodesWhatItDecodes) {
  for (const char32_t cp : {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                            char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000},
                            char32_t{0x10FFFF}}) {
    // The cast prints a number; C++20 deletes the output of char32_t to a char stream.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(cp));
    std::string text;
    orvane::text::appendUtf8(text, cp);
    const Decoded d = decodeAt(text, 0);
    EXPECT_EQ(d.codePoint, cp);
    // Also proves that the encoder wrote no byte beyond the one sequence.
    EXPECT_EQ(d.length, text.size());
  }
}

// A broken sequence yields one replacement per byte: E0 80 80 fails at its lead, then each 80
// fails as a lone continuation byte, which makes three. In the row with "A" the literal is split
// because the hex escape would otherwise take the A as a further digit.
TEST(Utf8Decoder, RepairsEachInvalidByteOnItsOwn) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80z", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98", "\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82" "A", "\xEF\xBF\xBD\xEF\xBF\xBD" "A"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bytes: " << hex(c.in));
    std::string repaired;
    orvane::text::appendReplacingInvalid(repaired, c.in);
    EXPECT_EQ(repaired, c.out);
    // A replacement turns one byte into three, so the repaired text equals the input exactly when
    // nothing was invalid. This ties the two functions to the same judgement.
    EXPECT_EQ(orvane::text::isValidUtf8(c.in), c.in == c.out);
  }
}

}  // namespace
