// The HTTP front: route table, CORS, pre-flight, access lines, start-up and listen failures.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>

#include "support/test_server.hpp"

namespace {

using orvane::testing::expectCors;
using orvane::testing::httpRequest;
using orvane::testing::rawExchange;
using orvane::testing::ServerOptions;
using orvane::testing::shortened;
using orvane::testing::shortenTimeLimits;
using orvane::testing::TestServer;

// The three targets stand for an API route, a site file and a tool with a query; all must get the
// same bare 204, so the answer cannot depend on what the path leads to.
TEST(HttpFront, PreflightIsAnsweredWithoutRunningAHandler) {
  TestServer server;
  for (const char* target : {"/api/contact", "/index.html", "/api/tools/ping?host=x"}) {
    SCOPED_TRACE(target);
    auto res = httpRequest(server.port(), "OPTIONS", target);
    EXPECT_EQ(res.status, 204);
    expectCors(res);
    EXPECT_TRUE(res.body.empty());
    // HTTP forbids Content-Length on a 204, so an empty body announced as zero bytes would fail
    // here too.
    EXPECT_FALSE(res.hasHeader("Content-Length"));
  }
  // Pre-flights still get an access line. The text stops at the colon because the client's port
  // differs from run to run.
  EXPECT_TRUE(server.waitForLog("[OPTIONS] /api/tools/ping?host=x 127.0.0.1:"));
}

// Cleaning works on the path alone and copies the query over. In "/a/../../b" the first ".."
// cancels "a", the second has nothing left to climb and is dropped, which leaves "/b". A trailing
// slash survives, as "/a/./b/" shows.
TEST(HttpFront, UncleanPathsRedirectWithQueryKept) {
  TestServer server;
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/api//health", "/api/health"},
      {"/api//health?x=1&y=2", "/api/health?x=1&y=2"},
      {"/a/./b/", "/a/b/"},
      {"/a/../../b", "/b"},
      {"//", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = httpRequest(server.port(), "GET", c.target);
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.header("Location"), c.location);
    expectCors(res);
  }
}

TEST(HttpFront, AccessLineHasMethodUriRemoteAndElapsed) {
  TestServer server;
  httpRequest(server.port(), "GET", "/api/tools/nothing?host=127.0.0.1&x=%20");
  // The regular expression below looks at the log only once, so the line must have arrived before
  // it runs.
  ASSERT_TRUE(server.waitForLog("/api/tools/nothing?host=127.0.0.1&x=%20"));
  // In a raw string the \x escapes reach the regex engine, which matches them as single UTF-8
  // bytes: a dash before the elapsed time and the micro sign in its unit. The URI must appear as
  // sent, with %20 not decoded.
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[GET\] /api/tools/nothing\?host=127\.0\.0\.1&x=%20 127\.0\.0\.1:\d+ \xE2\x80\x94 [0-9.]+(ns|\xC2\xB5s|ms|s)\n)");
  EXPECT_TRUE(std::regex_search(server.log(), line)) << server.log();
}

// Method names are case-sensitive, so "options" is no pre-flight and gets the ordinary 404 instead
// of a 204.
TEST(HttpFront, LowerCaseOptionsReachesTheRouteTable) {
  TestServer server;
  auto res = httpRequest(server.port(), "options", "/nothing-here");
  EXPECT_EQ(res.status, 404);
  expectCors(res);
  EXPECT_EQ(res.body, "404 page not found\n");
}

TEST(HttpFront, StartLineUsesPortFromEnvironment) {
  TestServer server;
  // The closing newline pins the whole port: without it, an expected 4321 would also match a
  // logged 43210.
  EXPECT_TRUE(server.waitForLog("\xF0\x9F\x9A\x80 Orvane server (TOON) running on http://localhost:" +
                                std::to_string(server.port()) + "\n"));
}

