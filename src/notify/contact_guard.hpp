// The contact form's guard against floods (at most N messages per client address in a window) and
// robots (a honeypot member), and its hooks into the contact endpoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "messages/endpoints.hpp"
#include "notify/settings.hpp"
#include "server/http.hpp"

namespace orvane::notify {

class Notifier;

// The address a contact message and a failed owner's attempt count against: the visitor
// (server::Request::visitor(): behind a trusted proxy, the right-most X-Forwarded-For entry that is
// not itself a trusted proxy; otherwise the peer's IP without its port).
[[nodiscard]] std::string contactClientAddress(const server::Request& req);

// The key a client address counts against: an IPv6 address by its /64 prefix ("2001:db8:1:2::/64":
// one home line or one server gets a whole /64), an IPv4 address, or an IPv4-mapped IPv6 one, by the
// whole IPv4 address; any other text (a forwarded entry that is no address) as it is.
[[nodiscard]] std::string contactLimitKey(std::string_view address);

// Remembers, per client key (contactLimitKey), the times of its last accepted messages. At most
// maxClients keys are remembered. When a new key comes and the table is full, the key heard from
// longest ago that is not at its limit is forgotten; a key at its limit is never forgotten before its
// window lets it send again. When every remembered key is at its limit, the new key is refused until
// the first of them may send again: a flood of fresh keys cannot free a limited one, and costs a
// bounded amount of memory. Safe to call from any thread.
class ContactLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxClients = 10000;

  explicit ContactLimiter(ContactLimit limit, std::size_t maxClients = kMaxClients);

  // Nothing when the message from the client address may go through (it is counted); otherwise how
  // long the client must wait until one more is allowed, in whole seconds rounded up.
  [[nodiscard]] std::optional<std::chrono::seconds> admit(std::string_view client, Clock::time_point now);
  // What Admit would answer, without counting anything or remembering a new client.
  [[nodiscard]] std::optional<std::chrono::seconds> waiting(std::string_view client, Clock::time_point now);

  [[nodiscard]] std::size_t trackedClients() const;

 private:
  struct Client {
    std::string key;
    std::vector<Clock::time_point> accepted;  // oldest first, at most limit.count
  };

  // Drops the times that have left the window; true when the client may send no more now.
  bool atLimit(Client& client, Clock::time_point now) const;
  // The time until the client may send again (at its limit), at least a second.
  std::chrono::seconds waitOf(const Client& client, Clock::time_point now) const;

  const ContactLimit limit_;
  const std::size_t maxClients_;
  mutable std::mutex mu_;
  std::list<Client> recent_;  // most recently heard from first
  std::unordered_map<std::string_view, std::list<Client>::iterator> byKey_;  // keys point into recent_
};

// The contact endpoint's additions that guard and notification turn on, none without them: the
// limit per client address, the honeypot, and notifier (null: nobody) told of each stored message.
// Keeps a reference to notifier, which must outlive the hooks.
[[nodiscard]] messages::ContactHooks contactHooks(const ContactGuardSettings& guard, Notifier* notifier);

}  // namespace orvane::notify
