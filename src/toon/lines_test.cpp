// The reader's first layer: lines, indentation and the tokens of one line.
#include "toon/lines.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "toon/quote.hpp"
#include "toon/scan.hpp"
#include "toon/tokens.hpp"

namespace orvane::toon {
namespace {

// Checks how text is cut into lines, then how tokens, keys and delimited values within one line
// are decoded, and last the quoting used in messages. Errors are compared by their full text, line
// number included, so a change of wording shows up here. allLines calls checkLines first because
// LineCursor takes its line count and asserts that the text was accepted; it then consumes lines
// until atEnd.
std::vector<Line> allLines(std::string_view text) {
  auto count = checkLines(text);
  EXPECT_TRUE(count) << count.error().message();
  std::vector<Line> lines;
  // EXPECT_TRUE records a failure but does not stop, so this return keeps *count from being read
  // out of an error.
  if (!count) return lines;
  LineCursor cursor(text, *count);
  while (!cursor.atEnd()) {
    lines.push_back(cursor.current());
    cursor.consume();
  }
  EXPECT_EQ(lines.size(), *count);
  return lines;
}

TEST(ToonLines, SplitsNumbersAndMeasuresDepth) {
  const auto lines = allLines("a:\n  b: 1\n\n    c\r\n  \r\nlast\r");  // line 5: CR LF is LF
  // Stops on a wrong count, since the loop below indexes expected by line and could run past its
  // six entries.
  ASSERT_EQ(lines.size(), 6u);
  const struct {
    std::size_t depth;
    std::string_view content;
    bool blank;
  } expected[] = {{0, "a:", false}, {1, "b: 1", false}, {0, "", true},
                  {2, "c", false},  {0, "", true},      {0, "last\r", false}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "line " << i + 1);
    EXPECT_EQ(lines[i].number, i + 1);
    EXPECT_EQ(lines[i].depth, expected[i].depth);
    EXPECT_EQ(lines[i].content, expected[i].content);
    EXPECT_EQ(lines[i].blank, expected[i].blank);
  }
}

TEST(ToonLines, DropsOnlyOneEmptyLastPiece) {
  // A line feed ends a line without opening another: "a\n" is one line, "a\n\n" two. Three spaces
  // pass although odd, because a spaces-only line is accepted before the multiple-of-two check.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0}, {"\n", 1}, {"a", 1}, {"a\n", 1}, {"a\n\n", 2}, {"a\r\n", 1}, {"a\r\n\r\n", 2}, {"a\r", 1},
      {"      ", 1},  // spaces only: depth 0, whatever their number
      {"   \n", 1},
  };
  for (const auto& [text, count] : cases) {
    SCOPED_TRACE(testing::Message() << "text: '" << text << "'");
    auto n = checkLines(text);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, count);
  }
}

TEST(ToonLines, RefusesTabsAndOddIndentation) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a:\n\tb: 1", "line 2: tabs are not allowed in indentation (strict mode)"},
      {"a:\n  \tb: 1", "line 2: tabs are not allowed in indentation (strict mode)"},
      {"a:\n \t ", "line 2: tabs are not allowed in indentation (strict mode)"},
      {"a:\n   b: 1", "line 2: indentation must be a multiple of 2 spaces"},
      {"a:\n\n   b: 1", "line 3: indentation must be a multiple of 2 spaces"},
      {"a: 1\n \r", "line 2: indentation must be a multiple of 2 spaces"},
      {"x\n\n\n c\n\tlater", "line 4: indentation must be a multiple of 2 spaces"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(testing::Message() << "text: '" << text << "'");
    auto n = checkLines(text);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), error);
  }
  EXPECT_TRUE(checkLines("a:\n  b\tc: 1"));  // a TAB after the indentation is content
}

TEST(ToonLines, RefusesLinesLongerThanTheBound) {
  const std::string longest(kMaxLineBytes, 'x');
  EXPECT_TRUE(checkLines("a: 1\n" + longest));
  EXPECT_TRUE(checkLines("a: 1\n" + longest + "\r\nb: 2")) << "the CR of a CR LF is not counted";
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"a: 1\n" + longest + "x", "line 2: longer than 4194304 bytes"},
      {"a: 1\n" + longest + "x\nb: 2", "line 2: longer than 4194304 bytes"},
      {std::string(kMaxLineBytes + 1, ' '), "line 1: longer than 4194304 bytes"},
      {"a: 1\n" + longest + "x\n\tb: 2", "line 2: longer than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto n = checkLines(c.text);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), c.error);
  }
}

