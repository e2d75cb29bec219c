// The two layers every request passes before the route table.
#pragma once

#include "server/http.hpp"

namespace orvane::server {

// Runs next, then logs "[METHOD] URI REMOTE — ELAPSED" for every request that reaches it.
[[nodiscard]] Handler loggingMiddleware(Handler next);

// Sets the three CORS headers on every answer and answers "OPTIONS" (exactly, upper case) with 204.
[[nodiscard]] Handler corsMiddleware(Handler next);

}  // namespace orvane::server
