// The per-address limit of the contact form.
#include "notify/contact_guard.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "notify/notifier.hpp"
#include "server/client_address.hpp"

namespace orvane::notify {

// Counts accepted contact messages per client key and answers a refused one with the time to wait.
// The hook from contactHooks passes the visitor's address to admit, which turns it into a key,
// finds or makes its entry and records the time. recent_ and byKey_ describe the same clients, the
// list by order of last admit call and the map for lookup, so both change together under mu_.
// atLimit has to run before waitOf, because it drops the expired times that waitOf would otherwise
// measure from.
std::string contactClientAddress(const server::Request& req) { return req.visitor(); }

std::string contactLimitKey(std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  const auto unmapped = server::unmapIPv4(parsed);
  if (unmapped.is_v4()) return unmapped.to_v4().to_string();
  auto bytes = unmapped.to_v6().to_bytes();
  // Bytes 0 to 7 stay: 2001:db8:1:2:aaaa:bbbb:cccc:dddd becomes 2001:db8:1:2::/64.
  std::fill(bytes.begin() + 8, bytes.end(), 0);  // the interface half, and the zone with it
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

ContactLimiter::ContactLimiter(ContactLimit limit, std::size_t maxClients) : limit_(limit), maxClients_(maxClients) {}

bool ContactLimiter::atLimit(Client& client, Clock::time_point now) const {
  // A time exactly one window old no longer counts: with 10 minutes, a message accepted at t0 is
  // dropped at t0 + 10 min.
  std::erase_if(client.accepted, [&](Clock::time_point t) { return now - t >= limit_.window; });
  return client.accepted.size() >= limit_.count;
}

std::chrono::seconds ContactLimiter::waitOf(const Client& client, Clock::time_point now) const {
  // One more is allowed once the oldest of the last `count` leaves the window.
  const auto wait = client.accepted.front() + limit_.window - now;
  // Rounding down would send the client back too early: 500 ms left gives 1 s.
  return std::max(std::chrono::ceil<std::chrono::seconds>(wait), std::chrono::seconds(1));
}

std::optional<std::chrono::seconds> ContactLimiter::admit(std::string_view client, Clock::time_point now) {
  const std::string key = contactLimitKey(client);
  std::lock_guard lock(mu_);
  auto found = byKey_.find(key);
  if (found == byKey_.end()) {
    if (recent_.size() >= maxClients_) {
      // Room is made by forgetting the key heard from longest ago that may still send.
      auto victim = recent_.end();
      std::optional<std::chrono::seconds> firstFree;
      // Walks from the back, where the longest silent key is, and gathers the shortest wait in
      // case no key can go.
      for (auto it = recent_.end(); it != recent_.begin();) {
        --it;
        if (!atLimit(*it, now)) {
          victim = it;
          break;
        }
        const auto wait = waitOf(*it, now);
        if (!firstFree || wait < *firstFree) firstFree = wait;
      }
      if (victim == recent_.end()) return firstFree;  // every key is at its limit (maxClients > 0)
      // The map entry goes first, as its key is a view into the string that the next line
      // destroys.
      byKey_.erase(victim->key);
      recent_.erase(victim);
    }
    recent_.push_front(Client{key, {}});
    // The view is taken from the list node, not from the local key, which ends with this call.
    found = byKey_.emplace(recent_.front().key, recent_.begin()).first;
  } else {
    // splice relinks the node without moving it, so the iterator and the view in byKey_ stay
    // valid. A call that is then refused also counts as being heard from.
    recent_.splice(recent_.begin(), recent_, found->second);
  }

  Client& known = *found->second;
  if (atLimit(known, now)) return waitOf(known, now);
  known.accepted.push_back(now);
  return std::nullopt;
}

std::optional<std::chrono::seconds> ContactLimiter::waiting(std::string_view client, Clock::time_point now) {
  const std::string key = contactLimitKey(client);
  std::lock_guard lock(mu_);
  const auto found = byKey_.find(key);
  // The order of recent_ is left alone here, so asking does not protect a key from being
  // forgotten.
  if (found == byKey_.end() || !atLimit(*found->second, now)) return std::nullopt;
  return waitOf(*found->second, now);
}

std::size_t ContactLimiter::trackedClients() const {
  std::lock_guard lock(mu_);
  return recent_.size();
}

messages::ContactHooks contactHooks(const ContactGuardSettings& guard, Notifier* notifier) {
  messages::ContactHooks hooks;
  if (guard.limit) {
    auto limiter = std::make_shared<ContactLimiter>(*guard.limit);
    // Copies of the hook share this one limiter and so one table, which lives as long as the last
    // copy.
    hooks.admit = [limiter](const server::Request& req) {
      return limiter->admit(contactClientAddress(req), std::chrono::steady_clock::now());
    };
  }
  hooks.honeypot = guard.honeypot;
  if (notifier != nullptr) {
    hooks.stored = [notifier](const messages::ContactMessage& message) { notifier->enqueue(message); };
  }
  return hooks;
}

}  // namespace orvane::notify
