// The client's address: ports, IPv4-mapped addresses, X-Forwarded-For and the trusted proxies.
#include "server/client_address.hpp"

#include <algorithm>
#include <utility>

#include "base/outcome.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/white_space.hpp"

namespace orvane::server {

// The result is a view into remoteAddr, so it holds only as long as the caller's text does.
std::string_view addressWithoutPort(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    const std::size_t close = remoteAddr.find(']');
    // The length is close - 1 because the address starts at index 1: in "[::1]:80" the bracket
    // closes at 4, leaving the 3 characters "::1".
    return close == std::string_view::npos ? remoteAddr.substr(1) : remoteAddr.substr(1, close - 1);
  }
  const std::size_t colon = remoteAddr.rfind(':');
  // More than one colon without brackets: an IPv6 address given without a port.
  if (colon == std::string_view::npos || remoteAddr.find(':') != colon) return remoteAddr;
  return remoteAddr.substr(0, colon);
}

boost::asio::ip::address unmapIPv4(const boost::asio::ip::address& address) {
  // The order matters: to_v6() throws for an address that is IPv4.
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

namespace {

namespace ip = boost::asio::ip;

// The address as 16 bytes, IPv4 (or IPv4-mapped IPv6) as IPv4-mapped.
ip::address_v6::bytes_type asV6Bytes(const ip::address& address) {
  const ip::address unmapped = unmapIPv4(address);
  if (unmapped.is_v4()) return ip::make_address_v6(ip::v4_mapped, unmapped.to_v4()).to_bytes();
  return unmapped.to_v6().to_bytes();
}

std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  const ip::address address = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

// The address one X-Forwarded-For entry names: blanks around it dropped, a port after it too.
std::optional<ip::address> forwardedAddress(std::string_view entry) {
  // Blanks must go first: addressWithoutPort recognises an IPv6 address with a port only by a
  // bracket at the very start.
  entry = text::trimBlanks(entry);
  if (entry.empty()) return std::nullopt;
  return parseAddress(addressWithoutPort(entry));
}

}  // namespace

TrustedProxies::TrustedProxies()
    : networks_{Network{asV6Bytes(ip::make_address_v4("127.0.0.0")), 96 + 8},
                Network{ip::address_v6::loopback().to_bytes(), 128}} {}

base::Outcome<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  std::vector<Network> networks;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = text::trimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    const auto address = parseAddress(entry.substr(0, slash));
    if (!address) return "\"" + std::string(entry) + "\" is not an IP address or CIDR prefix";
    const unsigned width = unmapIPv4(*address).is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
      const auto bits = text::parseWhole<unsigned>(entry.substr(slash + 1));
      if (!bits || *bits > width) {
        return "\"" + std::string(entry) + "\": the prefix length must be 0 to " + std::to_string(width);
      }
      prefix = *bits;
    }
    Network network{asV6Bytes(*address), prefix + (128 - width)};
    // Bits past the prefix say nothing: 10.1.2.3/8 is 10.0.0.0/8.
    for (unsigned bit = network.prefix; bit < 128; ++bit) {
      network.bytes[bit / 8] = static_cast<unsigned char>(network.bytes[bit / 8] & ~(0x80u >> (bit % 8)));
    }
    networks.push_back(network);
  }
  return TrustedProxies(std::move(networks));
}

bool TrustedProxies::contains(const ip::address& address) const {
  const auto bytes = asV6Bytes(address);
  return std::any_of(networks_.begin(), networks_.end(), [&bytes](const Network& network) {
    const unsigned whole = network.prefix / 8;
    if (!std::equal(bytes.begin(), bytes.begin() + whole, network.bytes.begin())) return false;
    const unsigned rest = network.prefix % 8;
    // This return also covers a prefix of 128, where whole is 16 and bytes[whole] would lie past
    // the end.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF00u >> rest);
    return (bytes[whole] & mask) == network.bytes[whole];
  });
}

std::string visitorOf(std::string_view remoteAddr, const Headers& headers, const TrustedProxies& proxies) {
  const std::string_view peer = addressWithoutPort(remoteAddr);
  if (!headers.has("X-Forwarded-For")) return std::string(peer);
  auto hop = parseAddress(peer);
  if (!hop || !proxies.contains(*hop)) return std::string(peer);
  // From the right: each entry was appended by the hop after it, so an entry is believed only while
  // every hop after it is trusted.
  const auto& fields = headers.fields();
  for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
    if (!text::equalsIgnoreCase(field->first, "X-Forwarded-For")) continue;
    std::string_view value = field->second;
    // On each pass hop is a trusted address, which makes it the answer if the next entry cannot be
    // read.
    while (true) {
      const std::size_t comma = value.rfind(',');
      const std::string_view entry = comma == std::string_view::npos ? value : value.substr(comma + 1);
      const auto address = forwardedAddress(entry);
      if (!address) return unmapIPv4(*hop).to_string();
      hop = address;
      if (!proxies.contains(*hop)) return unmapIPv4(*hop).to_string();
      // The field's left-most entry was trusted as well, so the walk goes on in the field that
      // arrived before it.
      if (comma == std::string_view::npos) break;
      value = value.substr(0, comma);
    }
  }
  return unmapIPv4(*hop).to_string();
}

}  // namespace orvane::server
