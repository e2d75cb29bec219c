// The record codec over a record of this test's own: the table it writes, the pieces it is built from,
// agreement with the general writer, refusals, and reading back with mapping errors and their paths,
// what a failing read leaves, and whether the list was there.
#include "toon/record_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace orvane::toon {
namespace {

// Checks writing and reading of records by their field tables, with Library as the root, Book as
// the row that owns its texts and BookRow as the row that borrows them. Libraries are encoded and
// compared with literal text, with the general writer's output, or with a table put together from
// header and row pieces. Documents are then decoded into a Library and compared with an expected
// value or a literal error message, so rewording an error breaks these tests too. The tests share
// these types but no state, and can run in any order.
struct Book {
  std::int64_t Number = 0;
  std::string Title;
  std::string Author;

  static constexpr auto fields = std::tuple{field("number", &Book::Number), field("title", &Book::Title),
                                            field("author", &Book::Author)};
  friend bool operator==(const Book&, const Book&) = default;
};

// A row about to be written, its texts not owned; its keys are Book's.
struct BookRow {
  std::int64_t Number = 0;
  std::string_view Title;
  std::string_view Author;

  // Keys are taken from Book by position, so the order must match Book's. Swapping title and
  // author in one of the two would still compile and put texts under the wrong key.
  static constexpr auto fields = std::tuple{field(std::get<0>(Book::fields).key, &BookRow::Number),
                                            field(std::get<1>(Book::fields).key, &BookRow::Title),
                                            field(std::get<2>(Book::fields).key, &BookRow::Author)};
};

struct Library {
  std::vector<Book> Books;

  // rootListKey asserts at compile time that a root has exactly one field, so a second entry here
  // would stop this test from building.
  static constexpr auto fields = std::tuple{field("books", &Library::Books)};
  friend bool operator==(const Library&, const Library&) = default;
};

TEST(ToonRecordCodec, WritesTheRootsListAsATable) {
  // The second number is 2^53 + 1, past the range where a double holds every integer, and is
  // expected as quoted digits. The comma and the leading hyphen also force quotes, while the space
  // in "Frank Herbert" does not.
  const Library library{{{1, "Dune", "Frank Herbert"}, {9007199254740993, "a, b", "-x"}}};
  auto text = encodeRecords(library, kDataFileOptions);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "books[#2]{number,title,author}:\n  1,Dune,Frank Herbert\n  \"9007199254740993\",\"a, b\",\"-x\"");

  // An empty list is written without field names or braces. The '#' before the length comes from
  // the options and is absent by default.
  auto marked = encodeRecords(Library{}, kDataFileOptions);
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, "books[#0]:");
  auto unmarked = encodeRecords(Library{}, {});
  ASSERT_TRUE(unmarked);
  EXPECT_EQ(*unmarked, "books[0]:");
  EXPECT_EQ(rootListKey<Library>(), "books");
}

TEST(ToonRecordCodec, AgreesWithTheGeneralWriter) {
  // Each delimiter tried below occurs inside one of these texts: the comma in "x, y", the tab in
  // "tab\there", the pipe in the last one. The rest cover a leading space, an empty text and a
  // number below -2^53.
  const Library library{{{1, "Ana", "x, y"}, {-9007199254740993, " pad", "tab\there"}, {0, "", "q\"\\|"}}};
  for (const char delimiter : {',', '|', '\t'}) {
    SCOPED_TRACE(testing::Message() << "delimiter " << int(delimiter));
    const EncodeOptions options{.indent = 3, .documentDelimiter = delimiter, .arrayDelimiter = delimiter};
    auto records = encodeRecords(library, options);
    auto general = encodeValue(recordValue(library), options);
    ASSERT_TRUE(records && general);
    EXPECT_EQ(*records, *general);
  }
}

