// Access logging, CORS, compression and the layers of the HTTPS setup.
#include "server/middleware.hpp"

#include <chrono>
#include <string>

#include "server/blocking.hpp"
#include "server/compression.hpp"
#include "server/duration.hpp"
#include "base/log.hpp"
#include "server/router.hpp"
#include "text/ascii.hpp"
#include "text/host_name.hpp"

namespace orvane::server {

// A plain lambda, not a coroutine: it fills visitorAddress as soon as it is called and hands back
// the awaitable of next, so nothing below can read the address too early.
Handler visitorMiddleware(TrustedProxies proxies, Handler next) {
  return [proxies = std::move(proxies), next = std::move(next)](Request& req, ResponseWriter& w) {
    req.visitorAddress = visitorOf(req.remoteAddr, req.headers, proxies);
    return next(req, w);
  };
}

// The returned coroutine reads next and observer through its closure, so the Handler must stay
// alive until the awaitable has completed; the same holds for the coroutine layers below.
Handler loggingMiddleware(Handler next, AnswerObserver* observer) {
  return [next = std::move(next), observer](Request& req, ResponseWriter& w) -> net::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    w.observe(observer);
    // The measured time covers the layers and the handler below, not writer.finish(), which the
    // connection calls after this returns. An exception from next skips the log line.
    co_await next(req, w);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // "[GET] /path 127.0.0.1:5555 \u2014 1.5ms", put together in the thread's own room.
    thread_local std::string line;
    // The buffer keeps its capacity from one request to the next. There must be no co_await
    // between here and logLine: another request on the same thread could then overwrite the text.
    line.clear();
    line.append("[").append(req.method).append("] ").append(req.target).append(" ").append(req.remoteAddr);
    line.append(" \u2014 ").append(formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    base::logLine(line);
  };
}

Handler corsMiddleware(Handler next, std::string allowHeaders) {
  return [next = std::move(next), allowHeaders = std::move(allowHeaders)](Request& req,
                                                                          ResponseWriter& w) -> net::awaitable<void> {
    // Set before next runs, because a handler may send the head itself, after which fields can no
    // longer be added.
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
    // Whether the answer can still be changed is known only after next: once the head has gone,
    // its fields no longer can.
    if (w.headSent() || statusHasNoBody(w.status()) || w.header().has("Content-Encoding")) co_return;
    std::string& body = w.bufferedBody();
    if (body.size() <= kCompressAbove || !isCompressibleType(w.header().get("Content-Type"))) co_return;
    // Set before the coding is chosen, so an answer that stays uncompressed carries it too; a
    // cache must keep both forms apart.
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
      // The job borrows body by reference, which holds because this coroutine keeps the writer
      // untouched while it waits for the pool.
      auto job = [&body, coding] { return compress(body, coding, Effort::Fast); };
      compressed = co_await runOn(blocking, std::move(job));
    }
    if (!compressed) co_return;  // sent as it is
    body = std::move(*compressed);
    // Named only after compression succeeded, so a plain body is never labelled as coded.
    w.header().set("Content-Encoding", codingName(coding));
  };
}

namespace {

// The host name or address of a Host field, without its port; none when it is neither a host name
// (letters, digits, '-', '_' and '.'), an IPv4 address nor a bracketed IPv6 address.
std::optional<std::string_view> hostWithoutPort(std::string_view field) {
  std::string_view name;
  std::string_view rest;
  if (field.starts_with('[')) {
    const auto close = field.find(']');
    // At least two characters must stand between the brackets: "[::]" has close at 3 and passes,
    // "[:]" has it at 2 and is refused.
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    name = field.substr(0, close + 1);
    rest = field.substr(close + 1);
    for (const char c : name.substr(1, name.size() - 2)) {
      if (!text::isAsciiHexDigit(c) && c != ':' && c != '.') return std::nullopt;
    }
  } else {
    const auto colon = field.find(':');
    name = field.substr(0, colon);
    // rest keeps its colon: "example.org:8080" splits into "example.org" and ":8080". An IPv6
    // address without brackets, such as "2001:db8::1", leaves ":db8::1", which the port check
    // refuses.
    rest = colon == std::string_view::npos ? std::string_view() : field.substr(colon);
    if (!text::isLooseHostName(name)) return std::nullopt;
  }
  if (!rest.empty()) {
    // A colon and at most five digits. A lone ":" passes, and the number's range is not checked,
    // since the port is dropped.
    if (rest[0] != ':' || rest.size() > 6) return std::nullopt;
    for (const char c : rest.substr(1)) {
      if (!text::isAsciiDigit(c)) return std::nullopt;
    }
  }
  return name;
}

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

}  // namespace

std::optional<std::string> httpsLocation(std::string_view host, std::string_view target, std::string_view httpsPort) {
  const auto name = hostWithoutPort(host);
  if (!name || !target.starts_with('/')) return std::nullopt;
  std::string location = "https://";
  location.append(*name);
  if (httpsPort != "443") location.append(":").append(httpsPort);
  location.append(target);
  return location;
}

Handler httpsRedirectMiddleware(Handler next, std::string httpsPort, lang::Texts texts) {
  return [next = std::move(next), httpsPort = std::move(httpsPort), texts](Request& req,
                                                                           ResponseWriter& w) -> net::awaitable<void> {
    if (req.path.starts_with(kChallengePrefix)) {
      co_await next(req, w);
      co_return;
    }
    // Built from the raw target rather than the decoded path, so escapes and the query reach the
    // new address unchanged.
    const auto location = httpsLocation(req.headers.get("Host"), req.target, httpsPort);
    if (!location) {
      plainError(w, texts[lang::Text::NoHostForHttps], 400);
      co_return;
    }
    redirect(req, w, texts, *location, 301);
  };
}

Handler hstsMiddleware(Handler next) {
  return [next = std::move(next)](Request& req, ResponseWriter& w) -> net::awaitable<void> {
    // 63072000 is 2 × 365 × 86400 seconds. Browsers ignore this field on plain HTTP.
    w.header().set("Strict-Transport-Security", "max-age=63072000");
    co_await next(req, w);
  };
}

}  // namespace orvane::server
