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

}  // namespace orvane::server
