// The one-pass page-view reader against decodeDocument: the same rows, the same failure texts, and an
// exact judgement of whether a text is the writer's own.
#include "views/view_reader.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/white_space.hpp"

namespace orvane::views {
namespace {

using namespace toon;

struct Outcome {
  bool other = false;
  std::string error;  // empty on success
  std::vector<ViewEntry> rows;
  bool writerForm = false;
  std::uint64_t headerBytes = 0;
};

// Reads text through the one-pass reader in pieces of at most pieceSize bytes.
Outcome readInPieces(std::string_view text, std::size_t pieceSize) {
  Outcome out;
  ViewDocumentReader reader([&](const ViewFields& v) {
    out.rows.push_back({std::string(v.Path), std::string(v.IP), std::string(v.UserAgent), std::string(v.Timestamp)});
  });
  for (std::size_t at = 0; at < text.size(); at += pieceSize) {
    if (!reader.feed(text.substr(at, pieceSize))) break;
  }
  auto scan = reader.finish();
  if (!scan) {
    out.error = scan.error().message();
    return out;
  }
  out.other = scan->shape == ViewScan::Shape::Other;
  EXPECT_TRUE(out.other || scan->rows == out.rows.size());
  out.writerForm = scan->writerForm;
  out.headerBytes = scan->headerBytes;
  return out;
}

// Checks the one-pass reader against decodeDocument on text, for several piece sizes; gives whether
// the one-pass reader read it itself (rather than leaving its shape to the whole reader).
bool expectSameAsWholeReader(const std::string& text) {
  bool readItself = true;
  SCOPED_TRACE(testing::Message() << "text: " << testing::PrintToString(text));
  ViewsPayload whole;
  auto decoded = decodeDocument(text, whole);
  for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1} << 20}) {
    SCOPED_TRACE(testing::Message() << "pieces of " << pieceSize);
    const Outcome got = readInPieces(text, pieceSize);
    if (got.other) {
      // Only shapes the one-pass reader leaves to the whole reader, and never a blank text.
      EXPECT_FALSE(text::trim(text).empty());
      readItself = false;
      continue;
    }
    if (!decoded) {
      EXPECT_EQ(got.error, decoded.error().message());
      continue;
    }
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.rows, whole.Views);
    auto written = encodeDocument(whole, kDataFileOptions);
    const bool writerOwn = written && *written == text && !whole.Views.empty();
    const bool emptyOwn = text == "views[#0]:";
    EXPECT_EQ(got.writerForm, writerOwn || emptyOwn);
    if (got.writerForm) {
      EXPECT_EQ(got.headerBytes, text.find('\n') == std::string::npos ? text.size() : text.find('\n'));
    }
  }
  return readItself;
}

constexpr std::string_view kHeader = "views[#2]{path,ip,user_agent,timestamp}:";
constexpr std::string_view kRowA = "  /a,\"10.0.0.1:5\",\"Agent, 1\",\"2025-01-02T03:04:05+07:00\"";
constexpr std::string_view kRowB = "  \"/q\\\"x\",\"[::1]:6\",\"\",\"2025-01-02T03:04:06+07:00\"";

std::string doc(std::initializer_list<std::string_view> lines, std::string_view separator = "\n") {
  std::string out;
  bool first = true;
  for (const std::string_view line : lines) {
    if (!first) out += separator;
    first = false;
    out += line;
  }
  return out;
}

