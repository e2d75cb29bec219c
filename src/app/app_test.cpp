// The application built in-process over a scratch directory: its route table and its orderly stop.
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "notify/owner_token.hpp"
#include "support/capture_sink.hpp"
#include "support/scratch.hpp"

namespace {

namespace net = boost::asio;
using orvane::app::App;
using orvane::app::Settings;
using orvane::server::Request;
using orvane::server::ResponseWriter;
using orvane::testing::CaptureSink;

// The route test both parses this text into the settings' owner token and sends it after "Bearer
// ", so one constant keeps the two equal. It has to be a text that OwnerToken::fromText accepts.
constexpr const char* kToken = "owner-token-owner-token-owner-token";

class Application : public testing::Test {
 protected:
  Application() {
    site_.write("index.html", "<p>home</p>\n");
    settings_.dataDirectory = site_.path() / "data";
    settings_.siteRoot = site_.path();
    // Port 0 lets the system pick a free port when a test does call serve, so runs side by side
    // don't collide.
    settings_.port = "0";
  }

  // The whole answer of the application's handler to one request.
  static std::string answer(const App& app, std::string method, std::string path, std::string authorization = {}) {
    Request req;
    req.method = std::move(method);
    // Copied here and moved on the next line: in the other order path would already be moved from.
    req.path = path;
    req.target = std::move(path);
    req.remoteAddr = "127.0.0.1:40000";
    req.headers.set("Host", "localhost");
    if (!authorization.empty()) req.headers.set("Authorization", authorization);
    CaptureSink sink;
    // Reads req.method, since the method parameter was moved from above.
    ResponseWriter w(sink, req.method == "HEAD");
    net::io_context ioc;
    std::exception_ptr failure;
    // The coroutine reaches its captures through this lambda object, so the lambda needs a name
    // and has to live until ioc.run() returns.
    auto serve = [&]() -> net::awaitable<void> {
      co_await app.handler()(req, w);
      co_await w.finish();
    };
    // The completion handler keeps an exception of the handler instead of losing it; it is thrown
    // again once the loop has ended, so the calling test fails with the real cause.
    net::co_spawn(ioc, serve(), [&failure](std::exception_ptr e) { failure = e; });
    // Runs the coroutine on this thread and returns when no work is left, so no port and no call
    // of serve is needed for an answer.
    ioc.run();
    if (failure) std::rethrow_exception(failure);
    return sink.bytes();
  }

  // Belongs to the fixture and so outlives the App, which is a local of each test body.
  orvane::testing::ScratchDir site_;
  Settings settings_;
};

// The status line of an answer.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST_F(Application, RouteTableGuardsTheOwnersRoutesAndServesTheSite) {
  settings_.ownerToken = *orvane::notify::OwnerToken::fromText(kToken);
  const App app(std::move(settings_), 1);
  const std::string bearer = std::string("Bearer ") + kToken;
  const struct {
    const char* method;
    const char* path;
    std::string authorization;
    const char* status;
    const char* bodyPart;
  } cases[] = {
      {"GET", "/api/health", "", "HTTP/1.1 200 OK", "\"storage\":\"TOON\""},
      {"GET", "/api/messages", "", "HTTP/1.1 401 Unauthorized", ""},
      {"GET", "/api/messages", bearer, "HTTP/1.1 200 OK", "\"data\":[]"},
      {"GET", "/api/stats", "", "HTTP/1.1 401 Unauthorized", ""},
      {"GET", "/api/stats", bearer, "HTTP/1.1 200 OK", "\"views\":"},
      {"GET", "/api/contact", "", "HTTP/1.1 405 Method Not Allowed", "method not allowed"},
      {"OPTIONS", "/api/contact", "", "HTTP/1.1 204 No Content", ""},
      {"GET", "/", "", "HTTP/1.1 200 OK", "<p>home</p>"},
      {"GET", "/data/messages.toon", "", "HTTP/1.1 404 Not Found", ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure's output, as the checks below are the same lines for each case.
    SCOPED_TRACE(testing::Message() << c.method << " " << c.path << (c.authorization.empty() ? "" : " with token"));
    const std::string bytes = answer(app, c.method, c.path, c.authorization);
    EXPECT_EQ(statusLine(bytes), c.status) << bytes;
    EXPECT_NE(bytes.find(c.bodyPart), std::string::npos) << bytes;
  }
  EXPECT_NE(answer(app, "OPTIONS", "/api/messages").find("Access-Control-Allow-Headers: Content-Type, Authorization\r\n"),
            std::string::npos)
      << "with a token, a browser on another origin may send it";
}

TEST_F(Application, StopEndsServingAndSavesTheViews) {
  App app(std::move(settings_), 2);
  // One page view made before serving starts; it is the single record the file must hold at the
  // end.
  ASSERT_EQ(statusLine(answer(app, "GET", "/")), "HTTP/1.1 200 OK");
  std::optional<int> status;
  std::thread serving([&app, &status] { status = app.serve(); });
  // May run before the new thread has entered serve(), so the test also requires that an early
  // stop is not lost.
  app.stop();
  // The join makes it sound to read status here and guarantees that the closing save is over
  // before the file is read.
  serving.join();
  EXPECT_EQ(status, 0);
  const std::string views = orvane::testing::readText(site_.path() / "data" / "pageviews.toon");
  EXPECT_NE(views.find("views[#1]"), std::string::npos) << views;
}

}  // namespace