TEST(ToonRecordCodec, BuildsTheDocumentFromHeaderAndRowPieces) {
  const Library library{{{7, "one", "two"}, {8, "a|b", "c,d"}}};
  for (const char delimiter : {',', '|'}) {
    const EncodeOptions options{.arrayDelimiter = delimiter, .lengthMarker = true};
    std::string assembled;
    // The header is made from BookRow but the whole document from Book, so the comparison also
    // shows that both give the same keys.
    appendTableHeader<BookRow>(assembled, "books", library.Books.size(), options);
    for (const Book& b : library.Books) {
      // A row piece carries neither line feed nor indentation. The caller puts both in front,
      // which leaves no line feed at the end; two spaces match the default indent.
      assembled += "\n  ";
      ASSERT_TRUE(appendTableRow(assembled, BookRow{b.Number, b.Title, b.Author}, options));
    }
    auto whole = encodeRecords(library, options);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, assembled);
  }
  std::string empty;
  appendTableHeader<Book>(empty, "books", 0, kDataFileOptions);
  EXPECT_EQ(empty, "books[#0]:");
}

TEST(ToonRecordCodec, RefusesAControlCharacterWholeAndLeavesARowsTextAlone) {
  const Library library{{{1, "fine", "ok"}, {2, "bell\x07", "ok"}}};
  auto text = encodeRecords(library, kDataFileOptions);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "toon: unsupported control character U+0007 in string");

  std::string out = "kept";
  // U+007F stands before U+001F in this text, yet the error names U+001F, so DEL is accepted. The
  // cells 3 and "a" precede the bad one, which shows that a failed row takes back or holds back
  // its earlier cells.
  auto row = appendTableRow(out, BookRow{3, "a", "del\x7F and \x1F"}, kDataFileOptions);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message(), "toon: unsupported control character U+001F in string");
  EXPECT_EQ(out, "kept");
}

TEST(ToonRecordCodec, RefusesUnsupportedOptions) {
  // The list is empty, so the options are refused even when no row would make use of them.
  auto delimiter = encodeRecords(Library{}, {.arrayDelimiter = ';'});
  ASSERT_FALSE(delimiter);
  EXPECT_EQ(delimiter.error().message(), "toon: unsupported delimiter U+003B");
  auto indent = encodeRecords(Library{}, {.indent = 33});
  ASSERT_FALSE(indent);
  EXPECT_EQ(indent.error().message(), "toon: unsupported indent width 33");
}

TEST(ToonRecordCodec, ReadsWhatItWroteBack) {
  // Texts that would read as a boolean, a number or a header if left bare, along with padding,
  // escapes, delimiters and a non-ASCII letter. They must come back as the same strings.
  const std::string_view samples[] = {"", "plain", "a, b", "say \"hi\"", " padded ", "true", "42", "-1",
                                      "line\nbreak", "a|b\tc", "caf\xC3\xA9", "[x]: {y}"};
  for (const char delimiter : {',', '|', '\t'}) {
    for (std::string_view s : samples) {
      SCOPED_TRACE(testing::Message() << "delimiter " << int(delimiter) << ", text: '" << s << "'");
      // The second number is 2^53 - 1, which is written bare and can be read back.
      const Library original{{{INT64_MIN + 1, std::string(s), std::string(s)}, {9007199254740991, "x", std::string(s)}}};
      auto written = encodeRecords(original, {.arrayDelimiter = delimiter, .lengthMarker = true});
      ASSERT_TRUE(written) << written.error().message();
      Library back;
      auto r = decodeRecords(*written, back);
      ASSERT_FALSE(r) << *written;  // the first number is beyond 2^53, written as its digits in quotes
      EXPECT_EQ(r.error().message(), "books: index 0: number: toon: cannot assign text to int");

      // Keeps the record whose number stays a number. This time there is no length marker, and
      // decodeRecords is not told the delimiter, so it has to take it from the header.
      Library exact{{original.Books[1]}};
      auto text = encodeRecords(exact, {.arrayDelimiter = delimiter});
      ASSERT_TRUE(text);
      Library read;
      auto again = decodeRecords(*text, read);
      ASSERT_TRUE(again) << again.error().message() << "\n" << *text;
      EXPECT_EQ(read, exact);
    }
  }
}

