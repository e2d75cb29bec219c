// The client's address as the handlers read it: the peer's address without its port, an IPv4
// client seen through an IPv6 socket, and the visitor that a trusted proxy in front names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include "base/outcome.hpp"
#include "server/http.hpp"

namespace orvane::server {

// The address of a remoteAddr text ("IP:port", "[IPv6]:port") without its port: "203.0.113.9:5123" gives
// "203.0.113.9", "[2001:db8::1]:443" gives "2001:db8::1". A text that holds no port stays whole, a
// bare IPv6 address with it ("2001:db8::1": more than one colon and no brackets), and an opening
// bracket that is never closed is dropped ("[::1" gives "::1").
[[nodiscard]] std::string_view addressWithoutPort(std::string_view remoteAddr);

// The IPv4 address that an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for; any other address
// as it is.
[[nodiscard]] boost::asio::ip::address unmapIPv4(const boost::asio::ip::address& address);

// What the first X-Forwarded-For field names first: its text before the first comma, untrimmed
// and possibly empty (",198.51.100.2" gives ""); nullopt when there is no such field or it is empty.
[[nodiscard]] std::optional<std::string_view> firstForwardedFor(const Headers& headers);

// The peers whose X-Forwarded-For is believed (ORVANE_TRUSTED_PROXIES): addresses and CIDR prefixes,
// IPv4 and IPv6. An IPv4-mapped IPv6 address is looked up as the IPv4 address it stands for.
class TrustedProxies {
 public:
  // The loopback addresses, 127.0.0.0/8 and ::1: a proxy on this machine.
  TrustedProxies();
  // "127.0.0.1, 10.0.0.0/8, 2001:db8::/32": entries separated by commas, blanks around them
  // ignored; an empty list trusts nobody. The error names the entry that is no address or prefix.
  [[nodiscard]] static base::Outcome<TrustedProxies> parse(std::string_view list);

  [[nodiscard]] bool contains(const boost::asio::ip::address& address) const;

 private:
  struct Network {
    boost::asio::ip::address_v6::bytes_type bytes;  // IPv4 as IPv4-mapped
    unsigned prefix;                                // of the 128 bits
  };
  explicit TrustedProxies(std::vector<Network> networks) : networks_(std::move(networks)) {}

  std::vector<Network> networks_;
};

// Who the visitor is, without port: the peer (remoteAddr) unless it is a trusted proxy; then the
// right-most X-Forwarded-For entry that is not itself a trusted proxy, every X-Forwarded-For field
// read as one list in arrival order. An entry that is not an IP address (an address with a port,
// "192.0.2.1:80" or "[2001:db8::1]:80", is taken as its address) ends the walk: the last trusted hop
// is the visitor then, as it is when every entry is trusted. The address is written in its usual
// form (IPv4-mapped as IPv4, IPv6 in lower case, shortest).
[[nodiscard]] std::string visitorOf(std::string_view remoteAddr, const Headers& headers,
                                    const TrustedProxies& proxies);

}  // namespace orvane::server
