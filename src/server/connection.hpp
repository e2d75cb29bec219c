// One accepted connection, served on its loop from the first request to the lingering close, and
// each loop's list of the connections that wait for a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/http.hpp"

namespace orvane::server {

class TlsCertificates;
class AnswerBudget;

namespace limits {
inline constexpr std::size_t kHeaderBytes = 64 * 1024;
inline constexpr std::uint64_t kBodyBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kHeaderTimeout{30};
inline constexpr std::chrono::seconds kBodyTimeout{60};
inline constexpr std::chrono::seconds kIdleTimeout{120};
inline constexpr std::chrono::seconds kWriteTimeout{60};
// Closing a connection, what the peer still sends is read and dropped for at most this long and
// this much, so the answers already written reach it (see Connection::lingeringClose).
inline constexpr std::chrono::seconds kLingerTimeout{2};
inline constexpr std::size_t kLingerBytes = 256 * 1024;

// The four time limits above as this process applies them: themselves, or divided in a test build
// asked to shorten them (base::testScaled). The lingering close keeps its own.
struct TimeLimits {
  std::chrono::milliseconds header, body, idle, write;
};
[[nodiscard]] const TimeLimits& applied();
}  // namespace limits

using SteadyClock = net::steady_timer::clock_type;

// One loop's connections that wait for a request or for the rest of a header block, the longest
// waiting first: those whose descriptors can be taken back at no cost but the wait. Only that
// loop's thread touches it.
class WaitingList;

[[nodiscard]] std::shared_ptr<WaitingList> newWaitingList();

// When the count longest waiting connections began to wait, the longest first.
[[nodiscard]] std::vector<SteadyClock::time_point> oldestWaiting(const WaitingList& list, std::size_t count);

// Closes up to count connections that began to wait no later than since, the longest waiting
// first; gives how many were closed.
std::size_t closeWaitingSince(WaitingList& list, SteadyClock::time_point since, std::size_t count);

// Serves the accepted socket on its loop until the connection ends. remote: the address accept()
// gave, which stays known even when the peer has already reset. waiting: the list of its loop's
// connections, which it joins while it waits for a request.
[[nodiscard]] net::awaitable<void> serveConnection(net::ip::tcp::socket socket, const net::ip::tcp::endpoint& remote,
                                                   const Handler& handler, std::shared_ptr<WaitingList> waiting);

// Serves, on the loop it is given, a TLS connection whose handshake was made on another loop.
using ResumeTls = std::function<net::awaitable<void>(net::io_context& loop, std::shared_ptr<WaitingList> waiting)>;

// Moves a TLS connection whose handshake chose HTTP/1.1 to the loop that should serve its requests.
// Called on the connection's loop: gives the function that takes it there (given what resumes it),
// or none when it stays.
using TlsRelay = std::function<std::function<void(ResumeTls)>(net::io_context& current)>;

// The same over TLS: the handshake first (within the header time limit, standing in the waiting
// list meanwhile), with a session from the certificates in use at that moment. relay, when set,
// may then move an HTTP/1.1 connection to another loop. An HTTP/2 connection holds the answers its
// client's windows keep back within budget, which every connection shares (and which outlives them).
[[nodiscard]] net::awaitable<void> serveTlsConnection(net::ip::tcp::socket socket,
                                                      const net::ip::tcp::endpoint& remote, const Handler& handler,
                                                      std::shared_ptr<WaitingList> waiting,
                                                      TlsCertificates& certificates, const TlsRelay* relay,
                                                      AnswerBudget& budget);

}  // namespace orvane::server
