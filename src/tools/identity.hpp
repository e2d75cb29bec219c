// The pieces of the identity report that do not need a request: address choice and time text.
#pragma once

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include "server/http.hpp"

namespace orvane::tools {

// One entry of the machine's interface address list, in the order the system lists them; empty
// for entries that are not IP network addresses (link-layer entries and the like).
using InterfaceEntry = std::optional<boost::asio::ip::address>;

// The machine's interface address list, or the system's reason it could not be read.
[[nodiscard]] boost::system::result<std::vector<InterfaceEntry>> interfaceEntries();

// The first entry that is IPv4 (or IPv4-mapped IPv6) and not loopback, in dotted decimal;
// "unknown" when there is none.
[[nodiscard]] std::string serverAddressText(std::span<const InterfaceEntry> entries);

// The visitor's address: the part before the first comma of the first X-Forwarded-For value
// when that value is not empty (unchanged, possibly empty), else the remote address "IP:port".
[[nodiscard]] std::string clientAddress(const server::Request& req);

// "YYYY-MM-DD HH:MM:SS ZONE" with the zone's abbreviation, or its offset as +hhmm / -hhmm when
// the zone has none.
[[nodiscard]] std::string identityTime(const std::tm& local);

// The machine's host name, "" when it cannot be read.
[[nodiscard]] std::string machineHostName();

}  // namespace orvane::tools
