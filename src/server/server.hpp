// The HTTP/1.1 listener, plain and TLS (connection.hpp serves each connection it accepts).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"
#include "server/event_loops.hpp"
#include "server/http.hpp"

namespace orvane::server {

class TlsCertificates;

// The connections open now on each port, for the metrics (any thread): from the accept to the end
// of the lingering close, a TLS connection's handshake included.
struct ConnectionCounts {
  std::atomic<std::int64_t> plain{0};
  std::atomic<std::int64_t> tls{0};
};

class HttpServer {
 public:
  HttpServer(EventLoops& loops, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens ":port" on every local address. On failure, the listener's error text in the form
  // "listen tcp :8080: bind: address already in use".
  [[nodiscard]] base::Outcome<void> listen(std::string_view port);
  // Opens ":port" for TLS as well, whose connections are served by handler, their handshakes made
  // with the certificates in use at that moment (which must outlive every connection). The
  // connections of both ports share the loops, the limits and the room made when descriptors run
  // short. Errors as for listen.
  [[nodiscard]] base::Outcome<void> listenTls(std::string_view port, Handler handler,
                                                                   TlsCertificates& certificates);
  // The same over a listening socket opened before (passed in by systemd), which the server takes
  // over; nothing is opened. The error says why the descriptor cannot be used.
  [[nodiscard]] base::Outcome<void> adopt(int fd);
  [[nodiscard]] base::Outcome<void> adoptTls(int fd, Handler handler,
                                                                  TlsCertificates& certificates);
  // Starts accepting on the primary loop; each connection is served on the loop EventLoops::place
  // chooses for it.
  void start();
  // Stops accepting new connections; connections already open run on.
  void stopAccepting();
  // Closes the connections that wait for a request (or the rest of one), on their loops, then
  // calls done on the primary loop with how many were closed. Call it on the primary loop.
  void closeWaiting(std::function<void(std::size_t)> done);
  [[nodiscard]] const ConnectionCounts& connectionCounts() const;

 private:
  struct Port;
  struct State;
  // Accepts one connection and starts serving it on its own loop; false when the listener closed.
  static net::awaitable<bool> acceptOne(const std::shared_ptr<State>& state, Port& port);
  static void acceptOn(const std::shared_ptr<State>& state, Port& port);

  std::shared_ptr<State> state_;
};

}  // namespace orvane::server
