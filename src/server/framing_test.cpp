// The framing rules around the request parser.
#include "server/framing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

namespace {

using namespace orvane::server;
namespace http = boost::beast::http;

using Fields = std::vector<std::pair<http::field, std::string>>;

// Checks the framing rules through tables of inputs and expected results, one table for nearly
// every function. This helper builds the parsed header that checkFraming and keepsAlive take,
// directly from a version and a list of fields, so no parser or socket is involved. Each loop
// names its current row with SCOPED_TRACE, since a failure inside a loop would otherwise show only
// the line of the expectation.
RequestHeader header(unsigned version, const Fields& fields) {
  RequestHeader message;
  message.version(version);
  // insert keeps earlier fields of the same name where set would replace them; the rows with two
  // hosts or two Transfer-Encoding fields depend on that.
  for (const auto& [name, value] : fields) message.insert(name, value);
  return message;
}

// The rows cover each form of target: origin, absolute with and without a path, and the asterisk.
// Only the first question mark separates, so "/p?a?b" keeps "a?b" as its query, and "%20" is
// decoded in the path but left alone in the query. The malformed rows fail for two reasons: no
// leading slash, or an escape that is not hexadecimal.
TEST(SplitTarget, DecodesThePathAndKeepsTheQueryRaw) {
  using Split = std::optional<std::pair<std::string, std::string>>;
  const struct {
    const char* target;
    Split split;
  } cases[] = {
      {"/", Split({"/", ""})},
      {"/a%20b?x=%20y", Split({"/a b", "x=%20y"})},
      {"/p?", Split({"/p", ""})},
      {"/p?a?b", Split({"/p", "a?b"})},
      {"http://example.com/x?y", Split({"/x", "y"})},
      {"https://example.com", Split({"/", ""})},
      {"http://example.com?q=1", Split({"/", "q=1"})},
      {"*", Split({"*", ""})},
      {"x/y", std::nullopt},
      {"", std::nullopt},
      {"/%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(splitTarget(c.target), c.split);
  }
}

// Rows that test codings carry one Host, so that a refusal can come only from the coding. The
// order of codings matters: gzip before chunked is 501, gzip after it is 400. A list of nothing
// but empty elements counts as no coding at all. The Host count is enforced from version 11 on,
// hence the two accepted HTTP/1.0 rows.
TEST(CheckFraming, RefusesCodingsItCannotFrameAndHostsThatAreNotOne) {
  const Refusal bad{400, "Bad Request"};
  const Refusal notImplemented{501, "Not Implemented"};
  const struct {
    const char* name;
    unsigned version;
    Fields fields;
    // Empty when the header is to be accepted.
    std::optional<Refusal> refusal;
  } cases[] = {
      {"plain", 11, {{http::field::host, "x"}}, std::nullopt},
      {"chunked", 11, {{http::field::host, "x"}, {http::field::transfer_encoding, "chunked"}}, std::nullopt},
      {"chunked in capitals with blanks", 11,
       {{http::field::host, "x"}, {http::field::transfer_encoding, " \tChunked "}}, std::nullopt},
      {"empty elements", 11, {{http::field::host, "x"}, {http::field::transfer_encoding, ", chunked,"}},
       std::nullopt},
      {"unknown coding", 11, {{http::field::host, "x"}, {http::field::transfer_encoding, "gzip"}}, notImplemented},
      {"unknown coding before chunked", 11,
       {{http::field::host, "x"}, {http::field::transfer_encoding, "gzip, chunked"}}, notImplemented},
      {"chunked not last", 11, {{http::field::host, "x"}, {http::field::transfer_encoding, "chunked, gzip"}}, bad},
      {"chunked twice", 11, {{http::field::host, "x"}, {http::field::transfer_encoding, "chunked, chunked"}}, bad},
      {"chunked twice over two fields", 11,
       {{http::field::host, "x"},
        {http::field::transfer_encoding, "chunked"},
        {http::field::transfer_encoding, "chunked"}},
       bad},
      {"only empty elements", 11, {{http::field::host, "x"}, {http::field::transfer_encoding, " , "}}, std::nullopt},
      {"no host", 11, {}, bad},
      {"two hosts", 11, {{http::field::host, "x"}, {http::field::host, "y"}}, bad},
      {"HTTP/1.0 without host", 10, {}, std::nullopt},
      {"HTTP/1.0 with two hosts", 10, {{http::field::host, "x"}, {http::field::host, "y"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = checkFraming(header(c.version, c.fields));
    if (c.refusal) {
      // An assertion rather than an expectation: error() below is meaningful only when the check
      // has failed, so the test must stop here otherwise.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.refusal);
    } else {
      EXPECT_TRUE(checked);
    }
  }
}

// A request that did not ask to be kept is never kept, whatever its version. The fifth row is the
// special one: it asks to stay, but HTTP/1.0 with Transfer-Encoding overrides the wish.
TEST(KeepsAlive, AnHttp10RequestWithTransferEncodingIsTheConnectionsLast) {
  const struct {
    unsigned version;
    Fields fields;
    bool asked;
    bool kept;
  } cases[] = {
      {11, {}, true, true},
      {11, {}, false, false},
      {11, {{http::field::transfer_encoding, "chunked"}}, true, true},
      {10, {}, true, true},
      {10, {{http::field::transfer_encoding, "chunked"}}, true, false},
      {10, {}, false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // These rows have no name, so the index identifies them.
    SCOPED_TRACE(i);
    EXPECT_EQ(keepsAlive(header(cases[i].version, cases[i].fields), cases[i].asked), cases[i].kept);
  }
}

// Three groups: the two limits with their own status, malformed input with 400, and ends of the
// connection with no answer. The limits and the two unanswered parser errors share a category with
// the malformed ones, so these rows guard the order and the exceptions in readFailureAnswer. The
// Asio errors are of other categories.
TEST(ReadFailureAnswer, AnswersLimitsAndMalformedRequestsOnly) {
  const struct {
    boost::system::error_code ec;
    std::optional<Refusal> answer;
  } cases[] = {
      {http::error::header_limit, Refusal{431, "Request Header Fields Too Large"}},
      {http::error::body_limit, Refusal{413, "Request Entity Too Large"}},
      {http::error::bad_method, Refusal{400, "Bad Request"}},
      {http::error::bad_line_ending, Refusal{400, "Bad Request"}},
      {http::error::bad_chunk, Refusal{400, "Bad Request"}},
      {http::error::end_of_stream, std::nullopt},
      {http::error::partial_message, std::nullopt},
      {boost::asio::error::connection_reset, std::nullopt},
      {boost::asio::error::timed_out, std::nullopt},
      {boost::asio::error::eof, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.message());
    EXPECT_EQ(readFailureAnswer(c.ec), c.answer);
  }
}

// Compares whole responses byte for byte. The length counts the body, which repeats status and
// reason: 3 digits, a space and the 11 characters of "Bad Request" make 15, and "501 Not
// Implemented" makes 19.
TEST(RefusalBytes, AreAPlainAnswerThatClosesTheConnection) {
  EXPECT_EQ(refusalBytes({400, "Bad Request"}),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
  EXPECT_EQ(refusalBytes({501, "Not Implemented"}),
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
            "Connection: close\r\n\r\n501 Not Implemented");
}

// Offsets are counted from the start of the text, not from the starting position: "GET / HTTP/1.1"
// has 14 characters, so its line feed is found at 14. In the last row the search starts on the
// line feed itself, and the character before it is another line feed, not a carriage return.
TEST(FindBareLineFeed, FindsALineFeedWithoutItsCarriageReturn) {
  constexpr auto npos = std::string_view::npos;
  const struct {
    std::string_view text;
    std::size_t from;
    std::size_t found;
  } cases[] = {
      {"", 0, npos},
      {"GET / HTTP/1.1\r\nHost: x\r\n", 0, npos},
      {"\n", 0, 0},
      {"GET / HTTP/1.1\nHost: x", 0, 14},
      {"a\r\nb\nc", 0, 4},
      {"a\r\nb\nc", 5, npos},  // looked at already
      {"\r\n\n", 0, 2},
      {"\r\n\n", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.text << "' from " << c.from);
    EXPECT_EQ(findBareLineFeed(c.text, c.from), c.found);
  }
}

TEST(PeerText, WritesTheAddressAndPortAsHandlersSeeThem) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  const struct {
    tcp::endpoint remote;
    const char* text;
  } cases[] = {
      {{make_address("203.0.113.5"), 40001}, "203.0.113.5:40001"},
      {{make_address("0.0.0.0"), 0}, "0.0.0.0:0"},
      {{make_address("255.255.255.255"), 65535}, "255.255.255.255:65535"},
      {{make_address("10.0.100.9"), 8}, "10.0.100.9:8"},
      {{make_address("::ffff:203.0.113.5"), 40001}, "203.0.113.5:40001"},
      {{make_address("::1"), 80}, "[::1]:80"},
      {{make_address("2001:db8::7"), 5000}, "[2001:db8::7]:5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(remoteAddrText(c.remote), c.text);
  }
}

}  // namespace