TEST(ToonRecordCodec, ReportsMappingErrorsWithTheirPath) {
  // The path runs from the list key through the zero-based index to the field key, and stops where
  // the fault is: "books:" for the list itself, nothing for the root. 1e300 has no fraction, so it
  // is reported as an overflow and not as a non-integer.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"books[#1]{number,title}:\n  1.5,a", "books: index 0: number: toon: cannot assign non-integer 1.5 to int64"},
      {"books[#1]{number}:\n  1e300", "books: index 0: number: toon: integer 1e+300 overflows int64"},
      {"books[#1]{number}:\n  null", "books: index 0: number: toon: cannot assign null to int"},
      {"books[#2]{number,title}:\n  1,a\n  2,true", "books: index 1: title: toon: cannot assign boolean to string"},
      {"books[#1]{author}:\n  7", "books: index 0: author: toon: cannot assign number to string"},
      {"books[1]:\n  - title: x\n    number: y", "books: index 0: number: toon: cannot assign text to int"},
      {"books[1]: 5", "books: index 0: toon: expected object for struct, got number"},
      {"books: 5", "books: toon: expected array for slice, got number"},
      {"books:\n  a: 1", "books: toon: expected array for slice, got object"},
      {"[1]: x", "toon: expected object for struct, got list"},
      {"42", "toon: expected object for struct, got number"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(testing::Message() << "document:\n" << text);
    Library target;
    auto r = decodeRecords(text, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
  }
}

TEST(ToonRecordCodec, FailingReadLeavesTheTargetAlone) {
  const Library before{{{5, "kept", "k"}}};
  // Each document has a readable first row before its fault, so a reader that filled the target as
  // it went would be caught.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"books[#2]{number,title}:\n  1,a", "line 2: tabular length mismatch; expected 2 rows"},
      {"books[#2]{number,title}:\n  1,a\n  x,b", "books: index 1: number: toon: cannot assign text to int"},
      {"books[#1]{title}:\n  a\nx:\n\ty", "line 4: tabs are not allowed in indentation (strict mode)"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(testing::Message() << "document:\n" << text);
    Library target = before;
    auto r = decodeRecordList(text, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
    EXPECT_EQ(target, before);
  }
}

TEST(ToonRecordCodec, TellsWhetherTheListIsThereAndKeepsAbsentFields) {
  const Library before{{{5, "kept", "k"}}};
  struct Case {
    std::string_view text;
    bool present;
    Library expected;
  };
  // Keys are case-sensitive, unknown columns are ignored and the last of two equal columns wins. A
  // list that is present replaces the old one whole: fields missing from a row get Book's
  // defaults, not the values in before.
  const Case cases[] = {
      {"", false, before},
      {"other: 1", false, before},
      {"Books[#0]:", false, before},
      {"books[#0]:", true, {}},
      {"books[#1]{title,extra}:\n  t,1", true, {{{0, "t", ""}}}},
      {"books[#1]{title,title}:\n  a,b", true, {{{0, "b", ""}}}},
      {"books[1]:\n  - author: z\n    number: 3", true, {{{3, "", "z"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "document:\n" << c.text);
    Library target = before;
    auto r = decodeRecordList(c.text, target);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.present);
    EXPECT_EQ(target, c.expected);
    Library again = before;
    ASSERT_TRUE(decodeRecords(c.text, again));
    EXPECT_EQ(again, c.expected);
  }
}

TEST(ToonRecordCodec, FormatsNumbersForMessages) {
  // Plain digits are expected at 1e20 and 0.0001, an exponent at 1e21 and 0.00001. For 2^63 the
  // digits are the shortest that identify the double, filled up with zeros.
  const std::pair<double, std::string_view> cases[] = {
      {1.5, "1.5"}, {-0.25, "-0.25"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {9223372036854775808.0, "9223372036854776000"}, {1.2345e300, "1.2345e+300"},
      {123.456, "123.456"}, {5e-324, "5e-324"},
  };
  for (const auto& [v, text] : cases) {
    SCOPED_TRACE(testing::Message() << "expected " << text);
    EXPECT_EQ(formatNumber(v), text);
  }
}

}  // namespace
}  // namespace orvane::toon
