// The two layers every request passes before the route table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lang/texts.hpp"
#include "server/client_address.hpp"
#include "server/http.hpp"

namespace orvane::server {

// Finds who the visitor is (visitorOf, with proxies), once, into Request::visitorAddress, then runs
// next: the outermost layer, so that every layer and handler reads the same Request::visitor().
[[nodiscard]] Handler visitorMiddleware(TrustedProxies proxies, Handler next);

// Runs next, then logs "[METHOD] URI REMOTE — ELAPSED" for every request that reaches it. With an
// observer, every answer is also told to it once it has gone (the access log, the metrics).
[[nodiscard]] Handler loggingMiddleware(Handler next, AnswerObserver* observer = nullptr);

// Sets the three CORS headers on every answer and answers "OPTIONS" (exactly, upper case) with 204.
// allowHeaders is the value of Access-Control-Allow-Headers: the request fields a page of another
// origin may send.
[[nodiscard]] Handler corsMiddleware(Handler next, std::string allowHeaders = "Content-Type");

// Runs next, then compresses a buffered body of a compressible type over kCompressAbove bytes with
// the coding the client prefers (brotli or gzip), setting Content-Encoding; every such answer says
// "Vary: Accept-Encoding". Bodies over 16 KiB are compressed on the pool blocking, which must outlive
// the handler. Streamed bodies and answers already coded are left alone.
[[nodiscard]] Handler compressionMiddleware(Handler next, net::thread_pool& blocking);

// The https address of a request that came in plain: "https://" HOST, ":" httpsPort unless it is
// 443, and the target as it came ("/path?query"). HOST is the Host field without its port; none
// when it is missing or not a host name, an IPv4 address or a bracketed IPv6 address, or when the
// target is not a path.
[[nodiscard]] std::optional<std::string> httpsLocation(std::string_view host, std::string_view target,
                                                       std::string_view httpsPort);

// For the plain port while HTTPS is served: requests for an ACME challenge
// (/.well-known/acme-challenge/...) go to next; every other is answered 301 to its https address
// (httpsLocation), or 400 when the Host field cannot make one; those answers' texts are in the
// language of texts.
[[nodiscard]] Handler httpsRedirectMiddleware(Handler next, std::string httpsPort, lang::Texts texts);

// Adds "Strict-Transport-Security: max-age=63072000" (two years) to every answer.
[[nodiscard]] Handler hstsMiddleware(Handler next);

}  // namespace orvane::server
