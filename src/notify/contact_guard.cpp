// The per-address limit of the contact form.
#include "notify/contact_guard.hpp"

#include <boost/asio/ip/address.hpp>

#include "tools/host.hpp"

namespace orvane::notify {

namespace {

// The IP part of "IP:port" or "[IPv6]:port".
std::string_view peerIP(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    const std::size_t close = remote.find(']');
    return close == std::string_view::npos ? remote : remote.substr(1, close - 1);
  }
  return remote.substr(0, remote.rfind(':'));
}

bool isLoopback(std::string_view ip) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

}  // namespace

std::string contactClientAddress(const server::Request& req) {
  const std::string_view peer = peerIP(req.remoteAddr);
  if (isLoopback(peer)) {
    const std::string_view forwarded = req.headers.get("X-Forwarded-For");
    const std::string_view first = tools::trimSpace(forwarded.substr(0, forwarded.find(',')));
    if (!first.empty()) return std::string(first);
  }
  return std::string(peer);
}

ContactLimiter::ContactLimiter(ContactLimit limit, std::size_t maxClients) : limit_(limit), maxClients_(maxClients) {}

std::optional<std::chrono::seconds> ContactLimiter::Admit(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto found = byAddress_.find(client);
  if (found == byAddress_.end()) {
    if (recent_.size() >= maxClients_) {
      byAddress_.erase(recent_.back().address);
      recent_.pop_back();
    }
    recent_.push_front(Client{client, {}});
    found = byAddress_.emplace(recent_.front().address, recent_.begin()).first;
  } else {
    recent_.splice(recent_.begin(), recent_, found->second);
  }

  auto& accepted = found->second->accepted;
  const auto wait = waitInWindow(accepted, now);
  if (!wait) accepted.push_back(now);
  return wait;
}

std::optional<std::chrono::seconds> ContactLimiter::Waiting(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto found = byAddress_.find(client);
  if (found == byAddress_.end()) return std::nullopt;
  return waitInWindow(found->second->accepted, now);
}

std::optional<std::chrono::seconds> ContactLimiter::waitInWindow(std::vector<Clock::time_point>& accepted,
                                                                 Clock::time_point now) const {
  std::erase_if(accepted, [&](Clock::time_point t) { return now - t >= limit_.window; });
  if (accepted.size() < limit_.count) return std::nullopt;
  // One more is allowed once the oldest of the last `count` leaves the window.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(accepted.front() + limit_.window - now);
  return std::max(seconds, std::chrono::seconds(1));
}

std::size_t ContactLimiter::trackedClients() const {
  std::lock_guard lock(mu_);
  return recent_.size();
}

}  // namespace orvane::notify
