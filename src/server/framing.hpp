// The framing rules the connection applies around Beast's request parser: the request target, the
// fields Beast leaves to its user, whether a connection may carry another request, and the server's
// own answer to a request it cannot take. Pure functions: no socket, no clock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace orvane::server {

using RequestHeader = boost::beast::http::request_header<>;

// Splits a request target into the decoded path and the raw query; nullopt when it is malformed.
// An absolute target ("http://host/path?q") gives its path and query; "*" stays "*".
[[nodiscard]] std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target);

// A request the server does not take: the status and reason of its own answer.
struct Refusal {
  int status;
  std::string_view reason;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// Checks the framing fields that Beast leaves to its user. A Transfer-Encoding other than exactly
// "chunked" cannot be framed safely: a coding this server does not know gets 501, chunked applied
// twice or not last gets 400 (the body's end could not be found; reading on would take the rest of
// the body for the next request). An HTTP/1.1 request names exactly one Host.
[[nodiscard]] boost::system::result<void, Refusal> checkFraming(const RequestHeader& message);

// Whether the connection may carry another request after this one's answer, given what the request
// asks for (its version and Connection field: Beast's keep_alive()). An HTTP/1.0 request
// cannot carry Transfer-Encoding; one that does may come from a sender that framed its body
// otherwise than it is read here (RFC 9112, 6.1): it is answered, and nothing behind it is read.
[[nodiscard]] bool keepsAlive(const RequestHeader& message, bool askedToKeepAlive);

// The answer to a request whose reading failed: 431 for a header block over the limit, 413 for a
// body over it, 400 for a malformed request; nullopt when nothing is answered (the peer closed or
// reset mid-request, or the time limit passed).
[[nodiscard]] std::optional<Refusal> readFailureAnswer(const boost::system::error_code& ec);

// The bytes of the server's own plain answer to a refused request; the connection ends after it.
[[nodiscard]] std::string refusalBytes(const Refusal& refusal);

// Where the first line feed that follows no carriage return stands in text, looking from `from` on;
// npos when there is none. Such a line end is refused: Beast would wait for a CR LF CR LF.
[[nodiscard]] std::size_t findBareLineFeed(std::string_view text, std::size_t from);

// The client's address as handlers see it (Request::remoteAddr): "IP:port", an IPv6 address in
// brackets, an IPv4-mapped one as IPv4.
[[nodiscard]] std::string remoteAddrText(const boost::asio::ip::tcp::endpoint& remote);

}  // namespace orvane::server