TEST(ViewDocumentReader, AgreesWithTheWholeReaderOnEveryShape) {
  const std::string h(kHeader), a(kRowA), b(kRowB);
  const std::string cases[] = {
      // the writer's own texts
      doc({h, a, b}),
      "views[#0]:",
      "views[#1]{path,ip,user_agent,timestamp}:\n  /about,\"127.0.0.1:53412\",TestAgent/1.0,\"2025-01-02T03:04:05+07:00\"",
      // accepted, but not as the writer writes them
      doc({h, a, b}) + "\n",
      doc({h, a, b}, "\r\n"),
      doc({h, a, b}) + "\r",
      "\n" + doc({h, a, b}),
      doc({h, a, b}) + "\n\n  \n",
      "views[2]{path,ip,user_agent,timestamp}:\n" + a + "\n" + b,
      "views[#2|]{path|ip|user_agent|timestamp}:\n  /a|\"10.0.0.1:5\"|Agent, 1|\"t\"\n  /b|\"x:1\"||\"t\"",
      "views[#2\t]{path\tip\tuser_agent\ttimestamp}:\n  /a\t\"10.0.0.1:5\"\tAgent, 1\t\"t\"\n  /b\t\"x:1\"\t\t\"t\"",
      "views[#1]{timestamp,path}:\n  \"t\",/a",
      "views[#1]{path,extra,path}:\n  /first,5,/second",
      "views[#1]{path,ip,user_agent,timestamp}:\n  \"/a\",\"1\",\"2\",\"3\"",
      "views[#1]{path,ip,user_agent,timestamp}:\n  /a\\b,x,\" y \",\"\\u\"",
      "\"views\"[#1]{path}:\n  /q",
      "views[#0]{path,ip,user_agent,timestamp}:",
      "views[#0]:\n\n",
      "   \n\n",
      "",
      "views[#1]{path,ip,user_agent,timestamp}:\n  /\xFF\xFE,x,\"\xC3\",t",
      std::string("views[#1]{path,ip,user_agent,timestamp}:\n  /bell\a,x,y,t"),
      // failures of every kind, and their order
      doc({h, a}),
      doc({h, a, b, a}),
      doc({h, a, "", b}),
      doc({h, a, "  /a,b"}),
      doc({h, a, "    " + a}),
      doc({h, a, "   " + a}),
      doc({h, "\t" + a, b}),
      doc({h, "  /a,\"unterminated,x,y", b}),
      doc({h, "  /a,\"bad\\escape\",x,y", b}),
      doc({h, "  /a,\"end\\\",x,y", b}),
      doc({h, "  /a,1e999,x,y", b}),
      doc({h, "  /a,123,x,y", b}),
      doc({h, "  /a,true,null,y", "  /b,x,y,1.5"}),
      doc({h, "  /a,123,x,y", "  /b,c"}),
      doc({h, "  /a,123,x,y", b, "   odd"}),
      doc({h, "  /a,b,c,d", "  key: value"}),
      doc({h, "  /a,b,c,d", "  /b,c,d,e", "  key: value"}),
      doc({h, a, b, "  extra: 1"}),
      doc({h, a, "x: 1"}),
      "views[#1]{path,ip,user_agent,timestamp}:\n  /a,\"1:2\",x,\"t\"\n\n  /b,\"1:2\",x,\"t\"",
      "views[#2]{path,ip,user_agent,timestamp}:\n  /a,\"1:2\",x,\"t\"\n\nnext: 1",
      "views[#1]{path,ip,user_agent,timestamp}:\n  /a,\"1:2\",x,\"t\"\n\n",
      "views[3,]{path}:\n  /a",
      "views[ 3]{path}:\n  /a",
      "views[]{path}:",
      "views[#]{path}:",
      "views[|]{path}:",
      "views[#1]path:\n  /a",
      "views[#1{path}:\n  /a",
      "views[#99999999999999999999]{path}:\n  /a",
      "\xEF\xBB\xBFviews[#1]{path}:\n  /a",
      "views[#1]{pa-th}:\n  /a",
      "views[#1]{\"pa-th\"}:\n  /a",
      "  views[#1]{path}:\n    /a",
      "\tviews[#0]:",
      // shapes left to the whole reader
      "messages[#0]:",
      "name: Ana",
      "42",
      "[#1]{path}:\n  /a",
      "views[#1]:\n  - path: /a",
      "views[#1]: /a",
      "views: 5",
      "other: 1\nviews[#0]:",
      doc({h, a, b, "views[#0]:"}),
      doc({"views[#0]:", "views[#0]:"}),
      "views[#0]:\n  - x",
  };
  for (const std::string& text : cases) (void)expectSameAsWholeReader(text);
}

