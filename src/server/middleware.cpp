// Access logging and CORS.
#include "server/middleware.hpp"

#include <chrono>

#include "server/duration.hpp"
#include "server/log.hpp"

namespace orvane::server {

Handler loggingMiddleware(Handler next) {
  return [next = std::move(next)](Request& req, ResponseWriter& w) -> net::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    co_await next(req, w);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    logf("[{}] {} {} \u2014 {}", req.method, req.target, req.remoteAddr,
         formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  };
}

Handler corsMiddleware(Handler next, std::string allowHeaders) {
  return [next = std::move(next), allowHeaders = std::move(allowHeaders)](Request& req,
                                                                          ResponseWriter& w) -> net::awaitable<void> {
    w.header().set("Access-Control-Allow-Origin", "*");
    w.header().set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.header().set("Access-Control-Allow-Headers", allowHeaders);
    if (req.method == "OPTIONS") {
      w.writeHeader(204);
      co_return;
    }
    co_await next(req, w);
  };
}

}  // namespace orvane::server
