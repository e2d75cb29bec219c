// The JSON text of the API answers.
#include "server/json.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvane::server;

// Starts from an empty string, so the result is exactly what one call appends, quotes included.
std::string asJson(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// Covers the short escapes, other controls, HTML characters, valid multi-byte text and several
// kinds of broken UTF-8. 0x7f passes through unchanged, because JSON requires escapes only for
// controls below 0x20.
TEST(JsonText, EscapesTextAsClientsReceiveIt) {
  const struct {
    // A std::string can carry a zero byte when built with an explicit length, as the row of four
    // controls does; a char pointer would end at it.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"<\t\xFF", R"("\u003c\t\ufffd")"},
      {"\xC3", R"("\ufffd")"},                          // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                // overlong: one escape per byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xE2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(asJson(c.in), c.out);
  }
}

TEST(JsonText, EnvelopeLeavesOutEmptyMessageAndAbsentData) {
  // The keys are given as b, a and come out as a, b, since the map sorts them.
  EXPECT_EQ(encodeEnvelope({true, "", RawJson{jsonObject(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}})}}),
            "{\"success\":true,\"data\":{\"a\":\"1\",\"b\":\"2\"}}\n");
  EXPECT_EQ(encodeEnvelope({false, "host diperlukan", std::nullopt}),
            "{\"success\":false,\"message\":\"host diperlukan\"}\n");
  EXPECT_EQ(encodeEnvelope({true, "ok", RawJson{"[]"}}), "{\"success\":true,\"message\":\"ok\",\"data\":[]}\n");
  // Whether "data" appears depends on the optional, not on its content: an empty object is still
  // written.
  EXPECT_EQ(encodeEnvelope({true, "", RawJson{"{}"}}), "{\"success\":true,\"data\":{}}\n");
}

TEST(JsonText, MapKeysAreSortedByBytes) {
  const std::map<std::string, std::string> identity = {
      {"uptime", "u"}, {"time", "t"}, {"server_ip", "s"}, {"server", "v"},
      {"os", "o"},     {"hostname", "h"}, {"client_ip", "c"},
  };
  EXPECT_EQ(jsonObject(identity),
            R"({"client_ip":"c","hostname":"h","os":"o","server":"v","server_ip":"s","time":"t","uptime":"u"})");
  // Bytes compare as unsigned values: Z is 0x5A, z is 0x7A and the accented letter begins with
  // 0xC3, so it comes last.
  EXPECT_EQ(jsonObject(std::map<std::string, std::string>{{"\xC3\xA9", "1"}, {"z", "2"}, {"Z", "3"}}),
            "{\"Z\":\"3\",\"z\":\"2\",\"\xC3\xA9\":\"1\"}");
  // The smallest 64-bit value is written as a subtraction because 9223372036854775808 does not fit
  // a signed 64-bit literal before the minus is applied.
  EXPECT_EQ(jsonObject(std::map<std::string, std::int64_t>{{"messages", 3}, {"min", -9223372036854775807 - 1}}),
            R"({"messages":3,"min":-9223372036854775808})");
}

// appendJsonRecord reads exactly these two names, key and member, from each entry of a record's
// table.
template <class Member, class Record>
struct Column {
  std::string_view key;
  Member Record::*member;
};

struct Sample {
  std::int64_t ID = 0;
  std::string Name;
  // This tuple, not the order of the members, decides the output order. The member's type decides
  // the form: ID is written as a bare number, Name as an escaped string.
  static constexpr auto fields = std::tuple{Column<std::int64_t, Sample>{"id", &Sample::ID},
                                            Column<std::string, Sample>{"name", &Sample::Name}};
};

TEST(JsonText, RecordsKeepFieldOrderAndListsMayBeEmpty) {
  EXPECT_EQ(jsonArray(std::vector<Sample>{{2, "b<"}, {-1, ""}}), R"([{"id":2,"name":"b\u003c"},{"id":-1,"name":""}])");
  EXPECT_EQ(jsonArray(std::vector<Sample>{}), "[]");
}

// A sink the tests below never reach: writeJSON only buffers the answer.
class UnusedSink final : public ResponseSink {
 public:
  // These two overrides are enough to make the class instantiable; the other virtual functions of
  // the sink keep their base versions.
  net::awaitable<error_code> writeBytes(std::span<const net::const_buffer>, bool) override { co_return error_code{}; }
  net::awaitable<error_code> sendFile(int, std::uint64_t, std::uint64_t) override { co_return error_code{}; }
};

TEST(WriteJson, SetsTheStatusTheJsonTypeAndTheEnvelope) {
  UnusedSink sink;
  ResponseWriter w(sink, false);
  w.header().set("Access-Control-Allow-Origin", "*");
  w.header().set("Content-Type", "text/plain");  // whatever was set before, the envelope is JSON
  // writeJSON is no coroutine and so cannot await the sink; status, headers and body can therefore
  // be inspected on the writer right after it.
  writeJSON(w, 429, APIResponse{false, "slow down", std::nullopt});
  w.header().set("Retry-After", "7");  // still sent: the answer goes out when the handler returns
  EXPECT_EQ(w.status(), 429);
  // Content-Type appears once and in its original place, which shows that set() replaces an
  // existing value instead of adding a second line.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Access-Control-Allow-Origin", "*"}, {"Content-Type", "application/json"}, {"Retry-After", "7"}};
  EXPECT_EQ(w.header().fields(), expected);
  // Checks the serialized head as well, since fields() shows neither the line endings nor the
  // "name: value" form.
  EXPECT_EQ(w.headBlock(ResponseWriter::kChunked).find("Content-Type: application/json\r\nRetry-After: 7\r\n") !=
                std::string::npos,
            true);
}

}  // namespace
