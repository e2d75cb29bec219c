// The contact, message-list and health endpoints over the message store.
#pragma once

#include "messages/store.hpp"
#include "server/http.hpp"

namespace orvane::messages {

// POST /api/contact: stores one message from a JSON body and answers with its new ID. The store's
// file write runs on the blocking pool; the handlers keep a reference to store.
[[nodiscard]] server::Handler handleContact(ToonStore& store);
// /api/messages: every stored message, newest first, for any method.
[[nodiscard]] server::Handler handleGetMessages(ToonStore& store);
// /api/health: version, storage kind, message count and server time, for any method.
[[nodiscard]] server::Handler handleHealth(ToonStore& store);

}  // namespace orvane::messages
