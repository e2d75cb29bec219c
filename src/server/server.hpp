// The HTTP/1.1 listener (connection.hpp serves each connection it accepts).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "server/event_loops.hpp"
#include "server/http.hpp"

namespace orvane::server {

class HttpServer {
 public:
  HttpServer(EventLoops& loops, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens ":port" on every local address. On failure, the listener's error text in the form
  // "listen tcp :8080: bind: address already in use".
  [[nodiscard]] boost::system::result<void, std::string> listen(std::string_view port);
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
