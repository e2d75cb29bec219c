// The client of one request: Beast's request writer and answer parser over a TCP stream or an
// OpenSSL stream, with one deadline for the whole exchange.
#include "server/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <functional>
#include <sstream>
#include <tuple>

#include "base/awaitable.hpp"

namespace orvane::server {

namespace beast = boost::beast;
namespace http = beast::http;
using Outcome = boost::system::result<ClientAnswer, std::string>;

namespace {

using base::asResult;
constexpr std::size_t kReadBytes = 16 * 1024;

std::string reason(std::string_view step, const boost::system::error_code& ec, std::chrono::seconds deadline) {
  if (ec == beast::error::timeout) return fmt::format("{}: no answer within {}s", step, deadline.count());
  return fmt::format("{}: {}", step, ec.message());
}

// What the exchange needs of a stream, so that it is compiled once for the plain and the TLS one
// (Beast's composed HTTP operations over a TLS stream cost more compile time than any other file).
struct Channel {
  std::function<net::awaitable<std::tuple<boost::system::error_code, std::size_t>>(net::const_buffer)> write;
  std::function<net::awaitable<std::tuple<boost::system::error_code, std::size_t>>(net::mutable_buffer)> readSome;
};

template <class Stream>
Channel channelOf(Stream& stream) {
  return {[&stream](net::const_buffer bytes) { return net::async_write(stream, bytes, asResult); },
          [&stream](net::mutable_buffer room) { return stream.async_read_some(room, asResult); }};
}

// Reads one answer into the parser: no error, or why the answer is missing or cut short.
net::awaitable<boost::system::error_code> readAnswer(const Channel& channel,
                                                     http::response_parser<http::string_body>& parser) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (ec || parser.is_done()) co_return ec;
      if (used > 0) continue;  // the rest of the buffer may hold the next part
    }
    auto [rec, n] = co_await channel.readSome(buffer.prepare(kReadBytes));
    if (rec == net::error::eof) {
      // The end of an answer delimited by the close, or an answer cut short (or none at all).
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    if (rec) co_return rec;
    buffer.commit(n);
  }
}

// Writes the request and reads the answer into it; the empty text is success.
// (Failures are handed back through a named local: g++ 12 mishandles `co_return f();` for types that
// own memory.)
net::awaitable<std::string> exchange(const Channel& channel, const http::request<http::string_body>& request,
                                     const ClientLimits& limits, ClientAnswer& answer) {
  std::string failure;
  std::ostringstream text;
  text << request;
  const std::string bytes = std::move(text).str();
  auto [wec, written] = co_await channel.write(net::buffer(bytes));
  if (wec) {
    failure = reason("send", wec, limits.deadline);
    co_return failure;
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(limits.bodyBytes);
  if (request.method() == http::verb::head) parser.skip(true);
  auto reading = readAnswer(channel, parser);
  if (const boost::system::error_code rec = co_await std::move(reading)) {
    failure = reason("answer", rec, limits.deadline);
    co_return failure;
  }
  auto& message = parser.get();
  answer.status = static_cast<int>(message.result_int());
  answer.reason = std::string(message.reason());
  for (const auto& field : message) answer.headers.add(field.name_string(), field.value());
  answer.body = std::move(message.body());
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
net::awaitable<std::string> fetchOnce(const HttpUrl& url, net::ssl::context& tls, ClientRequest request,
                                      ClientLimits limits, ClientAnswer& answer) {
  std::string failure;
  const auto executor = co_await net::this_coro::executor;
  net::ip::tcp::resolver resolver(executor);
  auto [lec, endpoints] = co_await resolver.async_resolve(url.host, url.port, asResult);
  if (lec) {
    failure = reason(fmt::format("look up {}", url.host), lec, limits.deadline);
    co_return failure;
  }

  beast::tcp_stream tcp(executor);
  tcp.expires_after(limits.deadline);
  auto [cec, endpoint] = co_await tcp.async_connect(endpoints, asResult);
  if (cec) {
    failure = reason(fmt::format("connect {}:{}", url.host, url.port), cec, limits.deadline);
    co_return failure;
  }

  http::request<http::string_body> message{http::string_to_verb(request.method), url.target, 11};
  message.set(http::field::host, url.hostHeader);
  message.set(http::field::user_agent, "Orvane/2.0.0");
  for (const auto& [name, value] : request.headers) message.set(name, value);
  message.keep_alive(false);
  if (request.method != "GET" && request.method != "HEAD") {
    message.body() = std::move(request.body);
    message.prepare_payload();
  }

  if (!url.tls) {
    const Channel channel = channelOf(tcp);
    auto exchanging = exchange(channel, message, limits, answer);
    std::string sent = co_await std::move(exchanging);
    co_return sent;
  }
  // With Connection: close and the answer read whole, the connection is simply dropped afterwards:
  // a TLS close exchange would only wait on the peer.
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), tls);
  if (auto ec = expectHost(stream.native_handle(), url.host)) {
    failure = reason("TLS set-up", ec, limits.deadline);
    co_return failure;
  }
  auto [hec] = co_await stream.async_handshake(net::ssl::stream_base::client, asResult);
  if (hec) {
    failure = reason("TLS handshake", hec, limits.deadline);
    co_return failure;
  }
  const Channel channel = channelOf(stream);
  auto exchanging = exchange(channel, message, limits, answer);
  std::string sent = co_await std::move(exchanging);
  co_return sent;
}

}  // namespace

net::ssl::context makeClientTlsContext(const std::filesystem::path& trusted) {
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 | net::ssl::context::no_sslv3 |
                  net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
  if (trusted.empty()) {
    // Reads SSL_CERT_FILE and SSL_CERT_DIR when set, else the system's store.
    tls.set_default_verify_paths();
  } else {
    tls.load_verify_file(trusted.string());
  }
  tls.set_verify_mode(net::ssl::verify_peer);
  return tls;
}

net::awaitable<Outcome> fetch(const HttpUrl& url, net::ssl::context& tls, ClientRequest request, ClientLimits limits) {
  ClientAnswer answer;
  auto fetching = fetchOnce(url, tls, std::move(request), limits, answer);
  std::string failure = co_await std::move(fetching);
  Outcome outcome = std::move(answer);
  if (!failure.empty()) outcome = std::move(failure);
  co_return outcome;
}

}  // namespace orvane::server
