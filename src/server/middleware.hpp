// The two layers every request passes before the route table.
#pragma once

#include <string>

#include "server/http.hpp"

namespace orvane::server {

// Runs next, then logs "[METHOD] URI REMOTE — ELAPSED" for every request that reaches it.
[[nodiscard]] Handler loggingMiddleware(Handler next);

// Sets the three CORS headers on every answer and answers "OPTIONS" (exactly, upper case) with 204.
// allowHeaders is the value of Access-Control-Allow-Headers: the request fields a page of another
// origin may send.
[[nodiscard]] Handler corsMiddleware(Handler next, std::string allowHeaders = "Content-Type");

// Runs next, then compresses a buffered body of a compressible type over kCompressAbove bytes with
// the coding the client prefers (brotli or gzip), setting Content-Encoding; every such answer says
// "Vary: Accept-Encoding". Bodies over 16 KiB are compressed on the pool blocking, which must outlive
// the handler. Streamed bodies and answers already coded are left alone.
[[nodiscard]] Handler compressionMiddleware(Handler next, net::thread_pool& blocking);

}  // namespace orvane::server
