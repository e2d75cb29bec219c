// The contact form's guard against floods: at most N messages per client address in a window.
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

#include "notify/settings.hpp"
#include "server/http.hpp"

namespace orvane::notify {

// The address a contact message counts against: behind a proxy on this machine (a loopback peer)
// the first X-Forwarded-For entry, trimmed, when there is one; otherwise the peer's IP without its
// port.
[[nodiscard]] std::string contactClientAddress(const server::Request& req);

// Remembers, per client address, the times of its last accepted messages. At most maxClients
// addresses are remembered: a new one pushes out the address that was heard from longest ago, so a
// flood of distinct addresses costs a bounded amount of memory (and at worst forgets a sender).
// Safe to call from any thread.
class ContactLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxClients = 10000;

  explicit ContactLimiter(ContactLimit limit, std::size_t maxClients = kMaxClients);

  // Nothing when the message may go through (it is counted); otherwise how long the client must
  // wait until one more is allowed, in whole seconds rounded up.
  [[nodiscard]] std::optional<std::chrono::seconds> Admit(const std::string& client, Clock::time_point now);
  // What Admit would answer, without counting anything or remembering a new address.
  [[nodiscard]] std::optional<std::chrono::seconds> Waiting(const std::string& client, Clock::time_point now);

  [[nodiscard]] std::size_t trackedClients() const;

 private:
  struct Client {
    std::string address;
    std::vector<Clock::time_point> accepted;  // oldest first, at most limit.count
  };

  // Drops the times that left the window; then nothing when one more fits, else the wait for it.
  [[nodiscard]] std::optional<std::chrono::seconds> waitInWindow(std::vector<Clock::time_point>& accepted,
                                                                 Clock::time_point now) const;

  const ContactLimit limit_;
  const std::size_t maxClients_;
  mutable std::mutex mu_;
  std::list<Client> recent_;  // most recently heard from first
  std::unordered_map<std::string_view, std::list<Client>::iterator> byAddress_;  // keys point into recent_
};

}  // namespace orvane::notify
