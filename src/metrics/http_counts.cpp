// Counting answers by route kind and status class.
#include "metrics/http_counts.hpp"

namespace orvane::metrics {

namespace {

// The path is the route's, or a path below it.
bool isUnder(std::string_view path, std::string_view route) {
  // The size test comes first and guards the index. With the route /api/messages, the path
  // /api/messages/12 matches, but /api/messagesX does not, because the next character must be a
  // slash.
  return path.starts_with(route) && (path.size() == route.size() || path[route.size()] == '/');
}

// Indexed by the value of RouteKind, so the order must follow the enumerators; a new kind needs
// its name at the same position.
constexpr std::array<std::string_view, kRouteKinds> kKindNames = {
    "file", "preflight", "health", "contact", "messages", "stats", "tools", "other_api", "metrics", "acme",
};
constexpr std::array<std::string_view, kStatusClasses> kClassNames = {"1xx", "2xx", "3xx", "4xx", "5xx"};

}  // namespace

// OPTIONS is tested before any path, so a preflight for /api/contact does not count as a contact
// request. Health and contact must match exactly: /api/health/ falls through to OtherApi, and so
// does /api/tools without its final slash.
RouteKind routeKindOf(std::string_view method, std::string_view path) {
  if (method == "OPTIONS") return RouteKind::Preflight;
  if (path.starts_with("/api/")) {
    if (path == "/api/health") return RouteKind::Health;
    if (path == "/api/contact") return RouteKind::Contact;
    if (isUnder(path, "/api/messages")) return RouteKind::Messages;
    if (isUnder(path, "/api/stats")) return RouteKind::Stats;
    if (path.starts_with("/api/tools/")) return RouteKind::Tools;
    return RouteKind::OtherApi;
  }
  if (path == "/metrics") return RouteKind::Metrics;
  if (path.starts_with("/.well-known/acme-challenge/")) return RouteKind::Acme;
  return RouteKind::File;
}

std::string_view routeKindName(RouteKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::size_t statusClassOf(int status) {
  // Out-of-range values are caught first because the result is used as an array index: status 0
  // would otherwise give -1. Inside the range, 204 / 100 - 1 is 1, the index of "2xx".
  if (status < 100 || status > 599) return 4;
  return static_cast<std::size_t>(status / 100 - 1);
}

// Each thread adds to its own shard, or to one shared with few others, and relaxed order is enough
// for independent totals. The next observer is called last, when this answer is already counted.
void HttpCounts::answered(const server::Request& req, const server::ResponseWriter& w) {
  Shard& shard = shards_[shardOfThisThread()];
  const auto kind = static_cast<std::size_t>(routeKindOf(req.method, req.path));
  shard.requests[kind][statusClassOf(w.status())].fetch_add(1, std::memory_order_relaxed);
  // An answer without a body skips the atomic addition, which would change nothing.
  if (const std::uint64_t bytes = w.bodyBytesSent(); bytes != 0) shard.bytes.fetch_add(bytes, std::memory_order_relaxed);
  if (next_ != nullptr) next_->answered(req, w);
}

// Shards are read one after another while other threads may still count, so the sum is not a
// snapshot of one moment. An addition missed here shows up in a later reading.
std::uint64_t HttpCounts::requests(RouteKind kind, std::size_t statusClass) const {
  std::uint64_t sum = 0;
  for (const auto& shard : shards_) {
    sum += shard.requests[static_cast<std::size_t>(kind)][statusClass].load(std::memory_order_relaxed);
  }
  return sum;
}

std::uint64_t HttpCounts::bodyBytes() const {
  std::uint64_t sum = 0;
  for (const auto& shard : shards_) sum += shard.bytes.load(std::memory_order_relaxed);
  return sum;
}

// Writes all 10 * 5 = 50 combinations, zeros included, so each series exists from the first scrape
// and not only after its first request.
void HttpCounts::collect(Exposition& out) const {
  out.family("orvane_http_requests_total", "counter",
             "Requests answered, by kind of route and class of status (the server's own refusals of malformed "
             "requests are not counted).");
  for (std::size_t kind = 0; kind < kRouteKinds; ++kind) {
    for (std::size_t cls = 0; cls < kStatusClasses; ++cls) {
      out.sample("orvane_http_requests_total", {{"kind", kKindNames[kind]}, {"class", kClassNames[cls]}},
                 requests(static_cast<RouteKind>(kind), cls));
    }
  }
  out.single("orvane_http_response_body_bytes_total", "counter",
             "Bytes of answer bodies sent (no heads, no chunk framing).", bodyBytes());
}

}  // namespace orvane::metrics