TEST(ViewDocumentReader, RowsOfALongWriterFileComeOutInOrder) {
  ViewsPayload payload;
  for (int i = 0; i < 2000; ++i) {
    payload.Views.push_back({"/p/" + std::to_string(i) + (i % 7 == 0 ? ",c" : ""), "10.0.0." + std::to_string(i % 250) + ":1",
                             i % 3 == 0 ? "" : "Mozilla/5.0 (X11; \"q\")", "2025-01-02T03:04:05+07:00"});
  }
  auto text = encodeDocument(payload, kDataFileOptions);
  ASSERT_TRUE(text);
  for (const std::size_t pieceSize : {std::size_t{100}, std::size_t{4096}, std::size_t{1} << 20}) {
    const Outcome got = readInPieces(*text, pieceSize);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.rows, payload.Views);
    EXPECT_TRUE(got.writerForm);
    EXPECT_EQ(got.headerBytes, text->find('\n'));
  }
}

// A line longer than the bound is refused as soon as the reader has seen that much of it: nothing of
// the rest is read or kept, and the failure is the whole reader's.
TEST(ViewDocumentReader, RefusesALongLineWithoutReadingTheRest) {
  const std::string oneMiB(std::size_t{1} << 20, 'x');
  const std::string blankMiB(std::size_t{1} << 20, ' ');
  const struct {
    std::string start;        // fed first
    const std::string* fill;  // then this, again and again, without a line feed
    const char* error;
  } cases[] = {
      {"", &oneMiB, "line 1: longer than 4194304 bytes"},
      {"", &blankMiB, "line 1: longer than 4194304 bytes"},
      {std::string(kHeader) + "\n", &oneMiB, "line 2: longer than 4194304 bytes"},
      {std::string(kHeader) + "\n" + std::string(kRowA) + "\n", &blankMiB, "line 3: longer than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::size_t rows = 0;
    ViewDocumentReader reader([&rows](const ViewFields&) { ++rows; });
    ASSERT_TRUE(reader.feed(c.start));
    std::string fed = c.start;
    int pieces = 0;
    while (reader.feed(*c.fill) && pieces < 64) {
      fed += *c.fill;
      ++pieces;
    }
    EXPECT_EQ(pieces, 4) << "the fifth mebibyte makes the line too long";
    EXPECT_FALSE(reader.onlyWhiteSpace());
    auto scan = reader.finish();
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().message(), c.error);
    ViewsPayload whole;
    auto decoded = decodeDocument(fed + *c.fill, whole);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.error);
  }
  // A line just at the bound, and one with a CR LF after it, are read.
  const std::string atBound = std::string(kHeader).substr(0, 5) + ": \"" + std::string(kMaxLineBytes - 9, 'y') + "\"";
  ASSERT_EQ(atBound.size(), kMaxLineBytes);
  for (const std::string& text : {atBound, atBound + "\r\n"}) {
    ViewDocumentReader reader([](const ViewFields&) {});
    reader.feed(text);
    auto scan = reader.finish();
    ASSERT_TRUE(scan) << scan.error().message();
    EXPECT_EQ(scan->shape, ViewScan::Shape::Other);
  }
}

// Small random edits of valid documents: every one either agrees with the whole reader or is a
// shape left to it.
TEST(ViewDocumentReader, AgreesWithTheWholeReaderOnMutatedDocuments) {
  const std::string base = doc({kHeader, kRowA, kRowB});
  const std::string alphabet = " \t\n\r\",:|\\-[]{}#0123456789abtnr" "\xC3\xA9\xFF";
  std::mt19937 random(12345);
  int readItself = 0;
  constexpr int kRounds = 3000;
  for (int round = 0; round < kRounds; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c; break;
      }
    }
    readItself += expectSameAsWholeReader(text) ? 1 : 0;
    if (HasFailure()) break;
  }
  EXPECT_GT(readItself, kRounds * 3 / 4);  // the comparison must cover most edits
}

}  // namespace
}  // namespace orvane::views
