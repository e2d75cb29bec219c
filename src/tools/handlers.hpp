// The network-tool endpoints: ping, traceroute, whoami and the download speed test.
#pragma once

#include "server/http.hpp"

namespace orvane::tools {

// GET /api/tools/ping?host=...: "ping -c 4 -W 2 <host>" under a 10-second deadline; the answer
// carries the host and the command's combined output. Stops the command if the client leaves.
server::net::awaitable<void> handlePing(server::Request& req, server::ResponseWriter& w);
// GET /api/tools/traceroute?host=...: "traceroute -m 15 -w 2 <host>" under a 20-second deadline.
server::net::awaitable<void> handleTraceroute(server::Request& req, server::ResponseWriter& w);
// GET /api/tools/whoami: the server's name, host name, IPv4 address, system, uptime and local
// time, and the visitor's address (the first X-Forwarded-For entry when one is given).
server::net::awaitable<void> handleWhoami(server::Request& req, server::ResponseWriter& w);
// GET /api/tools/speedtest: 10 MiB of fresh random bytes, streamed in 64 KiB chunks.
server::net::awaitable<void> handleSpeedtestDownload(server::Request& req, server::ResponseWriter& w);

}  // namespace orvane::tools
