// The contact, message-list and health endpoints.
#include "messages/endpoints.hpp"

#include "server/router.hpp"

namespace orvane::messages {

namespace {
server::Handler notYet() {
  return [](server::Request&, server::ResponseWriter& w) -> server::net::awaitable<void> {
    server::plainError(w, "404 page not found", 404);
    co_return;
  };
}
}  // namespace

server::Handler handleContact(ToonStore&) { return notYet(); }
server::Handler handleGetMessages(ToonStore&) { return notYet(); }
server::Handler handleHealth(ToonStore&) { return notYet(); }

}  // namespace orvane::messages