TEST(HttpFront, TakenPortLogsStartLineThenServerErrorAndExitsOne) {
  TestServer first;
  ServerOptions options;
  options.port = std::to_string(first.port());
  // This server can never become ready, since the first one holds its port for the whole test.
  options.waitUntilReady = false;
  TestServer second(options);
  const int status = second.waitExit(std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string log = second.log();
  const auto start = log.find("running on http://localhost:" + options.port);
  const auto failure = log.find("Server error: listen tcp :" + options.port + ": bind: address already in use\n");
  // Both finds are checked before they are compared: npos is the largest value, so a missing error
  // line would otherwise pass as coming after the start line.
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(failure, std::string::npos) << log;
  EXPECT_LT(start, failure);
}

// These requests fail while being parsed, before CORS headers are added or an access line is
// written. The body case sends only its headers, so the announced 2000000 bytes alone must bring
// the 413.
TEST(HttpFront, MalformedRequestsGetThePlainServerAnswer) {
  TestServer server;
  const struct {
    const char* name;
    std::string bytes;
    const char* statusLine;
  } cases[] = {
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad request line", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header block too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body too large", "POST /api/contact HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      // A chunk's size line that never ends: the server must not keep it all.
      {"chunk line without end", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                                     std::string(200 * 1024, 'a'),
       "HTTP/1.1 400 Bad Request"},
      {"trailer without end", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: " +
                                  std::string(200 * 1024, 'a'),
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = orvane::testing::parseResponse(rawExchange(server.port(), c.bytes));
    EXPECT_EQ(res.statusLine, c.statusLine);
    EXPECT_FALSE(res.hasHeader("Access-Control-Allow-Origin"));
  }
  // None of them reached the chain, so none has an access line.
  EXPECT_EQ(server.log().find("] /"), std::string::npos) << server.log();
}

// Both requests go out in one write. The first ends in 404 and the second, with its double slash,
// in 301, so the status lines tell which answer came first.
TEST(HttpFront, KeepAliveServesPipelinedRequestsInOrder) {
  TestServer server;
  const std::string two =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api//b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string raw = rawExchange(server.port(), two);
  const auto first = raw.find("HTTP/1.1 404");
  const auto second = raw.find("HTTP/1.1 301");
  ASSERT_NE(first, std::string::npos) << raw;
  ASSERT_NE(second, std::string::npos) << raw;
  EXPECT_LT(first, second);
}

TEST(HttpFront, ChunkedBodyAndExpectContinueAreAccepted) {
  TestServer server;
  const std::string raw = rawExchange(server.port(),
                                      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                      "Expect: 100-continue\r\nConnection: close\r\n\r\n"
                                      "3\r\nabc\r\n0\r\n\r\n");
  // Searching backwards from position 0 can match only at the very start, so the interim answer
  // must come before anything else.
  EXPECT_EQ(raw.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("HTTP/1.1 404 Not Found"), std::string::npos) << raw;
}

TEST(HttpFront, HeadGetsHeadersWithoutBody) {
  TestServer server;
  const auto raw = rawExchange(server.port(), "HEAD /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto res = orvane::testing::parseResponse(raw, true);
  EXPECT_EQ(res.status, 404);
  // The length is that of the body a GET would get: "404 page not found" is 18 characters and the
  // newline makes 19.
  EXPECT_EQ(res.header("Content-Length"), "19");
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

TEST(HttpFront, StalledHeaderIsCutOffWhileOthersAreServed) {
  ServerOptions options;
  shortenTimeLimits(options);
  TestServer server(options);
  const auto limit = shortened(std::chrono::seconds(30));
  // One answered request, then a header block that never ends: the connection is closed once
  // the header has taken 30 seconds, and nobody else waits meanwhile.
  const auto start = std::chrono::steady_clock::now();
  // An explicit async launch starts the stalled client at once; a deferred one would run only at
  // get(), after the health requests it should overlap.
  auto stalled = std::async(std::launch::async, [&] {
    return rawExchange(server.port(), "GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHo",
                       limit + std::chrono::seconds(60));
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(httpRequest(server.port(), "GET", "/api/health").status, 200);
  }
  const std::string raw = stalled.get();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, limit - std::chrono::seconds(1));
  EXPECT_LT(waited, limit + std::chrono::seconds(30));
  EXPECT_EQ(raw.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << raw;
  // Starting at offset 1 skips the first status line, so any further match would be an answer to
  // the unfinished second request.
  EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << raw;
}

}  // namespace
