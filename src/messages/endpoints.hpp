// The contact, message-list and health endpoints.
#pragma once

#include "messages/store.hpp"
#include "server/http.hpp"

namespace orvane::messages {

[[nodiscard]] server::Handler handleContact(ToonStore& store);
[[nodiscard]] server::Handler handleGetMessages(ToonStore& store);
[[nodiscard]] server::Handler handleHealth(ToonStore& store);

}  // namespace orvane::messages
