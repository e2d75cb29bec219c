// The network-tool endpoints: ping, traceroute, whoami and the download speed test.
#pragma once

#include "server/http.hpp"

namespace orvane::tools {

server::net::awaitable<void> handlePing(server::Request& req, server::ResponseWriter& w);
server::net::awaitable<void> handleTraceroute(server::Request& req, server::ResponseWriter& w);
server::net::awaitable<void> handleWhoami(server::Request& req, server::ResponseWriter& w);
server::net::awaitable<void> handleSpeedtestDownload(server::Request& req, server::ResponseWriter& w);

}  // namespace orvane::tools
