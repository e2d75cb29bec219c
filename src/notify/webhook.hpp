// One POST to the owner's webhook, over plain HTTP or TLS.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "base/outcome.hpp"
#include "notify/settings.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvane::notify {

// The whole exchange (name look-up, connection, TLS handshake, request, answer) must end within this.
inline constexpr std::chrono::seconds kWebhookDeadline{30};

// Sends body with the content type to the target in one request on a fresh connection (through
// http_client::fetch, with a client context from http_client::makeClientTlsContext). Succeeds on any 2xx
// answer; the error is a one-line reason ("connect 127.0.0.1:8443: Connection refused", "TLS
// handshake: certificate verify failed", "answer 503 Service Unavailable"). Keeps references to
// target and tls until it completes; honours cancellation of the awaiting operation.
[[nodiscard]] boost::asio::awaitable<base::Outcome<void>> postWebhook(
    const WebhookTarget& target, boost::asio::ssl::context& tls, std::string contentType, std::string body);

}  // namespace orvane::notify
