// The messages document: the worked example byte for byte, mapping errors with their paths, the
// failures of a damaged file on their lines, header variants, and round trips over awkward texts.
#include "messages/message_document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "toon/record_codec.hpp"

namespace orvane::messages {
namespace {

using toon::EncodeOptions;
using toon::kDataFileOptions;

// Ends with the line feed and the two-space indent of the one declared row, so a test appends only
// the cells, without a line feed of its own.
constexpr std::string_view kMessagesHeader = "messages[#1]{id,name,email,subject,message,created_at}:\n  ";

// Places the row unchanged after the header: the caller picks quoted or bare cells, which decides
// whether a cell is read as a text, a number, a boolean or null.
std::string oneMessage(std::string_view row) { return std::string(kMessagesHeader) + std::string(row); }

// Takes the values in the member order of ContactMessage, because the return below fills the
// aggregate by position. The last five are all texts, so two swapped arguments would still
// compile.
ContactMessage message(std::int64_t id, std::string name, std::string email, std::string subject,
                       std::string body, std::string createdAt) {
  return {id, std::move(name), std::move(email), std::move(subject), std::move(body), std::move(createdAt)};
}

TEST(MessagesDocument, ReadsTheWorkedExampleBack) {
  MessagesPayload messages;
  auto r = decodeDocument(
      "messages[#2]{id,name,email,subject,message,created_at}:\n"
      "  1,Ana,ana.mail,\"Hello, there\",\"Line one\\nLine two\",\"2025-01-02T03:04:05+07:00\"\n"
      "  2,\"true\",\"\",\"42\",Hi there,\"2025-01-03T10:00:00+07:00\"",
      messages);
  ASSERT_TRUE(r) << r.error().message();
  // Quotes in the document keep "true" and "42" texts, and the escaped \n comes back as a real
  // line feed inside the cell, not as a row end.
  const MessagesPayload expected{{
      {1, "Ana", "ana.mail", "Hello, there", "Line one\nLine two", "2025-01-02T03:04:05+07:00"},
      {2, "true", "", "42", "Hi there", "2025-01-03T10:00:00+07:00"},
  }};
  EXPECT_EQ(messages, expected);
}

TEST(MessagesDocument, MapsCellsByTheRules) {
  // A number cell counts by its value, not its spelling: 1.0 gives 1 and 1e3 gives 1000. The last
  // two pairs sit at the edges of int64: -2^63 is the smallest value, and 9223372036854774784 is
  // 2^63 - 1024, the largest double below 2^63.
  const std::pair<std::string_view, std::int64_t> ids[] = {
      {"1.0", 1}, {"1e3", 1000}, {"-0", 0}, {"9007199254740991", 9007199254740991},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854774784", 9223372036854774784},
  };
  for (const auto& [cell, id] : ids) {
    SCOPED_TRACE(testing::Message() << "id cell: " << cell);
    MessagesPayload target;
    auto r = decodeDocument(oneMessage(std::string(cell) + ",n,e,s,m,t"), target);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(target.Messages.size(), 1u);
    EXPECT_EQ(target.Messages[0].ID, id);
  }
}

TEST(MessagesDocument, ReportsMappingErrorsWithTheirPath) {
  // The path runs from the outside in: list key, zero-based index, field, then the reason. In the
  // {name,id} document both cells of row "1,x" are wrong, yet id is reported: fields are mapped in
  // the order of the field table, not of the header's columns. In the {id,name} document row 0
  // passes without the other four keys, so a missing column is no error. 9223372036854775808 is
  // 2^63, one past the largest int64, and the error shows it rounded as a double.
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

TEST(MessagesDocument, ReportsTheMessagesFileErrorsOnTheirLines) {
  // Declares two rows, so a case with a single good row already fails on the count.
  const std::string header = "messages[#2]{id,name,email,subject,message,created_at}:\n";
  // Brings its own two-space indent. A prefix in the cases below adds to it: one more space makes
  // three, which is no multiple of 2, while two more make four, a valid multiple at the wrong
  // depth.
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
    // These failures come from parsing, which ends before the mapping begins, so the target is
    // never filled, not even with the good rows ahead of the damaged line.
    EXPECT_TRUE(target.Messages.empty());
  }
}

TEST(MessagesDocument, AcceptsTheHeaderVariants) {
  // Each text must give the same two messages: without the # marker, with a pipe or a tab named
  // after the count and used in both field list and rows, with blank lines at the end, and with
  // blank lines in front plus CR LF line ends.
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
  // Starts with a message in the list, so the check below proves that decoding an empty list
  // replaces the old contents instead of leaving them.
  MessagesPayload empty{{{5, "x", "", "", "", ""}}};
  ASSERT_TRUE(decodeDocument("messages[#0]:", empty));
  EXPECT_TRUE(empty.Messages.empty());
}

TEST(MessagesDocument, ReadsQuotedLookalikesAsTexts) {
  MessagesPayload target;
  // Bare, these cells would be a number, a boolean and a null, and mapping them to a text field
  // would fail. The quotes alone make them texts.
  auto r = decodeDocument(oneMessage("1,\"123\",\"true\",\"null\",\"\",\"-5\""), target);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(target.Messages.at(0), (ContactMessage{1, "123", "true", "null", "", "-5"}));
}

TEST(MessagesDocument, ReadsCrLfAndAFinalLineFeedAlike) {
  const std::string_view lf = "messages[#1]{id,name,email,subject,message,created_at}:\n  1,a,b,c,d,\"e\"";
  const std::string_view crlf = "messages[#1]{id,name,email,subject,message,created_at}:\r\n  1,a,b,c,d,\"e\"\r\n";
  const std::string_view finalLf = "messages[#1]{id,name,email,subject,message,created_at}:\n  1,a,b,c,d,\"e\"\n";
  MessagesPayload a, b, c;
  ASSERT_TRUE(decodeDocument(lf, a));
  ASSERT_TRUE(decodeDocument(crlf, b));
  ASSERT_TRUE(decodeDocument(finalLf, c));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // The last cell stands right before the line end, so a carriage return left on the line would
  // show up here.
  EXPECT_EQ(a.Messages.at(0).CreatedAt, "e");
}

TEST(MessagesDocument, RoundTripsAwkwardTexts) {
  // Texts that a writer must quote or escape to get back unchanged: lookalikes of numbers,
  // booleans and null, near misses such as "1." and "+1", delimiters, quotes, backslashes, line
  // ends and outer white space, including U+00A0 and U+3000.
  const std::string_view samples[] = {
      "", "plain", "a: b, c", "say \"hi\"", "  padded  ", "true", "false", "null", "42", "-1", "1e5", "0.5",
      "007", "01abc", "-dash", "back\\slash", "line\nbreak", "cr\r\nlf", "tab\tin", "{braces}", "[brackets]",
      "a|b", "a\tb,c|d", "#hash", "\xC2\xA0nbsp", "ideographic\xE3\x80\x80", "caf\xC3\xA9", "\xF0\x9F\x98\x80",
      "del\x7F", "\"", "\\", ",", ":", "-", "0", "00", "-0", "1.", ".1", "+1", "1e", "NaN", "x\"", "\"x",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
  };
  // Which texts need quotes depends on the delimiter in use: "a|b" would split into two cells only
  // under the pipe. So each sample runs under all three.
  for (const char delimiter : {',', '|', '\t'}) {
    for (std::string_view text : samples) {
      SCOPED_TRACE(testing::Message() << "delimiter " << int(delimiter) << ", text: '" << text << "'");
      // The same text fills all five text fields, so it is tried between two delimiters and also
      // as the last cell before the line end.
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

TEST(MessagesDocument, RoundTripsWithTheStatedExceptions) {
  // This ID is 2^53, the first one the writer puts in quotes. Encoding succeeds, but the quoted
  // digits are read back as a text, which the id field refuses. The loss shows only on reading.
  MessagesPayload wide{{{9007199254740992, "n", "e", "s", "m", "t"}}};
  auto text = encodeDocument(wide, kDataFileOptions);
  ASSERT_TRUE(text);
  MessagesPayload read;
  auto r = decodeDocument(*text, read);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "messages: index 0: id: toon: cannot assign text to int");
}

TEST(MessagesDocument, WritesTheWorkedMessageExampleByteForByte) {
  MessagesPayload payload{{
      message(1, "Ana", "ana.mail", "Hello, there", "Line one\nLine two", "2025-01-02T03:04:05+07:00"),
      message(2, "true", "", "42", "Hi there", "2025-01-03T10:00:00+07:00"),
  }};
  auto text = encodeDocument(payload, kDataFileOptions);
  ASSERT_TRUE(text) << text.error().message();
  // The time stamps are quoted for their colons, and "true" and "42" because they would otherwise
  // be read as a boolean and a number. "Hi there" stays bare: an inner space needs no quotes. No
  // line feed follows the last row.
  EXPECT_EQ(*text,
            "messages[#2]{id,name,email,subject,message,created_at}:\n"
            "  1,Ana,ana.mail,\"Hello, there\",\"Line one\\nLine two\",\"2025-01-02T03:04:05+07:00\"\n"
            "  2,\"true\",\"\",\"42\",Hi there,\"2025-01-03T10:00:00+07:00\"");
}

TEST(MessagesDocument, WritesAnEmptyListAsOneLine) {
  auto messages = encodeDocument(MessagesPayload{}, kDataFileOptions);
  ASSERT_TRUE(messages);
  // Without rows the field list is left out as well. The reader accepts this form, as the header
  // variants test shows.
  EXPECT_EQ(*messages, "messages[#0]:");
}

TEST(MessagesDocument, ThreeMessagesGiveFourLinesAndThreeLineFeeds) {
  MessagesPayload payload;
  for (int i = 1; i <= 3; ++i) payload.Messages.push_back(message(i, "n", "e", "s", "m", "t"));
  auto text = encodeDocument(payload, kDataFileOptions);
  ASSERT_TRUE(text);
  // Line feeds separate lines and do not end them: one header and three rows make four lines with
  // three line feeds between them.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 3);
  EXPECT_NE(text->back(), '\n');
  EXPECT_EQ(text->substr(0, text->find('\n')), "messages[#3]{id,name,email,subject,message,created_at}:");
}

TEST(MessagesDocument, RecordWriterAgreesWithTheGeneralWriter) {
  // The second ID is 2^53 + 1, which no double holds exactly: a path that went through one would
  // print other digits and the two texts would differ.
  MessagesPayload payload{{message(1, "Ana", "a@b", "x, y", "q\"\\", "2025"),
                           message(9007199254740993, " pad", "-", "0", "tab\there", "")}};
  // Each pair is the document delimiter, then the array delimiter. Only the last pair has two
  // different ones, so only there would a writer that confused the two be noticed.
  for (const auto& settings : {std::vector<char>{',', ','}, {'|', '|'}, {'\t', '\t'}, {',', '|'}}) {
    const EncodeOptions options =
        EncodeOptions{.documentDelimiter = settings[0], .arrayDelimiter = settings[1], .lengthMarker = true};
    SCOPED_TRACE(testing::Message() << "delimiter " << int(settings[1]));
    auto records = encodeDocument(payload, options);
    // The other way to the same text: the payload is first turned into a general value, then
    // written by the general writer. encodeDocument writes straight from the records, so a change
    // to either one has to keep both in step.
    auto general = toon::encodeValue(toon::recordValue(payload), options);
    ASSERT_TRUE(records && general);
    EXPECT_EQ(*records, *general);
  }
}

TEST(MessagesDocument, DocumentWithAControlCharacterFailsWholeAndAgain) {
  MessagesPayload payload{{message(1, "a", "b", "c", "bell\x07", "t")}};
  // The second attempt shows that a failed encoding leaves nothing behind that would let the same
  // payload pass or change the error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto text = encodeDocument(payload, kDataFileOptions);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "toon: unsupported control character U+0007 in string");
  }
  // DEL is a control character too, but the writer takes it and leaves it bare. U+0007 is refused.
  payload.Messages[0].Message = "del\x7F";
  auto text = encodeDocument(payload, kDataFileOptions);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(text->find('\n') + 1), "  1,a,b,c,del\x7F,t");
}

TEST(MessagesDocument, WritesIntegersBeyondTwoToTheFiftyThirdAsQuotedDigits) {
  // The switch to quotes lies between 2^53 - 1 and 2^53, and at the same distance below zero. The
  // two int64 limits check that the digits stay exact far beyond it.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "0"},
      {-5, "-5"},
      {9007199254740991, "9007199254740991"},
      {-9007199254740991, "-9007199254740991"},
      {9007199254740992, "\"9007199254740992\""},
      {-9007199254740992, "\"-9007199254740992\""},
      {INT64_MAX, "\"9223372036854775807\""},
      {INT64_MIN, "\"-9223372036854775808\""},
  };
  for (const auto& [id, written] : cases) {
    SCOPED_TRACE(testing::Message() << "id " << id);
    auto text = encodeDocument(MessagesPayload{{message(id, "n", "e", "s", "m", "t")}});
    ASSERT_TRUE(text);
    // Skips the line feed and the two indent spaces, then compares one character more than the
    // number. The comma makes sure the cell ends there: for ID 0 the text must be "0,", so "01"
    // would fail.
    EXPECT_EQ(text->substr(text->find('\n') + 3, written.size() + 1), std::string(written) + ",");
  }
}

}  // namespace
}  // namespace orvane::messages
