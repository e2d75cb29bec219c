// The network-tool endpoints.
#include "tools/handlers.hpp"

#include "server/router.hpp"

namespace orvane::tools {

namespace {
// Answers ping, traceroute, whoami and the download speed test alike with a plain 404. Each
// handler ignores its request and returns the notYet coroutine, which writes only once awaited, so
// the writer must live until then.
server::net::awaitable<void> notYet(server::ResponseWriter& w) {
  server::plainError(w, "404 page not found", 404);
  co_return;
}
}  // namespace

server::net::awaitable<void> handlePing(server::Request&, server::ResponseWriter& w) { return notYet(w); }
server::net::awaitable<void> handleTraceroute(server::Request&, server::ResponseWriter& w) { return notYet(w); }
server::net::awaitable<void> handleWhoami(server::Request&, server::ResponseWriter& w) { return notYet(w); }
server::net::awaitable<void> handleSpeedtestDownload(server::Request&, server::ResponseWriter& w) {
  return notYet(w);
}

}  // namespace orvane::tools
