/*
 * Checks how requests are sorted into route kinds and status classes, then runs real response
 * writers through the counter. Each of those answers goes into a capturing sink inside a
 * coroutine, and the writer reports it to the counter, which passes it on to a second observer.
 * The counts are then read directly and once more as metrics text.
 */
#include "metrics/http_counts.hpp"

#include <gtest/gtest.h>

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/capture_sink.hpp"

namespace {

using orvane::metrics::HttpCounts;
using orvane::metrics::RouteKind;
using orvane::metrics::routeKindOf;
using orvane::metrics::statusClassOf;

// The near misses matter most here: /api/messagesX and /metrics/ differ from a known route by one
// character and must not be counted under it.
TEST(RouteKind, ByPathAlone) {
  const struct {
    const char* method;
    const char* path;
    RouteKind kind;
  } cases[] = {
      {"GET", "/", RouteKind::File},
      {"GET", "/index.html", RouteKind::File},
      {"GET", "/api/health/", RouteKind::OtherApi},  // the file handler answers it, but it looks like the API
      {"OPTIONS", "/api/contact", RouteKind::Preflight},
      {"GET", "/api/health", RouteKind::Health},
      {"POST", "/api/contact", RouteKind::Contact},
      {"GET", "/api/messages", RouteKind::Messages},
      {"PATCH", "/api/messages/12", RouteKind::Messages},
      {"GET", "/api/messagesX", RouteKind::OtherApi},
      {"GET", "/api/stats", RouteKind::Stats},
      {"GET", "/api/tools/ping", RouteKind::Tools},
      {"GET", "/api/tools/speedtest", RouteKind::Tools},
      {"GET", "/api/wp-login.php", RouteKind::OtherApi},
      {"GET", "/metrics", RouteKind::Metrics},
      {"GET", "/metrics/", RouteKind::File},
      {"GET", "/.well-known/acme-challenge/abc", RouteKind::Acme},
      {"GET", "/.well-known/security.txt", RouteKind::File},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(routeKindOf(c.method, c.path), c.kind);
  }
}

// Covers both ends of the range and a value beyond each: 0 and 600 both land in the last class.
TEST(StatusClass, EveryStatusHasOne) {
  EXPECT_EQ(statusClassOf(100), 0U);
  EXPECT_EQ(statusClassOf(204), 1U);
  EXPECT_EQ(statusClassOf(301), 2U);
  EXPECT_EQ(statusClassOf(499), 3U);
  EXPECT_EQ(statusClassOf(599), 4U);
  EXPECT_EQ(statusClassOf(0), 4U);
  EXPECT_EQ(statusClassOf(600), 4U);
}

// Counts the answers it is told of, and passes each on.
struct Next final : orvane::server::AnswerObserver {
  void answered(const orvane::server::Request&, const orvane::server::ResponseWriter&) override { ++told; }
  int told = 0;
};

TEST(HttpCounts, CountsAnswersAndBodyBytesAndPassesThemOn) {
  Next next;
  HttpCounts counts(&next);
  boost::asio::io_context ioc;
  // Sends one complete answer and returns when it is finished, so the counts can be read without
  // waiting.
  auto answer = [&](const char* method, const char* path, int status, std::string body) {
    boost::asio::co_spawn(
        ioc,
        [&, method, path, status, body]() -> boost::asio::awaitable<void> {
          orvane::testing::CaptureSink sink;
          orvane::server::Request req;
          req.method = method;
          req.path = path;
          orvane::server::ResponseWriter w(sink, req.method == "HEAD");
          // The observer must be attached before the answer is reported below, or it would not be
          // told.
          w.observe(&counts);
          w.writeHeader(status);
          w.write(body);
          co_await w.finish();
          // Reported after finish, when the number of body bytes sent is final.
          w.answered(req);
        },
        [](const std::exception_ptr& e) {
          // Rethrowing lets an error in the coroutine leave run() and fail the test instead of
          // being lost.
          if (e) std::rethrow_exception(e);
        });
    ioc.run();
    // run() leaves the context stopped once it is out of work; without a restart the next answer's
    // coroutine would not run.
    ioc.restart();
  };
  answer("GET", "/a.html", 200, "12345");
  // The same five bytes are written as for GET, but HEAD must add none of them to the total.
  answer("HEAD", "/a.html", 200, "12345");
  answer("GET", "/missing", 404, "404 page not found\n");
  answer("POST", "/api/contact", 200, "{}");
  // GET and HEAD of the same file both count, since the method does not matter here; index 1 is
  // "2xx" and index 3 is "4xx".
  EXPECT_EQ(counts.requests(RouteKind::File, 1), 2U);
  EXPECT_EQ(counts.requests(RouteKind::File, 3), 1U);
  EXPECT_EQ(counts.requests(RouteKind::Contact, 1), 1U);
  EXPECT_EQ(counts.requests(RouteKind::Health, 1), 0U);
  EXPECT_EQ(counts.bodyBytes(), 5U + 19U + 2U);  // HEAD sent no body
  EXPECT_EQ(next.told, 4);

  orvane::metrics::Exposition out;
  counts.collect(out);
  // The metrics text must agree with the direct readings: two file answers in the 2xx class, and 5
  // + 19 + 2 = 26 bytes.
  EXPECT_NE(out.text().find("orvane_http_requests_total{kind=\"file\",class=\"2xx\"} 2\n"), std::string::npos);
  EXPECT_NE(out.text().find("orvane_http_response_body_bytes_total 26\n"), std::string::npos);
}

}  // namespace
