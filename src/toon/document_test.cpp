// decodeDocument and the record writer together: mapping errors with their paths, what survives a
// failure, and round trips over awkward texts.
#include "toon/document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toon/mapping.hpp"

namespace orvane::toon {
namespace {

constexpr std::string_view kMessagesHeader = "messages[#1]{id,name,email,subject,message,created_at}:\n  ";

// Takes the row as raw cells without indentation. Nothing is quoted or escaped here, so the
// caller's quotes decide whether a cell such as 12 arrives as a number or as a text.
std::string oneMessage(std::string_view row) { return std::string(kMessagesHeader) + std::string(row); }

// The second row holds quoted cells that would be a boolean and a number if bare, beside an
// unquoted text with a space in it. The timestamps are quoted for their colons.
TEST(ToonDocument, ReadsTheWorkedExamplesBack) {
  MessagesPayload messages;
  auto r = decodeDocument(
      "messages[#2]{id,name,email,subject,message,created_at}:\n"
      "  1,Ana,ana.mail,\"Hello, there\",\"Line one\\nLine two\",\"2025-01-02T03:04:05+07:00\"\n"
      "  2,\"true\",\"\",\"42\",Hi there,\"2025-01-03T10:00:00+07:00\"",
      messages);
  ASSERT_TRUE(r) << r.error().message();
  const MessagesPayload expected{{
      {1, "Ana", "ana.mail", "Hello, there", "Line one\nLine two", "2025-01-02T03:04:05+07:00"},
      {2, "true", "", "42", "Hi there", "2025-01-03T10:00:00+07:00"},
  }};
  EXPECT_EQ(messages, expected);

  ViewsPayload views;
  ASSERT_TRUE(decodeDocument(
      "views[#1]{path,ip,user_agent,timestamp}:\n  /about,\"127.0.0.1:53412\",TestAgent/1.0,\"2025-01-02T03:04:05+07:00\"",
      views));
  EXPECT_EQ(views, (ViewsPayload{{{"/about", "127.0.0.1:53412", "TestAgent/1.0", "2025-01-02T03:04:05+07:00"}}}));
}

// An id is judged by its value, not its spelling, so 1.0 and 1e3 count as whole numbers and -0
// becomes 0.
TEST(ToonDocument, MapsCellsByTheRules) {
  // The large ids are ones a double holds exactly: 9007199254740991 is 2^53-1, INT64_MIN is -2^63,
  // and 9223372036854774784 is 2^63-1024, the largest double below 2^63.
  const std::pair<std::string_view, std::int64_t> ids[] = {
      {"1.0", 1}, {"1e3", 1000}, {"-0", 0}, {"9007199254740991", 9007199254740991},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854774784", 9223372036854774784},
  };
  for (const auto& [cell, id] : ids) {
    SCOPED_TRACE(testing::Message() << "id cell: " << cell);
    MessagesPayload target;
    auto r = decodeDocument(oneMessage(std::string(cell) + ",n,e,s,m,t"), target);
    ASSERT_TRUE(r) << r.error().message();
    // Must stop the test on failure, as the next line indexes the first record.
    ASSERT_EQ(target.Messages.size(), 1u);
    EXPECT_EQ(target.Messages[0].ID, id);
  }
}

// Mapping errors carry a path from the root key down instead of a line number, and the index
// counts from 0: a bad cell in the second row gives "messages: index 1: name: ...". When the root
// itself is not an object, there is no path at all.
TEST(ToonDocument, ReportsMappingErrorsWithTheirPath) {
  // The documents are std::string since oneMessage returns a temporary that a view would outlive.
  // In the {name,id} case both cells of the first row are wrong, yet the error names id: fields
  // are checked in the record's order, not the column order. 9223372036854775808 is 2^63, one past
  // the int64 maximum, and is reported as the rounded decimal form of its double.
  const std::pair<std::string, std::string_view> cases[] = {
      {oneMessage("1.5,n,e,s,m,t"), "messages: index 0: id: toon: cannot assign non-integer 1.5 to int64"},
      {oneMessage("007,n,e,s,m,t"), "messages: index 0: id: toon: cannot assign text to int"},
      {oneMessage(",n,e,s,m,t"), "messages: index 0: id: toon: cannot assign text to int"},
      {oneMessage("null,n,e,s,m,t"), "messages: index 0: id: toon: cannot assign null to int"},
      {oneMessage("\"12\",n,e,s,m,t"), "messages: index 0: id: toon: cannot assign text to int"},
      {oneMessage("9223372036854775808,n,e,s,m,t"),
       "messages: index 0: id: toon: integer 9223372036854776000 overflows int64"},
      {oneMessage("1e300,n,e,s,m,t"), "messages: index 0: id: toon: integer 1e+300 overflows int64"},
      {oneMessage("-1e19,n,e,s,m,t"), "messages: index 0: id: toon: integer -10000000000000000000 overflows int64"},
      {oneMessage("1,123,e,s,m,t"), "messages: index 0: name: toon: cannot assign number to string"},
      {oneMessage("1,true,e,s,m,t"), "messages: index 0: name: toon: cannot assign boolean to string"},
      {oneMessage("1,null,e,s,m,t"), "messages: index 0: name: toon: cannot assign null to string"},
      {oneMessage("1,n,e,s,m,2025"), "messages: index 0: created_at: toon: cannot assign number to string"},
      {"messages[#2]{id,name}:\n  1,a\n  2,false", "messages: index 1: name: toon: cannot assign boolean to string"},
      {"messages[#2]{name,id}:\n  1,x\n  2,y", "messages: index 0: id: toon: cannot assign text to int"},
      {"messages: 5", "messages: toon: expected array for slice, got number"},
      {"messages: null", "messages: toon: expected array for slice, got null"},
      {"messages:\n  a: 1", "messages: toon: expected array for slice, got object"},
      {"messages[1]: 5", "messages: index 0: toon: expected object for struct, got number"},
      {"messages[1]:\n  - [1]: 5", "messages: index 0: toon: expected object for struct, got list"},
      {"hello", "toon: expected object for struct, got text"},
      {"[1]: x", "toon: expected object for struct, got list"},
      {"42", "toon: expected object for struct, got number"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(testing::Message() << "document:\n" << text);
    MessagesPayload target;
    auto r = decodeDocument(text, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
  }
}

TEST(ToonDocument, ReportsTheMessagesFileErrorsOnTheirLines) {
  const std::string header = "messages[#2]{id,name,email,subject,message,created_at}:\n";
  // Unlike the rows given to oneMessage, this one brings its own two spaces, so a case can spoil
  // the indentation by adding to it: one more space makes 3, not a multiple of 2, and two more
  // make 4, a valid multiple but too deep for a row.
  const std::string row = "  1,Ana,ana.mail,\"Hello, there\",Hi,\"2025-01-02T03:04:05+07:00\"";
  const std::pair<std::string, std::string_view> cases[] = {
      {header + row, "line 2: tabular length mismatch; expected 2 rows"},
      {header + row + "\n" + row + "\n" + row, "line 4: too many tabular rows (expected 2)"},
      {header + "  1,Ana,ana.mail,Hello,\"2025-01-02T03:04:05+07:00\"", "line 2: tabular row width mismatch"},
      {header + row + "\n  2,Bo,b,s,m,\"2025\",extra", "line 3: tabular row width mismatch"},
      {header + "  1,Ana,a,s,m,2025-01-02T03:04:05+07:00", "line 1: tabular length mismatch; expected 2 rows"},
      {header + row + "\n\n" + row, "line 3: blank line inside tabular array"},
      {header + "\t" + row, "line 2: tabs are not allowed in indentation (strict mode)"},
      {header + " " + row, "line 2: indentation must be a multiple of 2 spaces"},
      {header + "  " + row, "line 2: invalid indentation for tabular row"},
      {"messages[#2,]{id}:", "line 1: invalid delimiter symbol ','"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(testing::Message() << "document:\n" << text);
    MessagesPayload target;
    auto r = decodeDocument(text, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
    // Some cases hold a good row before the bad line, so this also shows that no partial result
    // reaches the target.
    EXPECT_TRUE(target.Messages.empty());
  }
}

// The length marker is optional, and a pipe or tab after the count sets the delimiter for both the
// field list and the rows. Blank lines may stand before or after the table, though one between
// rows is an error.
TEST(ToonDocument, AcceptsTheHeaderVariants) {
  const std::string_view cases[] = {
      "messages[2]{id,name,email,subject,message,created_at}:\n  1,a,b,c,d,e\n  2,f,g,h,i,j",
      "messages[#2|]{id|name|email|subject|message|created_at}:\n  1|a|b|c|d|e\n  2|f|g|h|i|j",
      "messages[#2\t]{id\tname\temail\tsubject\tmessage\tcreated_at}:\n  1\ta\tb\tc\td\te\n  2\tf\tg\th\ti\tj",
      "messages[#2]{id,name,email,subject,message,created_at}:\n  1,a,b,c,d,e\n  2,f,g,h,i,j\n\n",
      "\n\nmessages[#2]{id,name,email,subject,message,created_at}:\r\n  1,a,b,c,d,e\r\n  2,f,g,h,i,j\r\n",
  };
  const MessagesPayload expected{{{1, "a", "b", "c", "d", "e"}, {2, "f", "g", "h", "i", "j"}}};
  for (std::string_view text : cases) {
    SCOPED_TRACE(testing::Message() << "document:\n" << text);
    MessagesPayload target;
    auto r = decodeDocument(text, target);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(target, expected);
  }
  // Starts with a record in it, so that an empty result proves the list was replaced and not
  // merely left alone.
  MessagesPayload empty{{{5, "x", "", "", "", ""}}};
  ASSERT_TRUE(decodeDocument("messages[#0]:", empty));
  EXPECT_TRUE(empty.Messages.empty());
}

// The same words without quotes would be refused for a string field as number, boolean or null.
// The quotes are what make them texts.
TEST(ToonDocument, ReadsQuotedLookalikesAsTexts) {
  MessagesPayload target;
  auto r = decodeDocument(oneMessage("1,\"123\",\"true\",\"null\",\"\",\"-5\""), target);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(target.Messages.at(0), (ContactMessage{1, "123", "true", "null", "", "-5"}));
}

TEST(ToonDocument, FailingReadLeavesTheTargetAlone) {
  const ViewsPayload before{{{"/kept", "1:2", "ua", "t"}}};
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"views[#2]{path,ip,user_agent,timestamp}:\n  /a,\"1:2\",u,\"t\"", "line 2: tabular length mismatch; expected 2 rows"},
      {"views[#2]{path,ip,user_agent,timestamp}:\n  /a,\"1:2\",u,\"t\"\n  /b,x,y,5",
       "views: index 1: timestamp: toon: cannot assign number to string"},
      {"views[#3]{path}:\n  /a\n  /b\n  /c\n  /d", "line 5: too many tabular rows (expected 3)"},
      {"views[#2]{path}:\n  /a\n  true\nx:\n\ty", "line 5: tabs are not allowed in indentation (strict mode)"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(testing::Message() << "document:\n" << text);
    // Copied afresh for each case, so damage done by one document cannot carry over into the next.
    ViewsPayload target = before;
    auto r = decodeDocument(text, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
    EXPECT_EQ(target, before);
  }
}

// An absent key leaves the old list and still succeeds, and keys are matched by case, so "Views"
// counts as absent. A key that is present replaces the whole list: its records start from empty
// fields and take nothing from the old ones. Unknown columns are skipped, and for a repeated
// column or a repeated table the last one wins, without merging.
TEST(ToonDocument, KeepsFieldsWhoseKeysAreAbsent) {
  const ViewsPayload before{{{"/kept", "1:2", "ua", "t"}}};
  const std::pair<std::string_view, ViewsPayload> cases[] = {
      {"", before},
      {"\n  \n\n", before},
      {"other: 1", before},
      {"Views[#0]:", before},
      {"views[#0]:", {}},
      {"views[0]:\n", {}},
      {"views[#1]{timestamp,path,extra}:\n  \"t\",/x,1", {{{"/x", "", "", "t"}}}},
      {"views[#1]{path,path}:\n  /a,/b", {{{"/b", "", "", ""}}}},
      {"views[#1]{Path,ip}:\n  /a,b", {{{"", "b", "", ""}}}},
      {"views[#1]{path}:\n  /a\nviews[#1]{ip}:\n  b", {{{"", "b", "", ""}}}},
      {"views[#1]:\n  - path: /p\n    ip: \"1:2\"", {{{"/p", "1:2", "", ""}}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(testing::Message() << "document:\n" << text);
    ViewsPayload target = before;
    auto r = decodeDocument(text, target);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(target, expected);
  }
}

TEST(ToonDocument, ReadsAnEmptyListIntoAnEmptyTarget) {
  ViewsPayload views{{{"/old", "1.2.3.4", "ua", "t"}}};
  // Success alone does not tell an empty list from an absent key, as decodeDocument returns no
  // value for either, so the target itself has to be checked.
  EXPECT_TRUE(decodeDocument("views[#0]:", views));
  EXPECT_TRUE(views.Views.empty());
}

TEST(ToonDocument, ReadsCrLfAndAFinalLineFeedAlike) {
  const std::string_view lf = "messages[#1]{id,name,email,subject,message,created_at}:\n  1,a,b,c,d,\"e\"";
  const std::string_view crlf = "messages[#1]{id,name,email,subject,message,created_at}:\r\n  1,a,b,c,d,\"e\"\r\n";
  const std::string_view finalLf = "messages[#1]{id,name,email,subject,message,created_at}:\n  1,a,b,c,d,\"e\"\n";
  MessagesPayload a, b, c;
  ASSERT_TRUE(decodeDocument(lf, a));
  ASSERT_TRUE(decodeDocument(crlf, b));
  ASSERT_TRUE(decodeDocument(finalLf, c));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // The comparisons above show only that the three agree. This one pins the value, in the last
  // cell of the row, where a carriage return left over from the line ending would show.
  EXPECT_EQ(a.Messages.at(0).CreatedAt, "e");
}

// The samples are valid UTF-8 and free of the control characters the writer refuses, since either
// would keep the text from coming back equal. DEL (0x7F) belongs here because isRefusedControl
// stops below 0x20.
TEST(ToonDocument, RoundTripsAwkwardTexts) {
  const std::string_view samples[] = {
      "", "plain", "a: b, c", "say \"hi\"", "  padded  ", "true", "false", "null", "42", "-1", "1e5", "0.5",
      "007", "01abc", "-dash", "back\\slash", "line\nbreak", "cr\r\nlf", "tab\tin", "{braces}", "[brackets]",
      "a|b", "a\tb,c|d", "#hash", "\xC2\xA0nbsp", "ideographic\xE3\x80\x80", "caf\xC3\xA9", "\xF0\x9F\x98\x80",
      "del\x7F", "\"", "\\", ",", ":", "-", "0", "00", "-0", "1.", ".1", "+1", "1e", "NaN", "x\"", "\"x",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
  };
  // Whether a text needs quotes depends on the delimiter: "a|b" holds one under the pipe but not
  // under the comma. A new sample is therefore tried under all three.
  for (const char delimiter : {',', '|', '\t'}) {
    for (std::string_view text : samples) {
      SCOPED_TRACE(testing::Message() << "delimiter " << int(delimiter) << ", text: '" << text << "'");
      // The text fills all five string fields, so it is tested both between delimiters and at the
      // end of the line.
      const MessagesPayload original{{{7, std::string(text), std::string(text), std::string(text),
                                       std::string(text), std::string(text)}}};
      auto written = encodeDocument(original, {.arrayDelimiter = delimiter, .lengthMarker = true});
      ASSERT_TRUE(written) << written.error().message();
      MessagesPayload back;
      auto r = decodeDocument(*written, back);
      ASSERT_TRUE(r) << r.error().message() << "\n" << *written;
      EXPECT_EQ(back, original);
    }
  }
}

// These writes succeed but do not come back equal. Invalid UTF-8 is replaced byte by byte: the
// lone FF gives one U+FFFD, and the cut-off sequence E2 82 gives two, while the comma after it
// survives.
TEST(ToonDocument, RoundTripsWithTheStatedExceptions) {
  ViewsPayload views{{{"/bad\xFF", "1.2.3.4:5", "ua\xE2\x82,x", "t"}}};
  auto written = encodeDocument(views, kDataFileOptions);
  ASSERT_TRUE(written);
  ViewsPayload back;
  ASSERT_TRUE(decodeDocument(*written, back));
  EXPECT_EQ(back.Views.at(0).Path, "/bad\xEF\xBF\xBD");
  EXPECT_EQ(back.Views.at(0).UserAgent, "ua\xEF\xBF\xBD\xEF\xBF\xBD,x");

  // 9007199254740992 is 2^53, one past the largest integer written as a number. It is written so
  // that it reads back as text, which an integer field refuses, so a record with such an id can be
  // saved but not loaded.
  MessagesPayload wide{{{9007199254740992, "n", "e", "s", "m", "t"}}};
  auto text = encodeDocument(wide, kDataFileOptions);
  ASSERT_TRUE(text);
  MessagesPayload read;
  auto r = decodeDocument(*text, read);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "messages: index 0: id: toon: cannot assign text to int");
}

// Digits are the fewest that give the same double back, padded with zeros: 2^63 needs 16 digits
// and prints as 9223372036854776000. Plain notation runs from 0.0001 up to below 1e21. Outside
// that range an exponent of at least two digits is used, as in 1e-05.
TEST(ToonDocument, FormatsNumbersForMessages) {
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
