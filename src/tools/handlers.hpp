// The network-tool endpoints: ping, traceroute, whoami and the download speed test.
#pragma once

#include <cstddef>

#include "lang/texts.hpp"
#include "server/http.hpp"

namespace orvane::tools {

class ProcessRunner;
class Slots;

// At most this many probe commands run at once, whatever the number of visitors: each costs a
// process and three descriptors. A request that finds them all busy waits for one within its own
// deadline.
inline constexpr std::size_t kProbeSlots = 64;
// At most this many identity reports run their commands at once; the others wait their turn, so a
// storm of requests costs a bounded number of processes.
inline constexpr std::size_t kIdentitySlots = 16;

// The handlers that run commands keep references to the runner and to their slots (probeSlots,
// shared by ping and traceroute; identitySlots for whoami), which must outlive them. Their texts
// (refusals, the timeout note) are in the language of texts.

// GET /api/tools/ping?host=...: "ping -c 4 -W 2 <host>" under a 10-second deadline; the answer
// carries the host and the command's combined output. Stops the command if the client leaves.
[[nodiscard]] server::Handler handlePing(ProcessRunner& runner, Slots& probeSlots, lang::Texts texts);
// GET /api/tools/traceroute?host=...: "traceroute -m 15 -w 2 <host>" under a 20-second deadline.
[[nodiscard]] server::Handler handleTraceroute(ProcessRunner& runner, Slots& probeSlots, lang::Texts texts);
// GET /api/tools/whoami: the server's name, host name, IPv4 address, system, uptime and local
// time, and the visitor's address (the first X-Forwarded-For entry when one is given).
[[nodiscard]] server::Handler handleWhoami(ProcessRunner& runner, Slots& identitySlots);
// GET /api/tools/speedtest: 10 MiB of fresh random bytes, streamed in 64 KiB chunks.
server::net::awaitable<void> handleSpeedtestDownload(server::Request& req, server::ResponseWriter& w);

}  // namespace orvane::tools
