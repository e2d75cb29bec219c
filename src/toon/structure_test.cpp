// The reader's second layer: roots, objects, array headers and bodies, and every structural error.
#include "toon/structure.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <string>

#include "toon/mapping.hpp"
#include "toon/writer.hpp"

namespace orvane::toon {
namespace {

// A compact rendering of a tree: texts in double quotes, numbers in their shortest form, members in
// document order.
std::string describe(NodeRef node) {
  // Texts and keys are rendered without escaping, so expected strings stay readable, and lists and
  // objects call this function again for their parts.
  switch (node.kind()) {
    case NodeRef::Kind::Null: return "null";
    case NodeRef::Kind::Boolean: return node.boolean() ? "true" : "false";
    case NodeRef::Kind::Number: return formatNumber(node.number());
    case NodeRef::Kind::Text: return "\"" + std::string(node.text()) + "\"";
    case NodeRef::Kind::List: {
      std::string out = "[";
      for (std::size_t i = 0; i < node.size(); ++i) out += (i ? "," : "") + describe(node.item(i));
      return out + "]";
    }
    case NodeRef::Kind::Object: {
      std::string out = "{";
      // Members are visited by index and not looked up by key, so a repeated key shows each time
      // it occurs: the table row 1,2 under {a,a} renders as {a:1,a:2}. An empty key leaves nothing
      // before its colon, as in {:5}.
      for (std::size_t i = 0; i < node.size(); ++i) {
        out += (i ? "," : "") + std::string(node.memberKey(i)) + ":" + describe(node.memberValue(i));
      }
      return out + "}";
    }
  }
  return "?";
}

// Folds success and failure into one string, so a single table can mix both. A rendered text
// starts with a quote, which keeps a document holding the word error apart from a real failure.
std::string parsed(std::string_view text) {
  auto doc = parseDocument(text);
  if (!doc) return "error: " + doc.error().message();
  return describe(doc->root());
}

// Both views point at string literals, which outlive the tree that parsed builds over the text.
struct Case {
  std::string_view text;
  std::string_view expected;
};

// The trace adds the document to a failure's output, since the tables carry no case names.
// EXPECT_EQ lets the remaining cases run after one fails.
void runCases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "document:\n" << c.text);
    EXPECT_EQ(parsed(c.text), c.expected);
  }
}

// The root's form depends on the lines present. Blank lines alone give an empty object, a keyless
// header gives an array, and a single line without a usable key gives a primitive. A line without
// a colon is therefore a text on its own, but an error once another line makes the document an
// object.
TEST(ToonStructure, ReadsRoots) {
  // A root array ends the reading: the malformed line after "[1]:\n  - 5" is ignored. Indentation
  // before a lone primitive is accepted, while an indented array header followed by another line
  // is not.
  const Case cases[] = {
      {"", "{}"},
      {"\n\n  \n", "{}"},
      {"hello", "\"hello\""},
      {"    42", "42"},
      {"\n\n\"a:b\"\n\n", "\"a:b\""},
      {":x", "\":x\""},
      {"a: 1", "{a:1}"},
      {"[#2]: x,y", "[\"x\",\"y\"]"},
      {"\"\"[1]: x", "[\"x\"]"},
      {"[1]:\n  - 5\nignored: [[[", "[5]"},
      {"[2]{a,b}:\n  1,2\n  3,4", "[{a:1,b:2},{a:3,b:4}]"},
      {"k[2]: 1,2", "{k:[1,2]}"},
      {"a: 1\nb", "error: line 2: missing colon after key"},
      {"  [1]: x\na: 1", "error: line 1: unexpected indentation"},
  };
  runCases(cases);
}

// The first colon outside quotes splits a line, so 10:20:30 stays whole as a value. A key with no
// value and nothing deeper below it is an empty object, and a line may go only one level deeper
// than a key that opens an object.
TEST(ToonStructure, ReadsObjects) {
  const Case cases[] = {
      {"a:\n  b: 1\n  c:\n    d: x\ne: true", "{a:{b:1,c:{d:\"x\"}},e:true}"},
      {"a:\nb: 2", "{a:{},b:2}"},
      {"a: 1\n\n\nb: 2\n\n", "{a:1,b:2}"},
      {"t: 10:20:30", "{t:\"10:20:30\"}"},
      {"\"x y\": \"q\"", "{x y:\"q\"}"},
      {"\"\": 5\nz: null", "{:5,z:null}"},
      {"a: 1\n    b: 2", "error: line 2: unexpected indentation"},
      {"a:\n  b: 1\n    c: 2", "error: line 3: unexpected indentation"},
  };
  runCases(cases);
  // A repeated key is no error in an object, and find returns the last value given for it, here 2.
  auto doc = parseDocument("k: 1\nk: 2");
  ASSERT_TRUE(doc);
  EXPECT_EQ(describe(*doc->root().find("k")), "2");
}

