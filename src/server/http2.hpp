// HTTP/2 over an established TLS session: each stream of the connection is served as a request by
// the same handler as HTTP/1.1. nghttp2's headers stay in http2.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "server/http.hpp"

namespace orvane::server {

// The protocol name ALPN gives HTTP/2.
inline constexpr std::string_view kHttp2Protocol = "h2";

// The encrypted byte stream an HTTP/2 session reads and writes: the connection's TLS session, on
// the connection's loop. One read and one write may wait at the same time.
class SecureChannel {
 public:
  // Reads what is there, or waits for bytes; an error once the session has ended.
  virtual net::awaitable<std::tuple<error_code, std::size_t>> receive(net::mutable_buffer into) = 0;
  // Writes all the bytes; fails when the peer takes none for the write time limit.
  virtual net::awaitable<error_code> sendAll(const char* data, std::size_t size) = 0;
  // Ends the connection at once: a read in progress ends with an error.
  virtual void stop() = 0;

 protected:
  ~SecureChannel() = default;
};

class AnswerBudget;

// Serves the connection's streams until the peer leaves, the session fails or ends with GOAWAY,
// and every handler it started has returned. remoteAddr: as Request::remoteAddr gives it. What the
// streams' answers hold while the client's windows keep them back is counted in budget, shared
// with every other connection; a connection whose answers stand still while others wait for it is
// sent GOAWAY.
[[nodiscard]] net::awaitable<void> serveHttp2(SecureChannel& channel, const Handler& handler, std::string remoteAddr,
                                              AnswerBudget& budget);

}  // namespace orvane::server
