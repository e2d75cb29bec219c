// The page-view document: the worked example byte for byte, what a failing or partial read leaves,
// the writer's options, and the document built from its header and row pieces.
#include "views/view_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::views {
namespace {

using toon::EncodeOptions;
using toon::kDataFileOptions;
using toon::Result;

TEST(ViewsDocument, ReadsTheWorkedExampleBack) {
  ViewsPayload views;
  ASSERT_TRUE(decodeDocument(
      "views[#1]{path,ip,user_agent,timestamp}:\n  /about,\"127.0.0.1:53412\",TestAgent/1.0,\"2025-01-02T03:04:05+07:00\"",
      views));
  EXPECT_EQ(views, (ViewsPayload{{{"/about", "127.0.0.1:53412", "TestAgent/1.0", "2025-01-02T03:04:05+07:00"}}}));
}

TEST(ViewsDocument, FailingReadLeavesTheTargetAlone) {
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
    ViewsPayload target = before;
    auto r = decodeDocument(text, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
    EXPECT_EQ(target, before);
  }
}

TEST(ViewsDocument, KeepsFieldsWhoseKeysAreAbsent) {
  const ViewsPayload before{{{"/kept", "1:2", "ua", "t"}}};
  // An absent list key, or one in another case such as Views, leaves the old view in place; a
  // present one replaces the list. New rows start from empty texts, so a missing ip column gives
  // an empty IP and not the old 1:2. Unknown columns are passed over, and of a repeated column or
  // list the last wins: /b over /a, and the ip row over the path row.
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

TEST(ViewsDocument, ReadsAnEmptyListIntoAnEmptyTarget) {
  ViewsPayload views{{{"/old", "1.2.3.4", "ua", "t"}}};
  EXPECT_TRUE(decodeDocument("views[#0]:", views));
  EXPECT_TRUE(views.Views.empty());
}

TEST(ViewsDocument, RoundTripsWithTheStatedExceptions) {
  // 0xFF cannot occur in UTF-8 and comes back as one U+FFFD (EF BF BD). E2 82 is a three-byte
  // sequence cut short, and each of its two bytes gets a U+FFFD of its own.
  ViewsPayload views{{{"/bad\xFF", "1.2.3.4:5", "ua\xE2\x82,x", "t"}}};
  auto written = encodeDocument(views, kDataFileOptions);
  ASSERT_TRUE(written);
  ViewsPayload back;
  ASSERT_TRUE(decodeDocument(*written, back));
  EXPECT_EQ(back.Views.at(0).Path, "/bad\xEF\xBF\xBD");
  EXPECT_EQ(back.Views.at(0).UserAgent, "ua\xEF\xBF\xBD\xEF\xBF\xBD,x");
}

TEST(ViewsDocument, WritesTheWorkedPageViewExampleByteForByte) {
  ViewsPayload payload{{{"/about", "127.0.0.1:53412", "TestAgent/1.0", "2025-01-02T03:04:05+07:00"}}};
  auto text = encodeDocument(payload, kDataFileOptions);
  ASSERT_TRUE(text) << text.error().message();
  // The colons in the address and the time put them in quotes; the path and the agent stay bare.
  // No line break ends the text.
  EXPECT_EQ(*text,
            "views[#1]{path,ip,user_agent,timestamp}:\n"
            "  /about,\"127.0.0.1:53412\",TestAgent/1.0,\"2025-01-02T03:04:05+07:00\"");
}

TEST(ViewsDocument, WritesAnEmptyListAsOneLine) {
  auto views = encodeDocument(ViewsPayload{}, kDataFileOptions);
  ASSERT_TRUE(views);
  EXPECT_EQ(*views, "views[#0]:");
  // The default options leave out the # before the length. An empty list names no columns in
  // either form.
  auto unmarked = encodeDocument(ViewsPayload{});
  ASSERT_TRUE(unmarked);
  EXPECT_EQ(*unmarked, "views[0]:");
}

TEST(ViewsDocument, BuildsTheDocumentFromHeaderAndRowPieces) {
  const EncodeOptions options = kDataFileOptions;
  ViewsPayload payload{{{"/", "1.2.3.4:5", "Mozilla/5.0 (X11; Linux x86_64)", "2025-01-02T03:04:05Z"},
                        {"/a,b", "[::1]:80", "curl/8.0, like Gecko", "2025-01-02T03:04:06Z"}}};
  std::string assembled = viewsHeader(payload.Views.size(), options);
  for (const ViewEntry& v : payload.Views) {
    // The row piece brings neither the line break nor the indentation, so the caller adds both;
    // two spaces match the indent width of kDataFileOptions.
    assembled += "\n  ";
    ASSERT_TRUE(appendViewRow(assembled, {v.Path, v.IP, v.UserAgent, v.Timestamp}, options));
  }
  auto whole = encodeDocument(payload, kDataFileOptions);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, assembled);
  EXPECT_EQ(viewsHeader(0, options), "views[#0]:");
}

TEST(ViewsDocument, AFailingRowLeavesTheTextAsItWas) {
  std::string text = "views[#1]{path,ip,user_agent,timestamp}:\n  ";
  const std::string before = text;
  // The bell stands in the third field, after two that can be written, so a writer that appended
  // field by field without rolling back would leave them in the text.
  auto r = appendViewRow(text, {"/a", "1.2.3.4:5", "bell\x07", "t"}, kDataFileOptions);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "toon: unsupported control character U+0007 in string");
  EXPECT_EQ(text, before);
}

TEST(ViewsDocument, HonoursTheOptions) {
  const ViewsPayload payload{{{"/a|b", "x", "y,z", "t"}}};
  // Quoting follows the delimiter in use: with commas y,z is quoted and /a|b is bare, with | it is
  // the other way round, and with tabs neither needs quotes. A delimiter other than the comma is
  // also named in the brackets after the length.
  const std::pair<Result<std::string>, std::string_view> cases[] = {
      {encodeDocument(payload), "views[1]{path,ip,user_agent,timestamp}:\n  /a|b,x,\"y,z\",t"},
      {encodeDocument(payload, {.arrayDelimiter = '|', .lengthMarker = true}),
       "views[#1|]{path|ip|user_agent|timestamp}:\n  \"/a|b\"|x|y,z|t"},
      {encodeDocument(payload, {.arrayDelimiter = '\t'}),
       "views[1\t]{path\tip\tuser_agent\ttimestamp}:\n  /a|b\tx\ty,z\tt"},
      {encodeDocument(payload, {.indent = 4}), "views[1]{path,ip,user_agent,timestamp}:\n    /a|b,x,\"y,z\",t"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(testing::Message() << "expected: " << expected);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, expected);
  }
}

TEST(ViewsDocument, RefusesUnsupportedOptions) {
  // The payload has no rows, so the options have to be checked even when no row is written. U+003B
  // is the semicolon.
  auto delimiter = encodeDocument(ViewsPayload{}, {.arrayDelimiter = ';'});
  ASSERT_FALSE(delimiter);
  EXPECT_EQ(delimiter.error().message(), "toon: unsupported delimiter U+003B");
  auto indent = encodeDocument(ViewsPayload{}, {.indent = -1});
  ASSERT_FALSE(indent);
  EXPECT_EQ(indent.error().message(), "toon: unsupported indent width -1");
}

}  // namespace
}  // namespace orvane::views
