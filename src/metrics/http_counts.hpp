// The answers the server gave, counted by kind of route and class of status, and the bytes of
// body sent: an observer of every answer (server::AnswerObserver), cheap enough for each request.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/exposition.hpp"
#include "server/http.hpp"

namespace orvane::metrics {

// What a request asked for, by its path alone: a fixed set, so the labels stay few whatever
// visitors ask.
enum class RouteKind : std::uint8_t {
  File,       // the static files (every path no other kind takes)
  Preflight,  // OPTIONS, answered by the CORS layer
  Health,
  Contact,
  Messages,   // /api/messages and below
  Stats,      // /api/stats and below
  Tools,      // /api/tools/...
  OtherApi,   // any other /api/ path
  Metrics,
  Acme,       // /.well-known/acme-challenge/...
};
inline constexpr std::size_t kRouteKinds = 10;

[[nodiscard]] RouteKind routeKindOf(std::string_view method, std::string_view path);
[[nodiscard]] std::string_view routeKindName(RouteKind kind);

// "1xx" to "5xx"; a status outside 100..599 counts as "5xx".
inline constexpr std::size_t kStatusClasses = 5;
[[nodiscard]] std::size_t statusClassOf(int status);

class HttpCounts final : public server::AnswerObserver {
 public:
  // next, when set, is told of every answer after it is counted (the access log).
  explicit HttpCounts(server::AnswerObserver* next = nullptr) : next_(next) {}

  void answered(const server::Request& req, const server::ResponseWriter& w) override;

  [[nodiscard]] std::uint64_t requests(RouteKind kind, std::size_t statusClass) const;
  [[nodiscard]] std::uint64_t bodyBytes() const;
  // orvane_http_requests_total and orvane_http_response_body_bytes_total.
  void collect(Exposition& out) const;

 private:
  struct alignas(64) Shard {
    std::array<std::array<std::atomic<std::uint64_t>, kStatusClasses>, kRouteKinds> requests{};
    std::atomic<std::uint64_t> bytes{0};
  };
  std::array<Shard, kShards> shards_{};
  server::AnswerObserver* next_;
};

}  // namespace orvane::metrics
