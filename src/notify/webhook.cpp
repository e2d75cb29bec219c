// The webhook client: Beast over a TCP stream or an OpenSSL stream, with one deadline for the whole
// exchange.
#include "notify/webhook.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

namespace orvane::notify {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Outcome = boost::system::result<void, std::string>;

namespace {

constexpr auto asResult = net::as_tuple(net::use_awaitable);
constexpr std::uint64_t kAnswerBytes = 64 * 1024;

std::string reason(std::string_view step, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return fmt::format("{}: no answer within {}s", step, kWebhookDeadline.count());
  return fmt::format("{}: {}", step, ec.message());
}

// Writes the request and reads the answer's status over an open stream; the empty text is success.
// (Failures are handed back through a named local: g++ 12 mishandles `co_return f();` for types that
// own memory.)
template <class Stream>
net::awaitable<std::string> exchange(Stream& stream, http::request<http::string_body>& request) {
  std::string failure;
  auto [wec, written] = co_await http::async_write(stream, request, asResult);
  if (wec) {
    failure = reason("send", wec);
    co_return failure;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kAnswerBytes);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, asResult);
  if (rec) {
    failure = reason("answer", rec);
  } else if (const auto& answer = parser.get(); answer.result_int() / 100 != 2) {
    failure = fmt::format("answer {} {}", answer.result_int(), std::string_view(answer.reason()));
  }
  co_return failure;
}

// Makes OpenSSL check the certificate against the URL's host and send the name for SNI.
boost::system::error_code expectHost(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  const bool isAddress = !ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) return {static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()};
  if (!isAddress && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return {static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()};
  }
  return {};
}

// The exchange; the empty text is success.
net::awaitable<std::string> sendOnce(const WebhookTarget& target, net::ssl::context& tls, std::string contentType,
                                     std::string body) {
  std::string failure;
  const auto executor = co_await net::this_coro::executor;
  net::ip::tcp::resolver resolver(executor);
  auto [lec, endpoints] = co_await resolver.async_resolve(target.host, target.port, asResult);
  if (lec) {
    failure = reason(fmt::format("look up {}", target.host), lec);
    co_return failure;
  }

  beast::tcp_stream tcp(executor);
  tcp.expires_after(kWebhookDeadline);
  auto [cec, endpoint] = co_await tcp.async_connect(endpoints, asResult);
  if (cec) {
    failure = reason(fmt::format("connect {}:{}", target.host, target.port), cec);
    co_return failure;
  }

  http::request<http::string_body> request{http::verb::post, target.target, 11};
  request.set(http::field::host, target.hostHeader);
  request.set(http::field::user_agent, "Orvane/2.0.0");
  request.set(http::field::content_type, contentType);
  request.keep_alive(false);
  request.body() = std::move(body);
  request.prepare_payload();

  if (!target.tls) {
    auto exchanging = exchange(tcp, request);
    std::string sent = co_await std::move(exchanging);
    co_return sent;
  }
  // With Connection: close and the answer read whole, the connection is simply dropped afterwards:
  // a TLS close exchange would only wait on the peer.
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), tls);
  if (auto ec = expectHost(stream.native_handle(), target.host)) {
    failure = reason("TLS set-up", ec);
    co_return failure;
  }
  auto [hec] = co_await stream.async_handshake(net::ssl::stream_base::client, asResult);
  if (hec) {
    failure = reason("TLS handshake", hec);
    co_return failure;
  }
  auto exchanging = exchange(stream, request);
  std::string sent = co_await std::move(exchanging);
  co_return sent;
}

}  // namespace

net::ssl::context makeClientTlsContext() {
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                  net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
  // Reads SSL_CERT_FILE and SSL_CERT_DIR when set, else the system's store.
  tls.set_default_verify_paths();
  tls.set_verify_mode(net::ssl::verify_peer);
  return tls;
}

net::awaitable<Outcome> postWebhook(const WebhookTarget& target, net::ssl::context& tls, std::string contentType,
                                     std::string body) {
  auto sending = sendOnce(target, tls, std::move(contentType), std::move(body));
  std::string failure = co_await std::move(sending);
  Outcome outcome;
  if (!failure.empty()) outcome = std::move(failure);
  co_return outcome;
}

}  // namespace orvane::notify
