// GET /metrics: the registry's text for those allowed to read it, a missing page for anyone else.
#pragma once

#include <functional>

#include "lang/texts.hpp"
#include "metrics/exposition.hpp"
#include "server/http.hpp"

namespace orvane::metrics {

// Whether the request may read the metrics (the owner's token, an allowed address).
using MetricsAccess = std::function<bool(const server::Request&)>;

// Answers every method alike: the text format ("text/plain; version=0.0.4") to a request that
// allowed admits, and the static files' own 404 to any other, so the route is not seen to exist.
// Keeps a reference to registry.
[[nodiscard]] server::Handler handleMetrics(const Registry& registry, MetricsAccess allowed, lang::Texts texts);

// The families every server has: orvane_build_info and orvane_start_time_seconds (now, in seconds
// since the epoch, when the collector is made).
[[nodiscard]] Registry::Collector processInfo();

}  // namespace orvane::metrics