// The delimiter named in the brackets governs the inline values, the field names and the rows
// alike. Digits are collected from around the delimiter symbols and the last symbol wins, so [1|2
// followed by a tab] means length 12 with tabs; splitting the text at tabs then gives two values,
// hence the mismatch.
TEST(ToonStructure, ReadsArrayHeaders) {
  // A comma is the default and cannot be named in the brackets, so [3,] fails. One leading # is
  // skipped and a second is an invalid symbol. Field names matter only when nothing follows the
  // colon: m[1]{a}: x is an inline array, and empty braces leave an ordinary list.
  const Case cases[] = {
      {"m[3]: a,b,c", "{m:[\"a\",\"b\",\"c\"]}"},
      {"m[#3]: a,b,c", "{m:[\"a\",\"b\",\"c\"]}"},
      {"m[003]: a,b,c", "{m:[\"a\",\"b\",\"c\"]}"},
      {"m[2|]: a|b,c", "{m:[\"a\",\"b,c\"]}"},
      {"m[2\t]: a\tb,c", "{m:[\"a\",\"b,c\"]}"},
      {"m[|2]: a|b", "{m:[\"a\",\"b\"]}"},
      {"m[1|2\t]: a\tb|c,d,e,f,g,h,i,j,k,l", "error: line 1: inline array length mismatch; expected 12, got 2"},
      {"m[0]:", "{m:[]}"},
      {"m[#0]:   ", "{m:[]}"},
      {"m[2]{}:\n  - 1\n  - 2", "{m:[1,2]}"},
      {"m[1]{  }:\n  - 1", "{m:[1]}"},
      {"m[1]{a}: x", "{m:[\"x\"]}"},
      {"\"a[1]\": x", "{a[1]:\"x\"}"},
      {"m[2|]{a|\"b|c\"}:\n  1|2\n  3|4", "{m:[{a:1,b|c:2},{a:3,b|c:4}]}"},
      {"m[1: x", "error: line 1: missing closing bracket in array header"},
      {"m[]: x", "error: line 1: missing array length"},
      {"m[#]: x", "error: line 1: missing array length"},
      {"m[|]: x", "error: line 1: missing digits in array length"},
      {"m[3,]: a,b,c", "error: line 1: invalid delimiter symbol ','"},
      {"m[ 3]: a,b,c", "error: line 1: invalid delimiter symbol ' '"},
      {"m[##3]: a", "error: line 1: invalid delimiter symbol '#'"},
      {"m[-1]: a", "error: line 1: invalid delimiter symbol '-'"},
      {"m[\xD9\xA3]: a", "error: line 1: array length \"\xD9\xA3\" is not in ASCII digits"},
      {"m[99999999999999999999]: a", "error: line 1: array length \"99999999999999999999\" is out of range"},
      {"m[1]x: a", "error: line 1: invalid field segment in array header"},
      {"m[1]{a: a", "error: line 1: invalid field segment in array header"},
      {"m[1]{a,,b}:\n  1,2,3", "error: line 1: empty key"},
      {"m[1]{a-b}:\n  1", "error: line 1: invalid unquoted key \"a-b\""},
      {"a-b[1]: x", "error: line 1: invalid unquoted key \"a-b\""},
      {"x: 1\n[1]: y", "error: line 2: arrays within objects must have a key"},
      {"x: 1\n\"\"[1]: y", "error: line 2: arrays within objects must have a key"},
  };
  runCases(cases);
}

