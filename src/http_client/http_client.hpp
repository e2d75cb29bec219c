// The outgoing HTTP client: one request on a fresh connection, over plain TCP or TLS, with one
// deadline for the whole exchange: what the server sends out (notifications, certificate orders)
// goes through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "base/outcome.hpp"
#include "server/http.hpp"
#include "http_client/url.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvane::http_client {

namespace net = boost::asio;
using server::Headers;  // an answer's fields, as the server keeps a request's

struct ClientRequest {
  std::string method = "GET";
  // Besides Host, User-Agent and Connection, which are always set.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with Content-Length when the method is not GET or HEAD
};

struct ClientAnswer {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
};

struct ClientLimits {
  std::chrono::seconds deadline{30};  // name look-up excepted
  std::uint64_t bodyBytes = 64 * 1024;
};

// A TLS client context that verifies the peer against the system's trust store (or the file named
// by SSL_CERT_FILE, the directory named by SSL_CERT_DIR), or against the PEM file trusted alone when
// one is given. Throws on OpenSSL failure (a trust file that cannot be read included): start-up only.
[[nodiscard]] boost::asio::ssl::context makeClientTlsContext(const std::filesystem::path& trusted = {});

// Sends the request to url on a fresh connection, checking for https the certificate chain, the host
// name (or IP address) and sending the name as SNI, and reads the whole answer. Any status is an
// answer; the error is a one-line reason for having none ("connect 127.0.0.1:8443: Connection
// refused", "TLS handshake: certificate verify failed", "answer: no answer within 30s"). Keeps
// references to url and tls until it completes; honours cancellation of the awaiting operation.
[[nodiscard]] boost::asio::awaitable<base::Outcome<ClientAnswer>> fetch(
    const HttpUrl& url, boost::asio::ssl::context& tls, ClientRequest request, ClientLimits limits = {});

}  // namespace orvane::http_client
