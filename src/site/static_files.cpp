// The root handler.
#include "site/static_files.hpp"

#include "server/router.hpp"

namespace orvane::site {

server::Handler rootHandler(PageViewLog&, std::filesystem::path) {
  return [](server::Request&, server::ResponseWriter& w) -> server::net::awaitable<void> {
    server::plainError(w, "404 page not found", 404);
    co_return;
  };
}

}  // namespace orvane::site
