// Compressed answers (ORVANE_COMPRESSION=on): which files and answers, which coding, precompressed
// siblings, and the answers that stay as they are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/decoding.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::testing::httpRequest;
using orvane::testing::HttpResponse;
using orvane::testing::ScratchDir;
using orvane::testing::servingFrom;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The body as the client reads it after undoing its Content-Encoding.
std::string decoded(const HttpResponse& res) {
  // Answers without a coding pass through here as well, so a test can compare with the plain text
  // whichever coding was chosen.
  return orvane::testing::decodeContent(res.body, res.header("Content-Encoding"));
}

// Text of exactly size bytes that compresses well.
std::string textOf(std::size_t size) {
  std::string text;
  // Whole numbered lines are added until the size is reached or passed, and the resize cuts off
  // the excess. The same size gives the same text each time, so tests call this again instead of
  // keeping the first result.
  for (int i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + " of the page\n";
  text.resize(size);
  return text;
}

// The options come back by value, so a test can add further settings before it starts the server,
// as the one with the owner's token does.
ServerOptions compressing(const ScratchDir& dir) {
  ServerOptions options = servingFrom(dir);
  options.env.emplace_back("ORVANE_COMPRESSION", "on");
  return options;
}

// Without headers the request names no coding; the tests use that form to get the plain answer
// they compare with.
HttpResponse get(const TestServer& server, std::string_view target, const Headers& headers = {}) {
  return httpRequest(server.port(), "GET", target, {}, headers);
}

TEST(Compression, OffUnlessSet) {
  ScratchDir dir;
  const std::string page = textOf(4096);
  dir.write("page.html", page);
  // With a large page, a sibling at hand and a client that takes br, only the missing setting can
  // explain a plain answer. Vary is absent because the answer does not depend on Accept-Encoding.
  dir.write("page.html.br", "precompressed");
  TestServer server(servingFrom(dir));
  const auto res = get(server, "/page.html", {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, page);
  EXPECT_FALSE(res.hasHeader("Content-Encoding"));
  EXPECT_FALSE(res.hasHeader("Vary"));
}

// Off said in words starts the server as unset does; it stopped the start before.
TEST(Compression, OffStartsAndCompressesNothing) {
  ScratchDir dir;
  const std::string page = textOf(4096);
  dir.write("page.html", page);
  ServerOptions options = servingFrom(dir);
  options.env.emplace_back("ORVANE_COMPRESSION", "off");
  TestServer server(options);
  const auto res = get(server, "/page.html", {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, page);
  EXPECT_FALSE(res.hasHeader("Content-Encoding"));
}

TEST(Compression, EveryTextTypeAboveOneKibibyte) {
  ScratchDir dir;
  // The sizes 1023, 1024 and 1025 pin the limit: a body must be larger than 1024 bytes to be
  // compressed. The .png and .woff2 files hold the same compressible text as the others, so it is
  // the type that keeps them plain, not the content.
  const struct {
    const char* name;
    std::size_t size;
    bool compressed;
  } cases[] = {
      {"page.html", 4096, true},   {"style.css", 4096, true},  {"app.js", 4096, true},
      {"data.json", 4096, true},   {"icon.svg", 4096, true},   {"notes.txt", 4096, true},
      {"feed.xml", 4096, true},    {"small.html", 1023, false}, {"edge.html", 1024, false},
      {"over.html", 1025, true},   {"photo.png", 4096, false}, {"font.woff2", 4096, false},
  };
  for (const auto& c : cases) dir.write(c.name, textOf(c.size));
  TestServer server(compressing(dir));
  for (const auto& c : cases) {
    // The first list gives all codings equal weight and must yield br; the second leaves gzip as
    // the only choice.
    for (const char* accept : {"gzip, deflate, br", "gzip"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + accept);
      const auto plain = get(server, std::string("/") + c.name);
      const auto res = get(server, std::string("/") + c.name, {{"Accept-Encoding", accept}});
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.header("Content-Type"), plain.header("Content-Type"));
      EXPECT_EQ(res.header("Last-Modified"), plain.header("Last-Modified"));
      // The length counts the bytes sent, after compression, not the size of the file.
      EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size()));
      EXPECT_EQ(decoded(res), textOf(c.size));
      EXPECT_EQ(plain.body, textOf(c.size));
      EXPECT_FALSE(plain.hasHeader("Content-Encoding"));
      if (c.compressed) {
        // The string_view makes this a comparison of text; two const char pointers would be
        // compared by address.
        EXPECT_EQ(res.header("Content-Encoding"), std::string_view(accept) == "gzip" ? "gzip" : "br");
        // A coding that is announced but saves little fails here: the 1025 bytes of over.html must
        // shrink below 512.
        EXPECT_LT(res.body.size(), c.size / 2);
        EXPECT_EQ(res.header("Vary"), "Accept-Encoding");
        // The plain answer needs Vary too: a shared cache that stored it without the header could
        // hand it to clients asking for another coding, and the reverse.
        EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
      } else {
        EXPECT_FALSE(res.hasHeader("Content-Encoding"));
        EXPECT_FALSE(res.hasHeader("Vary"));
      }
    }
  }
}

