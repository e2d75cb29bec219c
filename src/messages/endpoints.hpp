// The contact, message-list and health endpoints over the message store.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.hpp"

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

  // The owner's spam checks beyond the honeypot, asked for each valid message the honeypot let
  // through: a reason (a short word) makes it spam. Runs on an I/O thread: must not block.
  std::function<std::optional<std::string>(const server::Request&, const ContactMessage&)> spamReason;
  // Keeps a caught message apart, with an ID of its own; runs on the blocking pool. Empty: what the
  // checks catch is answered as stored and kept nowhere, as the honeypot's catch.
  std::function<base::Outcome<std::int64_t>(ContactMessage, std::string reason)> keepSpam;
  // The ID of the same text from the same visitor stored within the day, if any: the message is then
  // answered with that ID and neither stored nor sent again. Runs on an I/O thread.
  std::function<std::optional<std::int64_t>(const server::Request&, const ContactMessage&)> duplicateOf;
  // Told of each message stored, with the request it came in (what duplicateOf remembers).
  std::function<void(const server::Request&, const ContactMessage&)> storedFrom;
  // Told of each message caught, with the reason ("honeypot", "duplicate", those of spamReason).
  std::function<void(std::string_view reason)> caught;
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
