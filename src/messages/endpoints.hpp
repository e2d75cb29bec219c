// The contact, message-list and health endpoints over the message store.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "lang/texts.hpp"
#include "messages/store.hpp"
#include "server/http.hpp"

namespace orvane::messages {

// What the owner can add to the contact endpoint; each part is off when empty.
struct ContactHooks {
  // Asked for each valid message before it is stored: nothing lets it through, a wait refuses it
  // with 429 and that wait as Retry-After. Runs on an I/O thread: must not block.
  std::function<std::optional<std::chrono::seconds>(const server::Request&)> admit;
  // A body member only robots fill (the form hides it): such a message is answered as if stored,
  // stored nowhere and sent nowhere.
  std::string honeypot;
  // Told of each message once it is stored, with its ID and time, also when its save failed (it stays
  // in the list all the same). Runs on an I/O thread: must not block.
  std::function<void(const ContactMessage&)> stored;
};

// POST /api/contact: stores one message from a JSON body and answers with its new ID. The store's
// file write runs on blocking (a pool for disk work); the handlers keep references to store and
// blocking. Their messages are in the language of texts.
[[nodiscard]] server::Handler handleContact(ToonStore& store, server::net::thread_pool& blocking, lang::Texts texts,
                                            ContactHooks hooks = {});
// /api/messages: every stored message, newest first, for any method.
[[nodiscard]] server::Handler handleGetMessages(ToonStore& store, server::net::thread_pool& blocking);
// /api/health: version, storage kind, message count and server time, for any method.
[[nodiscard]] server::Handler handleHealth(ToonStore& store, server::net::thread_pool& blocking, lang::Texts texts);

}  // namespace orvane::messages
