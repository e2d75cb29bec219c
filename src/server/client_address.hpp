// The client's address as the handlers read it: the peer's address without its port, an IPv4
// client seen through an IPv6 socket, and the address a proxy in front names.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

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

}  // namespace orvane::server
