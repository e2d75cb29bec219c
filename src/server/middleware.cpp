// Access logging and CORS.
#include "server/middleware.hpp"

#include <chrono>

#include "server/blocking.hpp"
#include "server/compression.hpp"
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

Handler compressionMiddleware(Handler next, net::thread_pool& blocking) {
  return [next = std::move(next), &blocking](Request& req, ResponseWriter& w) -> net::awaitable<void> {
    co_await next(req, w);
    if (w.headSent() || statusHasNoBody(w.status()) || w.header().has("Content-Encoding")) co_return;
    std::string& body = w.bufferedBody();
    if (body.size() <= kCompressAbove || !isCompressibleType(w.header().get("Content-Type"))) co_return;
    w.header().set("Vary", "Accept-Encoding");
    const Coding coding = chooseCoding(req.headers.get("Accept-Encoding"));
    if (coding == Coding::Identity) co_return;
    // Fast compression takes about a millisecond for 16 KiB; larger bodies would hold up every
    // other connection of the loop.
    constexpr std::size_t kInlineBytes = 16 * 1024;
    boost::system::result<std::string> compressed;
    if (body.size() <= kInlineBytes) {
      compressed = compress(body, coding, Effort::Fast);
    } else {
      auto job = [&body, coding] { return compress(body, coding, Effort::Fast); };
      compressed = co_await runOn(blocking, std::move(job));
    }
    if (!compressed) co_return;  // sent as it is
    body = std::move(*compressed);
    w.header().set("Content-Encoding", codingName(coding));
  };
}

}  // namespace orvane::server
