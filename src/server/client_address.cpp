// The client's address: ports, IPv4-mapped addresses and X-Forwarded-For.
#include "server/client_address.hpp"

namespace orvane::server {

std::string_view addressWithoutPort(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    const std::size_t close = remoteAddr.find(']');
    return close == std::string_view::npos ? remoteAddr.substr(1) : remoteAddr.substr(1, close - 1);
  }
  const std::size_t colon = remoteAddr.rfind(':');
  // More than one colon without brackets: an IPv6 address given without a port.
  if (colon == std::string_view::npos || remoteAddr.find(':') != colon) return remoteAddr;
  return remoteAddr.substr(0, colon);
}

boost::asio::ip::address unmapIPv4(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::optional<std::string_view> firstForwardedFor(const Headers& headers) {
  const std::string_view forwarded = headers.get("X-Forwarded-For");
  if (forwarded.empty()) return std::nullopt;
  return forwarded.substr(0, forwarded.find(','));
}

}  // namespace orvane::server