TEST(Compression, TheClientsWeightsDecide) {
  ScratchDir dir;
  const std::string page = textOf(4096);
  dir.write("page.html", page);
  TestServer server(compressing(dir));
  // An empty coding means a plain answer. In "br;q=0.5, gzip;q=0.8" gzip wins by 0.8 to 0.5, while
  // in "gzip;q=0.5, br" the br without a weight counts as 1. In "*;q=0.5, br;q=0" the star covers
  // only codings not named, so br stays excluded and gzip is taken. A client that refuses identity
  // and offers nothing usable still gets the page with status 200, not an error.
  const struct {
    const char* accept;
    const char* coding;
  } cases[] = {
      {"br;q=0.5, gzip;q=0.8", "gzip"}, {"gzip;q=0.5, br", "br"},         {"br;q=0, gzip", "gzip"},
      {"gzip;q=0, br;q=0", ""},         {"identity;q=0", ""},             {"gzip, identity;q=0", "gzip"},
      {"*", "br"},                      {"*;q=0.5, br;q=0", "gzip"},      {"deflate", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    const auto res = get(server, "/page.html", {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Encoding"), c.coding);
    EXPECT_EQ(decoded(res), page);
  }
}

TEST(Compression, APrecompressedSiblingServesWhenNotOlder) {
  ScratchDir dir;
  const std::string page = textOf(4096);
  dir.write("page.html", page);
  // Not really compressed: the bytes show which one was sent.
  dir.write("page.html.br", "sibling br");
  dir.write("page.html.gz", "sibling gz");
  // The times are set relative to the page's own instead of relying on the order of the writes,
  // which may fall within one tick of the file system's clock. The .br ends up 5 seconds newer
  // than the page, the .gz 5 seconds older.
  const auto now = fs::last_write_time(dir.path() / "page.html");
  fs::last_write_time(dir.path() / "page.html.br", now + std::chrono::seconds(5));
  fs::last_write_time(dir.path() / "page.html.gz", now - std::chrono::seconds(5));
  dir.write("sub/index.html", page);
  dir.write("sub/index.html.gz", "index gz");
  fs::last_write_time(dir.path() / "sub/index.html.gz", fs::last_write_time(dir.path() / "sub/index.html"));
  TestServer server(compressing(dir));

  const auto brotli = get(server, "/page.html", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(brotli.header("Content-Encoding"), "br");
  // Compared without decoding, since the sibling is no real brotli stream. Its 10 bytes are also
  // the expected Content-Length.
  EXPECT_EQ(brotli.body, "sibling br");
  EXPECT_EQ(brotli.header("Content-Length"), "10");
  EXPECT_EQ(brotli.header("Content-Type"), "text/html; charset=utf-8");
  // The older .gz is passed over: the page is compressed in memory.
  const auto gzip = get(server, "/page.html", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gzip.header("Content-Encoding"), "gzip");
  EXPECT_EQ(decoded(gzip), page);
  // The same time counts as not older.
  const auto index = get(server, "/sub/", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(index.body, "index gz");
  // The page made newer than its sibling: the sibling is passed over from then on.
  fs::last_write_time(dir.path() / "page.html", now + std::chrono::seconds(10));
  // The page is now 5 seconds newer than the .br, changed while the server runs, so the times have
  // to be compared again after the start. Decoding succeeds only if real brotli was sent, which
  // rules the sibling out.
  const auto newer = get(server, "/page.html", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(newer.header("Content-Encoding"), "br");
  EXPECT_EQ(decoded(newer), page);
}

TEST(Compression, RangesAndHeadRequests) {
  ScratchDir dir;
  const std::string page = textOf(4096);
  dir.write("page.html", page);
  TestServer server(compressing(dir));
  const Headers accept = {{"Accept-Encoding", "gzip, br"}};

  // Both ends of a range count, so 0-9 is ten bytes, and they are bytes of the uncompressed page.
  // Vary stays, because the same address gives compressed answers to other requests.
  const auto range = get(server, "/page.html", {{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_FALSE(range.hasHeader("Content-Encoding"));
  EXPECT_EQ(range.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(range.body, page.substr(0, 10));
  const auto first = get(server, "/page.html");
  // If-Range stands here without a Range, so the whole page is due with status 200; its presence
  // alone keeps the answer uncompressed.
  const auto ifRange = get(server, "/page.html", {{"Accept-Encoding", "br"}, {"If-Range", first.header("Last-Modified")}});
  EXPECT_EQ(ifRange.status, 200);
  EXPECT_FALSE(ifRange.hasHeader("Content-Encoding"));
  EXPECT_EQ(ifRange.body, page);

  for (const char* coding : {"br", "gzip", "identity"}) {
    SCOPED_TRACE(coding);
    const auto whole = get(server, "/page.html", {{"Accept-Encoding", coding}});
    // Sent as raw text so that the test sees everything that arrives: after the blank line, 4
    // bytes long, there must be nothing.
    const std::string raw = orvane::testing::rawExchange(
        server.port(), std::string("HEAD /page.html HTTP/1.1\r\nHost: x\r\nAccept-Encoding: ") + coding +
                           "\r\nConnection: close\r\n\r\n");
    const auto head = orvane::testing::parseResponse(raw, true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
    // The two answers may be drawn up in different seconds, so Date is left out. All other fields
    // must match in value and order, including the Content-Length of the compressed body that HEAD
    // does not send. The lambda works on its own copy and leaves the answers intact.
    auto withoutDate = [](Headers headers) {
      std::erase_if(headers, [](const auto& field) { return field.first == "Date"; });
      return headers;
    };
    EXPECT_EQ(withoutDate(head.headers), withoutDate(whole.headers));
  }

  // A 304 has no body to compress but must name the same Vary as the full answer.
  const auto notModified = get(server, "/page.html", {{"Accept-Encoding", "br"}, {"If-Modified-Since", first.header("Last-Modified")}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.header("Vary"), "Accept-Encoding");
}

TEST(Compression, AnEditedFileIsCompressedAnew) {
  ScratchDir dir;
  dir.write("page.html", textOf(4096));
  TestServer server(compressing(dir));
  // Asking repeatedly covers the first compression and any later answer that reuses its result.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(decoded(get(server, "/page.html", {{"Accept-Encoding", "br"}})), textOf(4096));
  // The new text is the beginning of the old one, so a stale answer would differ only by being
  // longer: 4096 bytes instead of 3000.
  dir.write("page.html", textOf(3000));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(decoded(get(server, "/page.html", {{"Accept-Encoding", "br"}})), textOf(3000));
}

TEST(Compression, LargeJsonAnswersAndListings) {
  ScratchDir dir;
  // Forty long names bring the folder's listing over the limit of 1024 bytes, as the twenty posts
  // do for the message list. Both answers are generated, with no file of their own to compress.
  for (int i = 0; i < 40; ++i) dir.write("many/file-with-a-long-name-" + std::to_string(i) + ".txt", "x");
  TestServer server(compressing(dir));
  for (int i = 0; i < 20; ++i) {
    const auto posted = httpRequest(server.port(), "POST", "/api/contact",
                                    R"({"name":"Someone","email":"someone@example.org","message":"a message long enough to count"})");
    ASSERT_EQ(posted.status, 200);
  }
  for (const char* target : {"/api/messages", "/many/"}) {
    SCOPED_TRACE(target);
    const auto plain = get(server, target);
    // Stops the test if the answer is too small, since a missing coding would then prove nothing.
    ASSERT_GT(plain.body.size(), 1024u);
    EXPECT_FALSE(plain.hasHeader("Content-Encoding"));
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
    for (const char* coding : {"gzip", "br"}) {
      const auto res = get(server, target, {{"Accept-Encoding", coding}});
      EXPECT_EQ(res.header("Content-Encoding"), coding);
      EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size()));
      EXPECT_EQ(decoded(res), plain.body);
    }
  }
  // A small answer stays as it is.
  const auto health = get(server, "/api/health", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(health.status, 200);
  EXPECT_FALSE(health.hasHeader("Content-Encoding"));
}

// The owner's token still decides who reads the messages and the statistics: compression changes
// how an answer travels, never which answer is given.
TEST(Compression, OwnerOnlyAnswersStayRefusedWithoutTheToken) {
  const std::string token = "Zx8kP2mQ9vR4tW7yB1nC5dF0gH3jL6sA_-uE";
  // Refusals are compared byte for byte and without decoding, so a compressed one would fail. No
  // token, a wrong token and too many tries each have their own text.
  const std::string missing = "{\"success\":false,\"message\":\"token pemilik diperlukan\"}\n";
  const std::string refused = "{\"success\":false,\"message\":\"token pemilik tidak valid\"}\n";
  const std::string tooMany = "{\"success\":false,\"message\":\"terlalu banyak percobaan, coba lagi nanti\"}\n";
  ScratchDir dir;
  // The token lies outside the served directory, so it is not among the files the server offers.
  ScratchDir secrets;
  secrets.write("owner-token", token + "\n");
  ServerOptions options = compressing(dir);
  options.env.emplace_back("ORVANE_OWNER_TOKEN_FILE", (secrets.path() / "owner-token").string());
  TestServer server(options);
  for (int i = 0; i < 20; ++i) {
    // Each text its own: the same text twice from one visitor would be kept once.
    const auto posted = httpRequest(server.port(), "POST", "/api/contact",
                                    R"({"name":"Someone","email":"someone@example.org","message":"a private letter to the owner, )" +
                                        std::to_string(i) + "\"}");
    ASSERT_EQ(posted.status, 200);
  }
  const Headers owner = {{"Authorization", "Bearer " + token}};
  for (const char* target : {"/api/messages", "/api/stats"}) {
    SCOPED_TRACE(target);
    const auto plain = get(server, target, owner);
    ASSERT_EQ(plain.status, 200);
    for (const char* coding : {"br", "gzip"}) {
      SCOPED_TRACE(coding);
      const auto none = get(server, target, {{"Accept-Encoding", coding}});
      EXPECT_EQ(none.status, 401);
      EXPECT_EQ(none.header("WWW-Authenticate"), "Bearer");
      EXPECT_FALSE(none.hasHeader("Content-Encoding"));
      EXPECT_EQ(none.body, missing);
      // The wrong tokens come under a forwarded address of their own. Two targets with two codings
      // make four failed tries, which stay below the ten used further down and do not count
      // against the requests with the right token.
      const auto wrong = get(server, target, {{"Accept-Encoding", coding}, {"Authorization", "Bearer not-the-token"},
                                              {"X-Forwarded-For", "203.0.113.1"}});
      EXPECT_EQ(wrong.status, 401);
      EXPECT_FALSE(wrong.hasHeader("Content-Encoding"));
      EXPECT_EQ(wrong.body, refused);
      const auto res = get(server, target, {{"Accept-Encoding", coding}, {"Authorization", "Bearer " + token}});
      EXPECT_EQ(res.status, 200);
      // The statistics carry the second they were drawn up in.
      const std::regex drawnUp(R"("time":"[^"]*")");
      EXPECT_EQ(std::regex_replace(decoded(res), drawnUp, "T"), std::regex_replace(plain.body, drawnUp, "T"));
      // The statistics may be too short to be compressed, so a coding is required only above the
      // limit. The message list is asserted to be above it after the loop, so the comparison does
      // take place for that target.
      if (plain.body.size() > 1024) {
        EXPECT_EQ(res.header("Content-Encoding"), coding);
      }
    }
  }
  ASSERT_GT(get(server, "/api/messages", owner).body.size(), 1024u);
  // An address that guessed too often is kept out, the right token and any coding notwithstanding.
  const Headers guesser = {{"Authorization", "Bearer not-the-token"}, {"X-Forwarded-For", "203.0.113.2"}};
  // Ten wrong tokens from one address are each still answered with 401. The eleventh request
  // carries the right token and gets 429, so the count is looked at before the token is accepted.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(get(server, "/api/messages", guesser).status, 401);
  const auto kept = get(server, "/api/messages",
                        {{"Accept-Encoding", "br"}, {"Authorization", "Bearer " + token}, {"X-Forwarded-For", "203.0.113.2"}});
  EXPECT_EQ(kept.status, 429);
  EXPECT_FALSE(kept.hasHeader("Content-Encoding"));
  EXPECT_EQ(kept.body, tooMany);
}

}  // namespace