// Values are trimmed and may be empty: two commas separate three empty texts. Delimiters inside
// quotes do not count, and the number of values is compared with the declared length after
// splitting.
TEST(ToonStructure, ReadsInlineArrays) {
  const Case cases[] = {
      {"k[3]: 1,\"two\",  three  ", "{k:[1,\"two\",\"three\"]}"},
      {"k[3]: ,,", "{k:[\"\",\"\",\"\"]}"},
      {"k[2]: a,\"b,c\"", "{k:[\"a\",\"b,c\"]}"},
      {"k[1]: \"a\\u\"", "error: line 1: invalid escape sequence \\u"},
      {"k[2]: a,\"b", "error: line 1: unterminated string in delimited values"},
      {"x: 1\nk[3]: a,b", "error: line 2: inline array length mismatch; expected 3, got 2"},
  };
  runCases(cases);
}

TEST(ToonStructure, ReadsTables) {
  // Blank lines are errors between rows but allowed after the last declared one. Quoted cells stay
  // texts, so "2" is not the number 2, and a bad cell fails the whole document instead of being
  // kept as text.
  const Case cases[] = {
      {"t[2]{a,b}:\n  1,x\n  \"2\",\"y,z\"", "{t:[{a:1,b:\"x\"},{a:\"2\",b:\"y,z\"}]}"},
      {"t[1]{a,a}:\n  1,2", "{t:[{a:1,a:2}]}"},
      {"t[1]{a}:\n  1\n\n", "{t:[{a:1}]}"},
      {"t[1]{a}:\n  1\n\nnext: 2", "{t:[{a:1}],next:2}"},
      {"t[1]{a}:\n  1\nnext: 2", "{t:[{a:1}],next:2}"},
      {"o:\n  t[1]{a}:\n    1\n  u: 2", "{o:{t:[{a:1}],u:2}}"},
      {"t[2]{a}:\n  1\n\n  2", "error: line 3: blank line inside tabular array"},
      {"t[2]{a}:\n  1\n\tx", "error: line 3: tabs are not allowed in indentation (strict mode)"},
      {"t[2]{a}:\n  1\n   2", "error: line 3: indentation must be a multiple of 2 spaces"},
      {"t[2]{a}:\n  1\n    2", "error: line 3: invalid indentation for tabular row"},
      {"t[1]{a,b}:\n  1", "error: line 2: tabular row width mismatch"},
      {"t[2]{a}:\n  1", "error: line 2: tabular length mismatch; expected 2 rows"},
      {"t[2]{a}:", "error: line 1: tabular length mismatch; expected 2 rows"},
      {"t[1]{a}:\n  2025-01-02T03:04:05Z", "error: line 1: tabular length mismatch; expected 1 rows"},
      {"t[2]{a}:\n  1\n  2\n  3", "error: line 4: too many tabular rows (expected 2)"},
      {"t[1]{a}:\n  \"x", "error: line 2: unterminated string in delimited values"},
      {"t[1]{a}:\n  \"x\\q\"", "error: line 2: invalid escape sequence \\q"},
      {"t[1]{a}:\n  1e999", "error: line 2: number \"1e999\" is out of range for a 64-bit float"},
  };
  runCases(cases);
}

