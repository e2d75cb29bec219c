// The metrics route and the process's own families.
#include "metrics/endpoint.hpp"

#include <chrono>

#include "server/router.hpp"

namespace orvane::metrics {

// The handler keeps registry by reference, so the registry must outlive it. Access is decided
// afresh for each request.
server::Handler handleMetrics(const Registry& registry, MetricsAccess allowed, lang::Texts texts) {
  return [&registry, allowed = std::move(allowed), texts](server::Request& req,
                                                          server::ResponseWriter& w) -> server::net::awaitable<void> {
    if (!allowed(req)) {
      server::plainError(w, texts[lang::Text::PageNotFound], 404);
      co_return;
    }
    w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    // A cached answer would show a scraper old counts.
    w.header().set("Cache-Control", "no-store");
    w.write(registry.render());
    co_return;
  };
}

// The clock is read once, here, and the value is captured, so each scrape reports the same start.
// Make the collector at startup, not when a scrape arrives.
Registry::Collector processInfo() {
  const double started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return [started](Exposition& out) {
    out.family("orvane_build_info", "gauge", "Always 1; the version of the running server is its label.");
    out.sample("orvane_build_info", {{"version", ORVANE_VERSION}}, std::uint64_t{1});
    // The cast to an integer drops the fraction, so 1767225600.7 is reported as 1767225600.
    out.single("orvane_start_time_seconds", "gauge", "When the server started, in seconds since 1970.",
               static_cast<double>(static_cast<std::int64_t>(started)));
  };
}

}  // namespace orvane::metrics