TEST(ToonLines, FindsCharactersOutsideQuotes) {
  // In the third text the backslash keeps the quote at index 3 from closing the string, so the
  // colon at 4 is skipped and the one at 7 found.
  const std::tuple<std::string_view, char, std::size_t> cases[] = {
      {"a:b", ':', 1}, {"\"a:b\":c", ':', 5}, {"\"a\\\":b\":c", ':', 7}, {"\"unterminated:", ':', std::string_view::npos},
      {"abc", ':', std::string_view::npos},
  };
  for (const auto& [text, c, at] : cases) {
    SCOPED_TRACE(testing::Message() << "text: '" << text << "'");
    EXPECT_EQ(findOutsideQuotes(text, c), at);
  }
}

// The test compares number only for Kind::Number and text only for Kind::Text, so entries of the
// other kinds leave both at their defaults.
struct PrimitiveCase {
  std::string_view token;
  Node::Kind kind;
  double number = 0;
  std::string_view text = {};
};

TEST(ToonLines, DecodesPrimitiveTokens) {
  // Leading zeros make 007 and -01 text, but 00.5 and 01e2, with a fraction or an exponent, are
  // numbers. 1e-400 underflows to 0 without an error, unlike the overflow of 1e400 in the next
  // test. True and NULL stay text, since the literals are matched by case.
  const PrimitiveCase cases[] = {
      {"", Node::Kind::Text, 0, ""},
      {"\"\"", Node::Kind::Text, 0, ""},
      {"null", Node::Kind::Null},
      {"true", Node::Kind::True},
      {"false", Node::Kind::False},
      {"007", Node::Kind::Text, 0, "007"},
      {"-01", Node::Kind::Text, 0, "-01"},
      {"0", Node::Kind::Number, 0},
      {"-0", Node::Kind::Number, 0},
      {"0.5", Node::Kind::Number, 0.5},
      {"00.5", Node::Kind::Number, 0.5},
      {"01e2", Node::Kind::Number, 100},
      {"1e5", Node::Kind::Number, 1e5},
      {"-2.5E-3", Node::Kind::Number, -2.5e-3},
      {"1e+2", Node::Kind::Number, 100},
      {"1e-400", Node::Kind::Number, 0},
      {"4.9e-324", Node::Kind::Number, 4.9e-324},
      {"+5", Node::Kind::Text, 0, "+5"},
      {".5", Node::Kind::Text, 0, ".5"},
      {"5.", Node::Kind::Text, 0, "5."},
      {"0x1F", Node::Kind::Text, 0, "0x1F"},
      {"1_000", Node::Kind::Text, 0, "1_000"},
      {"NaN", Node::Kind::Text, 0, "NaN"},
      {"True", Node::Kind::Text, 0, "True"},
      {"NULL", Node::Kind::Text, 0, "NULL"},
      {"\"a\"b\"", Node::Kind::Text, 0, "a\"b"},
      {"\"x\\n\\t\\r\\\\\\\"\"", Node::Kind::Text, 0, "x\n\t\r\\\""},
      {"Hi there", Node::Kind::Text, 0, "Hi there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "token: '" << c.token << "'");
    TextArena arena;
    auto node = decodePrimitive(c.token, 3, arena);
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(node->kind(), c.kind);
    if (c.kind == Node::Kind::Number) {
      EXPECT_EQ(node->number, c.number);
      // -0 == 0 holds for doubles, so only the sign bit shows that -0 was read as plain 0.
      if (c.number == 0) {
        EXPECT_FALSE(std::signbit(node->number));
      }
    }
    if (c.kind == Node::Kind::Text) {
      EXPECT_EQ(node->text(), c.text);
    }
  }
}

TEST(ToonLines, ReportsTokenErrorsOnTheirLine) {
  // The 3 passed to decodePrimitive comes back as the line in the messages. A lone quote both
  // starts and ends with a quote and must still be refused. In "abc\" the backslash has nothing
  // left to escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"abc", "line 3: invalid quoted string"},
      {"\"", "line 3: invalid quoted string"},
      {"\"a\\u0041\"", "line 3: invalid escape sequence \\u"},
      {"\"a\\\xC3\xA9\"", "line 3: invalid escape sequence \\\xC3\x83"},  // the byte C3 shown as U+00C3
      {"\"abc\\\"", "line 3: unterminated escape sequence"},
      {"1e400", "line 3: number \"1e400\" is out of range for a 64-bit float"},
      {"-123456789e999999999999", "line 3: number \"-123456789e999999999999\" is out of range for a 64-bit float"},
  };
  for (const auto& [token, error] : cases) {
    SCOPED_TRACE(testing::Message() << "token: '" << token << "'");
    TextArena arena;
    auto node = decodePrimitive(token, 3, arena);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().message(), error);
  }
}