// The hyphen is the item marker even without a space after it, so -5 is the item 5, while a
// negative-looking text needs a second hyphen. A bare hyphen with nothing deeper is an empty
// object, but {} is just a text.
TEST(ToonStructure, ReadsLists) {
  // An object's first member sits on the hyphen's line and its siblings one level deeper. With the
  // hyphen at two spaces, siblings start at four, an object under the first member at six, but
  // table rows under the first member at four. Rows under a later member are at six. A change to
  // the depth arithmetic has to keep these cases apart.
  const Case cases[] = {
      {"l[3]:\n  - 5\n  -\n  - {}", "{l:[5,{},\"{}\"]}"},
      {"l[2]:\n  -5\n  - -x", "{l:[5,\"-x\"]}"},
      {"l[2]:\n  - [2]: a,b\n  - [1]{q}:\n    9", "{l:[[\"a\",\"b\"],[{q:9}]]}"},
      {"l[1]:\n  - [1]:\n    - x", "{l:[[\"x\"]]}"},
      {"l[1]:\n  - a: 1\n    b: 2", "{l:[{a:1,b:2}]}"},
      {"l[1]:\n  - a: 1\n    b:\n      c: 3\n    d: 4", "{l:[{a:1,b:{c:3},d:4}]}"},
      {"l[1]:\n  - a:\n      b: 1", "{l:[{a:{b:1}}]}"},
      {"l[1]:\n  - xs[2]: 1,2\n    z: 3", "{l:[{xs:[1,2],z:3}]}"},
      {"l[1]:\n  - xs[1]{q}:\n    7\n    z: 3", "{l:[{xs:[{q:7}],z:3}]}"},
      {"l[1]:\n  - a: 1\n    ys[1]{q}:\n      7\n    z: 3", "{l:[{a:1,ys:[{q:7}],z:3}]}"},
      {"l[1]:\n  - a: 1\n    ys[1]:\n      - 7", "{l:[{a:1,ys:[7]}]}"},
      {"l[1]:\n  -\n    o:\n      p: 1\n    z: 2", "{l:[{o:{p:1},z:2}]}"},
      {"l[1]:\n  - \":\": x", "{l:[{::\"x\"}]}"},
      {"l[1]:\n  - :x", "{l:[\":x\"]}"},
      {"l[1]:\n  - \"a\"", "{l:[\"a\"]}"},
      {"l[1]:\n  - 1\nnext: 2", "{l:[1],next:2}"},
      {"l[1]:\n  - 1\n\n", "{l:[1]}"},
      {"l[1]:\n  - 1\n  x: 2", "error: line 3: unexpected indentation"},
      {"l[2]:\n  - 1\n\n  - 2", "error: line 3: blank line inside list array"},
      {"l[2]:\n  - 1\n    - 2", "error: line 3: invalid indentation for list item"},
      {"l[1]:\n  - [x", "error: line 2: invalid array header in list item"},
      {"l[1]:\n  - [: x", "error: line 2: missing closing bracket in array header"},
      {"l[1]:\n  - \"\"[1]: x", "error: line 2: arrays within objects must have a key"},
      {"l[2]:\n  - 1", "error: line 2: list length mismatch; expected 2 items"},
      {"l[2]:", "error: line 1: list length mismatch; expected 2 items"},
      {"l[1]:\n  - a:\n      b: 1\n\nx: 1\nl2[0]:", "{l:[{a:{b:1}}],x:1,l2:[]}"},
      {"l[2]:\n  - a:\n      b: 1\n\nx: 1", "error: line 3: list length mismatch; expected 2 items"},
      {"l[1]:\n  - a: 1\n\n    b: 2", "error: line 3: blank line inside object list item"},
      {"l[1]:\n  - a: 1\n      b: 2", "error: line 3: invalid indentation for object list sibling"},
      {"l[1]:\n  - a: 1\n    [1]: x", "error: line 3: arrays within objects must have a key"},
      {"l[1]:\n  - a: 1\n    b", "error: line 3: missing colon after key"},
  };
  runCases(cases);
}

TEST(ToonStructure, ReadsCrLfLikeLf) {
  // The three texts differ only in line ends and in whether the last line is closed, so they must
  // give the same tree: a final line end adds no further line.
  const std::string_view lf = "t[2]{a,b}:\n  1,x\n  2,y\nk: v";
  const std::string_view crlf = "t[2]{a,b}:\r\n  1,x\r\n  2,y\r\nk: v\r\n";
  const std::string_view finalLf = "t[2]{a,b}:\n  1,x\n  2,y\nk: v\n";
  EXPECT_EQ(parsed(lf), parsed(crlf));
  EXPECT_EQ(parsed(lf), parsed(finalLf));
  // A line holding only a carriage return counts as blank and still takes its place in the line
  // numbers.
  EXPECT_EQ(parsed("t[2]{a}:\r\n  1\r\n\r\n  2"), "error: line 3: blank line inside tabular array");
  EXPECT_EQ(parsed("a: x\r"), "{a:\"x\"}");  // a lone CR is trailing white space
}

// The value a tree read back should equal: numbers as the doubles their text reads as.
std::string describe(const Value& v) {
  // Has to produce exactly the same notation as the NodeRef version above, since the round-trip
  // test compares the two strings.
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Boolean: return v.asBoolean() ? "true" : "false";
    // A number's text goes through strtod first, so both sides format a double and differences in
    // spelling cannot fail the comparison.
    case Value::Kind::Number: return formatNumber(std::strtod(v.asString().c_str(), nullptr));
    case Value::Kind::Text: return "\"" + v.asString() + "\"";
    case Value::Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.asArray().size(); ++i) out += (i ? "," : "") + describe(v.asArray()[i]);
      return out + "]";
    }
    case Value::Kind::Object: {
      std::string out = "{";
      const auto& members = v.asObject();
      for (std::size_t i = 0; i < members.size(); ++i) {
        out += (i ? "," : "") + members[i].first + ":" + describe(members[i].second);
      }
      return out + "}";
    }
  }
  return "?";
}

