// The HTTP/1.1 listener and the per-connection loop.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "server/event_loops.hpp"
#include "server/http.hpp"

namespace orvane::server {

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
}  // namespace limits

class HttpServer {
 public:
  HttpServer(EventLoops& loops, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens ":port" on every local address. On failure, the listener's error text in the form
  // "listen tcp :8080: bind: address already in use".
  [[nodiscard]] boost::system::result<void, std::string> listen(std::string_view port);
  // The bound port (useful after listening on "0").
  [[nodiscard]] unsigned short port() const;
  // Starts accepting on the primary loop; each connection is handed to the next loop in turn.
  void start();
  // Stops accepting new connections; connections already open run on.
  void stopAccepting();

 private:
  struct State;
  // Accepts one connection and starts serving it on its own loop; false when the listener closed.
  static net::awaitable<bool> acceptOne(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace orvane::server