TEST(ToonLines, DecodesKeys) {
  // The empty key and a-b are accepted here only because they are quoted; bare, both are refused
  // below.
  const std::pair<std::string_view, std::string_view> good[] = {
      {"id", "id"}, {"_a.b1", "_a.b1"}, {"\"a-b\"", "a-b"}, {"\"\"", ""}, {"\xC3\xA9\xD9\xA3", "\xC3\xA9\xD9\xA3"},
  };
  for (const auto& [text, key] : good) {
    SCOPED_TRACE(testing::Message() << "key: '" << text << "'");
    TextArena arena;
    auto k = decodeKey(text, 1, arena);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(*k, key);
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"", "line 1: empty key"},
      {"a-b", "line 1: invalid unquoted key \"a-b\""},
      {"1a", "line 1: invalid unquoted key \"1a\""},
      {"\xEF\xBB\xBFkey", "line 1: invalid unquoted key \"\\ufeffkey\""},
      {"a\"b", "line 1: invalid unquoted key \"a\\\"b\""},
      {"a\\b", "line 1: invalid unquoted key \"a\\\\b\""},
      {"a\xFF", "line 1: invalid unquoted key \"a\\xff\""},
      {"a\x01", "line 1: invalid unquoted key \"a\\x01\""},
      {"a\xC2\xA0z", "line 1: invalid unquoted key \"a\\u00a0z\""},
      {"caf\xC3\xA9 x", "line 1: invalid unquoted key \"caf\xC3\xA9 x\""},
      {"\"a", "line 1: invalid quoted string"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(testing::Message() << "key: '" << text << "'");
    TextArena arena;
    auto k = decodeKey(text, 1, arena);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), error);
  }
}

TEST(ToonLines, SplitsKeyAndValue) {
  TextArena arena;
  auto kv = splitKeyValue("time: 10:20 ", 1, arena);
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->key, "time");
  EXPECT_EQ(kv->value, "10:20");
  // The colon inside the quotes is passed over, and nothing after the second one gives an empty
  // value, not an error.
  auto quoted = splitKeyValue("\"a:b\" :", 1, arena);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->key, "a:b");
  EXPECT_EQ(quoted->value, "");
  auto missing = splitKeyValue("no colon", 7, arena);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "line 7: missing colon after key");
}

TEST(ToonLines, SplitsDelimitedValues) {
  // Quoted values keep their quotes. A trailing delimiter adds an empty value, while blank text
  // gives none at all. Invalid UTF-8 turns into U+FFFD, two of them for the cut-short E2 82.
  // No-break spaces are trimmed like ordinary ones.
  const std::tuple<std::string_view, char, std::vector<std::string_view>> cases[] = {
      {"a,\"b,c\",d", ',', {"a", "\"b,c\"", "d"}},
      {"a,,b", ',', {"a", "", "b"}},
      {"a,", ',', {"a", ""}},
      {"   ", ',', {}},
      {"", ',', {}},
      {" a | b ", '|', {"a", "b"}},
      {"a\tb,c", '\t', {"a", "b,c"}},
      {"\"x\\\",y\",z", ',', {"\"x\\\",y\"", "z"}},
      {"a\xFF,b\xE2\x82", ',', {"a\xEF\xBF\xBD", "b\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"\xC2\xA0x\xC2\xA0,y", ',', {"x", "y"}},
  };
  for (const auto& [text, delimiter, expected] : cases) {
    SCOPED_TRACE(testing::Message() << "text: '" << text << "'");
    TextArena arena;
    std::vector<std::string_view> values;
    auto r = splitDelimited(text, delimiter, 1, arena, values);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(values, expected);
  }
  TextArena arena;
  std::vector<std::string_view> values;
  auto r = splitDelimited("a,\"b", ',', 4, arena, values);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "line 4: unterminated string in delimited values");
}

TEST(ToonLines, QuotesCharactersForMessages) {
  // U+3000, a wide space, is escaped where the ASCII space is not; 0xE0001 needs \U and eight
  // digits.
  EXPECT_EQ(quoteCharacter(','), "','");
  EXPECT_EQ(quoteCharacter(' '), "' '");
  EXPECT_EQ(quoteCharacter('\''), "'\\''");
  EXPECT_EQ(quoteCharacter('\\'), "'\\\\'");
  EXPECT_EQ(quoteCharacter(0x3000), "'\\u3000'");
  EXPECT_EQ(quoteCharacter(0xE9), "'\xC3\xA9'");
  EXPECT_EQ(quoteCharacter(0xE0001), "'\\U000e0001'");
}

}  // namespace
}  // namespace orvane::toon
