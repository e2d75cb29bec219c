// The writer: the quoting rule, escapes, refusals, keys and the general forms.
#include "toon/writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "toon/document.hpp"

namespace orvane::toon {
namespace {

// Checks the writer's functions against inputs paired with the exact bytes they must give. Plain
// texts go through a helper that appends to an empty string and expects success, so the refusal
// tests call appendText directly to look at the error and at what is left in the output. Keys go
// through appendKey, and whole trees are built with short constructors and compared with the
// complete text from encodeValue. No test depends on another: each builds its own output and
// inputs.
std::string textIn(std::string_view text, char delimiter = ',') {
  std::string out;
  auto r = appendText(out, text, delimiter);
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

// An input and the exact bytes it must be written as, used for texts and keys alike. A view made
// from a plain literal ends at its first NUL, so an input holding a NUL needs an explicit length
// instead.
struct QuotingCase {
  std::string_view text;
  std::string_view written;
};

// The near misses mark the edges of the rule. Literals match by exact case, so "True" stays bare.
// A leading zero before another digit forces quotes even in "01abc", while "0abc" is bare; "+5",
// ".5", "5." and "1e" do not count as numbers. White space matters at the ends only, but includes
// the Unicode kinds.
TEST(ToonWriter, QuotesExactlyWhatTheReaderWouldMisread) {
  const QuotingCase cases[] = {
      {"true", "\"true\""},       {"false", "\"false\""},     {"null", "\"null\""},
      {"42", "\"42\""},           {"-1", "\"-1\""},           {"1e5", "\"1e5\""},
      {"0.5", "\"0.5\""},         {"007", "\"007\""},         {"01abc", "\"01abc\""},
      {"-dash", "\"-dash\""},     {" Ana", "\" Ana\""},       {"Ana ", "\"Ana \""},
      {"", "\"\""},               {"3.14", "\"3.14\""},       {"1E-7", "\"1E-7\""},
      {"a:b", "\"a:b\""},         {"a[b", "\"a[b\""},         {"a]b", "\"a]b\""},
      {"a{b", "\"a{b\""},         {"a}b", "\"a}b\""},         {"a,b", "\"a,b\""},
      {"\xC2\xA0x", "\"\xC2\xA0x\""},  // U+00A0 in front
      {"x\xE3\x80\x80", "\"x\xE3\x80\x80\""},  // U+3000 at the end
      {"x\xE2\x80\x8A", "\"x\xE2\x80\x8A\""},  // U+200A at the end
      {"\xC2\x85y", "\"\xC2\x85y\""},  // U+0085 in front
      {"True", "True"},           {"NULL", "NULL"},           {"0abc", "0abc"},
      {"+5", "+5"},               {".5", ".5"},               {"5.", "5."},
      {"1e", "1e"},               {"a#b", "a#b"},             {"a|b", "a|b"},
      {"x/y", "x/y"},             {"Ana Maria", "Ana Maria"}, {"0", "\"0\""},
      {"(a);b=c@d", "(a);b=c@d"}, {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"Mozilla/5.0 (X11; Linux x86_64)", "Mozilla/5.0 (X11; Linux x86_64)"},
      {"Mozilla/5.0 (KHTML, like Gecko)", "\"Mozilla/5.0 (KHTML, like Gecko)\""},
      {"x\xE2\x80\x8By", "x\xE2\x80\x8By"},  // U+200B is not white space
      {"a\x7F", "a\x7F"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure reported from inside the helper too, where the table row would
    // otherwise be unknown.
    SCOPED_TRACE(testing::Message() << "text: '" << c.text << "'");
    EXPECT_EQ(textIn(c.text), c.written);
  }
}

// A comma needs quotes only where it is the delimiter, so "a,b" is bare under '|' and TAB. A TAB
// in the text comes out as a backslash and "t", so it cannot be taken for a column break.
TEST(ToonWriter, QuotesTheDelimiterInForce) {
  EXPECT_EQ(textIn("a|b", '|'), "\"a|b\"");
  EXPECT_EQ(textIn("a,b", '|'), "a,b");
  EXPECT_EQ(textIn("a,b", '\t'), "a,b");
  EXPECT_EQ(textIn("a\tb", '\t'), "\"a\\tb\"");
}

// Each of these characters forces quotes by itself, with no delimiter or colon present.
TEST(ToonWriter, WritesTheFiveEscapes) {
  const QuotingCase cases[] = {
      {"a\\b", "\"a\\\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\r\nnext", "\"line\\r\\nnext\""},
      {"tab\there", "\"tab\\there\""},
      {"\n", "\"\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text: '" << c.text << "'");
    EXPECT_EQ(textIn(c.text), c.written);
  }
}

TEST(ToonWriter, ReplacesInvalidBytesOnlyInsideQuotes) {
  // An invalid byte is no reason to quote, and bare text is copied as it stands. The literal is
  // split because "b" is a hex digit and would be read as part of the escape.
  EXPECT_EQ(textIn("a\xFF" "b"), "a\xFF" "b");
  EXPECT_EQ(textIn("a\xFF,b"), "\"a\xEF\xBF\xBD,b\"");
  EXPECT_EQ(textIn("\xE2\x82:"), "\"\xEF\xBF\xBD\xEF\xBF\xBD:\"");  // one replacement per byte
  EXPECT_EQ(textIn("\xED\xA0\x80:"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD:\"");  // a surrogate
  EXPECT_EQ(textIn("\xC3\xA9:"), "\"\xC3\xA9:\"");
}

// Lengths are explicit so that the lone NUL is one byte and not an empty text. With two bad
// characters the first is reported: 0C before 01.
TEST(ToonWriter, RefusesControlCharacters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {std::string_view("\x07", 1), "toon: unsupported control character U+0007 in string"},
      {std::string_view("ok\x1B[0m", 6), "toon: unsupported control character U+001B in string"},
      {std::string_view("\0", 1), "toon: unsupported control character U+0000 in string"},
      {std::string_view("a\x0B", 2), "toon: unsupported control character U+000B in string"},
      {std::string_view("a\x0C\x01", 3), "toon: unsupported control character U+000C in string"},
      {std::string_view("\x1F", 1), "toon: unsupported control character U+001F in string"},
  };
  for (const auto& [text, messageText] : cases) {
    SCOPED_TRACE(testing::Message() << "text: '" << text << "'");
    // Text already in the output shows that a refusal adds nothing, even when good characters come
    // before the bad one, as in "ok" before 1B.
    std::string out = "kept";
    auto r = appendText(out, text, ',');
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), messageText);
    EXPECT_EQ(out, "kept");
  }
}

// Tries all 256 single bytes, so that the predicate, appendText and the error builder cannot drift
// apart. 29 are refused: the 32 below 0x20 less TAB, LF and CR.
TEST(ToonWriter, RefusesExactlyTheControlCharactersOfItsRule) {
  for (int byte = 0; byte < 0x100; ++byte) {
    const auto c = static_cast<char>(byte);
    // Compares the int, not the char: where char is signed, 0xFF would be -1 and would wrongly
    // count as below 0x20.
    const bool refused = byte < 0x20 && c != '\t' && c != '\n' && c != '\r';
    SCOPED_TRACE(testing::Message() << "byte " << byte);
    EXPECT_EQ(isRefusedControl(static_cast<char32_t>(byte)), refused);
    std::string out;
    auto r = appendText(out, std::string_view(&c, 1), ',');
    EXPECT_EQ(r.has_value(), !refused);
    if (!refused) continue;
    // Four hex digits and the terminator take five bytes; 27 gives "001B".
    char name[8];
    std::snprintf(name, sizeof name, "%04X", static_cast<unsigned>(byte));
    const std::string expected = std::string("toon: unsupported control character U+") + name + " in string";
    EXPECT_EQ(r.error().message(), expected);
    EXPECT_EQ(refusedControlError(static_cast<char32_t>(byte)).message(), expected);
  }
}

// Keys follow a narrower rule than texts: an inner space or "-" is enough to quote one, and a
// digit or "." may not come first.
TEST(ToonWriter, WritesKeysBareOrQuoted) {
  const QuotingCase cases[] = {
      {"messages", "messages"}, {"_x", "_x"},   {"a.b", "a.b"},       {"a1", "a1"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // letters beyond ASCII
      {"x\xD9\xA3", "x\xD9\xA3"},                  // an Arabic-Indic digit after a letter
      {"", "\"\""},             {"1a", "\"1a\""}, {"a-b", "\"a-b\""},  {"a b", "\"a b\""},
      {".a", "\".a\""},         {"a\"", "\"a\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "key: '" << c.text << "'");
    std::string out;
    ASSERT_TRUE(appendKey(out, c.text));
    EXPECT_EQ(out, c.written);
  }
}

// Members are written in the order given here; only Value::sorted reorders them by key.
Value obj(Value::Object members) { return Value(std::move(members)); }
Value arr(Value::Array items) { return Value(std::move(items)); }
Value txt(std::string s) { return Value::text(std::move(s)); }
Value num(std::int64_t i) { return Value::integer(i); }

// Arrays take three forms. Primitives alone go on the header line; objects with the same keys and
// primitive values become a table; anything else is one "-" item per line. Table columns follow
// the first object, so {b: 3, a: 4} after {a, b} is written "4,3".
TEST(ToonWriter, WritesTheGeneralForms) {
  // The last time stamp lies before 1970: 86,399.12 seconds into the day is 23:59:59.12, with the
  // fraction's trailing zeros dropped. Negative zero loses its sign, and infinity becomes null.
  const std::pair<Value, std::string_view> cases[] = {
      {obj({}), ""},
      {Value(), "null"},
      {txt("hello"), "hello"},
      {txt("a:b"), "\"a:b\""},
      {num(7), "7"},
      {obj({{"k", arr({txt("a"), txt("b"), txt("c")})}}), "k[#3]: a,b,c"},
      {obj({{"k", arr({})}}), "k[#0]:"},
      {obj({{"a", obj({{"b", num(1)}, {"c", Value::boolean(true)}})}, {"d", Value()}}), "a:\n  b: 1\n  c: true\nd: null"},
      {obj({{"a", obj({})}}), "a:"},
      {obj({{"s", txt("x,y")}}), "s: \"x,y\""},
      {arr({num(1), txt("two")}), "[#2]: 1,two"},
      {arr({obj({{"a", num(1)}}), obj({{"a", num(2)}})}), "[#2]{a}:\n  1\n  2"},
      {obj({{"t", arr({obj({{"a", num(1)}, {"b", num(2)}}), obj({{"b", num(3)}, {"a", num(4)}})})}}),
       "t[#2]{a,b}:\n  1,2\n  4,3"},
      {obj({{"l", arr({num(1), arr({num(2)}), obj({})})}}), "l[#3]:\n  - 1\n  - [#1]: 2\n  -"},
      {obj({{"l", arr({obj({{"a", num(1)}, {"b", txt("x,y")}}), num(5)})}}),
       "l[#2]:\n  - a: 1\n    b: \"x,y\"\n  - 5"},
      {obj({{"l", arr({obj({{"xs", arr({obj({{"q", num(1)}})})}, {"z", num(2)}}), num(0)})}}),
       "l[#2]:\n  - xs[#1]{q}:\n    1\n    z: 2\n  - 0"},
      {obj({{"l", arr({obj({{"o", obj({{"p", num(1)}})}, {"z", num(2)}}), num(0)})}}),
       "l[#2]:\n  -\n    o:\n      p: 1\n    z: 2\n  - 0"},
      {obj({{"l", arr({arr({num(1), num(2)}), arr({obj({{"a", num(1)}})})})}}),
       "l[#2]:\n  - [#2]: 1,2\n  - [#1]{a}:\n    1"},
      {obj({{"m", arr({obj({{"a", num(1)}}), obj({{"b", num(2)}})})}}), "m[#2]:\n  - a: 1\n  - b: 2"},
      {obj({{"m", arr({obj({{"a", num(1)}}), obj({{"a", arr({})}})})}}), "m[#2]:\n  - a: 1\n  - a[#0]:"},
      {obj({{"a-b", num(1)}, {"", num(2)}}), "\"a-b\": 1\n\"\": 2"},
      {Value::real(0.1), "0.1"},
      {Value::real(-0.0), "0"},
      {Value::real(1e21), "1000000000000000000000"},
      {Value::real(1.0 / 0.0), "null"},
      {Value::sorted({{"b", num(1)}, {"a", num(2)}}), "a: 2\nb: 1"},
      {Value::time(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours{3} +
                   std::chrono::minutes{4} + std::chrono::seconds{5}),
       "\"2025-01-02T03:04:05Z\""},
      {Value::time(std::chrono::sys_days{std::chrono::year{1969} / 12 / 31} + std::chrono::nanoseconds{86'399'120'000'000}),
       "\"1969-12-31T23:59:59.12Z\""},
  };
  const EncodeOptions options = kDataFileOptions;
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(testing::Message() << "expected:\n" << expected);
    auto text = encodeValue(value, options);
    // Stops here on failure, since the next line reads the text, which exists only on success.
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, expected);
  }
}

TEST(ToonWriter, RefusesTreesDeeperThanItsLimit) {
  Value deep = num(1);
  // Each round wraps the tree in one more object, leaving the number under 1100 of them, well past
  // the limit of 1000.
  for (int i = 0; i < 1100; ++i) deep = obj({{"k", std::move(deep)}});
  auto text = encodeValue(deep, EncodeOptions{});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "toon: unsupported nesting deeper than 1000 levels");
}

}  // namespace
}  // namespace orvane::toon