// Writes each value, reads the text back and compares the two renderings, so the test holds
// whichever form the writer picks for an array.
TEST(ToonStructure, ReadsBackEveryFormTheWriterProduces) {
  // The parameter types tell empty values apart: obj({}) is an empty object and arr({}) an empty
  // array.
  auto obj = [](Value::Object m) { return Value(std::move(m)); };
  auto arr = [](Value::Array a) { return Value(std::move(a)); };
  auto num = [](std::int64_t i) { return Value::integer(i); };
  auto txt = [](std::string s) { return Value::text(std::move(s)); };
  // The texts "a,b" and "v|w" and the key with a tab each contain one of the delimiters used
  // below, so every delimiter meets a text or key that must not be split at it.
  const Value cases[] = {
      obj({}),
      txt("solo"),
      num(-3),
      Value::boolean(false),
      Value(),
      arr({}),
      arr({num(1), txt("a,b"), Value()}),
      arr({obj({{"a", num(1)}}), obj({{"a", txt("")}})}),
      obj({{"a", obj({{"b", obj({{"c", txt("deep")}})}})}, {"e", arr({})}}),
      obj({{"l", arr({num(1), arr({num(2), num(3)}), obj({})})}}),
      obj({{"l", arr({obj({{"a", num(1)}, {"b", txt("x:y")}, {"c", arr({num(1)})}}), num(5)})}}),
      obj({{"l", arr({obj({{"xs", arr({obj({{"q", num(1)}}), obj({{"q", num(2)}})})}, {"z", num(2)}})})}}),
      obj({{"l", arr({obj({{"a", num(1)}, {"ys", arr({obj({{"q", num(7)}})})}, {"zs", arr({arr({num(1)})})}})})}}),
      obj({{"l", arr({obj({{"o", obj({{"p", num(1)}, {"r", obj({{"s", num(2)}})}})}, {"z", num(2)}}), num(0)})}}),
      obj({{"l", arr({arr({obj({{"a", num(1)}}), obj({{"b", num(2)}})}), arr({arr({})})})}}),
      obj({{"a-b", txt(" pad ")}, {"", txt("\"q\"\\")}, {"n", Value::real(0.1)}}),
      obj({{"t", arr({obj({{"k y", txt("v|w")}, {"k\tz", num(2)}})})}}),
  };
  // The reader gets no options, because it learns the delimiter from each header.
  for (const char delimiter : {',', '|', '\t'}) {
    const EncodeOptions options = EncodeOptions{.arrayDelimiter = delimiter, .lengthMarker = true};
    for (const Value& value : cases) {
      auto text = encodeValue(value, options);
      // ASSERT is needed here, as the text is dereferenced right after.
      ASSERT_TRUE(text) << text.error().message();
      SCOPED_TRACE(testing::Message() << "document:\n" << *text);
      EXPECT_EQ(parsed(*text), describe(value));
    }
  }
}

TEST(ToonStructure, SurvivesDeepNesting) {
  std::string text;
  // Line i has 2*i leading spaces, so 5000 lines come to about 25 million characters.
  const int depth = 5000;  // the text grows with the square of the depth
  for (int i = 0; i < depth; ++i) text += std::string(static_cast<std::size_t>(2 * i), ' ') + "k:\n";
  auto doc = parseDocument(text);
  ASSERT_TRUE(doc) << doc.error().message();
  NodeRef node = doc->root();
  int levels = 0;
  // Walks down in a loop, where describe would recurse once per level. The innermost k has nothing
  // below it and is an empty object, so find returns nothing there and the count stops at 5000.
  while (auto next = node.find("k")) {
    node = *next;
    ++levels;
  }
  EXPECT_EQ(levels, depth);

  std::string lists;
  for (int i = 0; i < depth; ++i) lists += std::string(static_cast<std::size_t>(2 * i), ' ') + (i ? "- [1]:\n" : "[1]:\n");
  EXPECT_EQ(parsed(lists), "error: line 5000: list length mismatch; expected 1 items");
}

}  // namespace
}  // namespace orvane::toon
