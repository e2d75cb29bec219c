// The client of one request: the request written as text, Beast's answer parser, over a socket
// that may carry an OpenSSL session (each OpenSSL call tried at once, the socket waited for when it
// asks), with one deadline for the whole exchange.
#include "http_client/http_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <tuple>

#include "base/awaitable.hpp"
#include "base/outcome.hpp"

namespace orvane::http_client {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Outcome = base::Outcome<ClientAnswer>;

namespace {

using base::asResult;
using tcp = net::ip::tcp;
constexpr std::size_t kReadBytes = 16 * 1024;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The connection of one exchange. The deadline's timer holds it too, so that a deadline that
// passes while the exchange ends finds the socket still there to close.
struct Channel {
  explicit Channel(const net::any_io_executor& executor) : socket(executor), deadline(executor) {}

  tcp::socket socket;
  std::unique_ptr<SSL, SslFree> tls;  // none for http
  net::steady_timer deadline;
  bool timedOut = false;
};

// Closes the socket when the deadline passes: every wait on it then ends with an error.
void armDeadline(const std::shared_ptr<Channel>& channel, std::chrono::seconds after) {
  channel->deadline.expires_after(after);
  channel->deadline.async_wait([channel](const error_code& ec) {
    if (ec) return;
    channel->timedOut = true;
    error_code ignored;
    channel->socket.close(ignored);
  });
}

std::string reason(std::string_view step, const error_code& ec, const Channel& channel, std::chrono::seconds deadline) {
  if (channel.timedOut) return fmt::format("{}: no answer within {}s", step, deadline.count());
  return fmt::format("{}: {}", step, ec.message());
}

// Tries each address in turn; the error is the last one's.
net::awaitable<error_code> connect(Channel& channel, const tcp::resolver::results_type& endpoints) {
  error_code ec = net::error::host_not_found;
  for (const auto& entry : endpoints) {
    if (channel.timedOut) break;
    error_code ignored;
    channel.socket.close(ignored);
    std::tie(ec) = co_await channel.socket.async_connect(entry.endpoint(), asResult);
    if (!ec) break;
  }
  co_return ec;
}

// The outcome of an OpenSSL call that did not succeed: empty when it only had to wait for the
// socket (and the wait went well), else why the exchange cannot go on.
net::awaitable<error_code> tlsWait(Channel& channel, int result) {
  const int why = SSL_get_error(channel.tls.get(), result);
  if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
    auto [ec] =
        co_await channel.socket.async_wait(why == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                                           asResult);
    if (!ec && !channel.socket.is_open()) ec = net::error::bad_descriptor;
    co_return ec;
  }
  if (why == SSL_ERROR_ZERO_RETURN) co_return error_code(net::error::eof);
  if (why == SSL_ERROR_SYSCALL) {
    const int system = errno;
    ERR_clear_error();
    // The peer closed without ending its TLS session: what came may have been cut short by anyone.
    if (system == 0) co_return error_code(net::ssl::error::stream_truncated);
    co_return error_code(system, boost::system::system_category());
  }
  const unsigned long failure = ERR_get_error();
  ERR_clear_error();
  co_return error_code(static_cast<int>(failure), net::error::get_ssl_category());
}

net::awaitable<error_code> handshake(Channel& channel) {
  for (;;) {
    if (!channel.socket.is_open()) co_return error_code(net::error::bad_descriptor);
    ERR_clear_error();
    const int done = SSL_connect(channel.tls.get());
    if (done == 1) co_return error_code{};
    if (const error_code ec = co_await tlsWait(channel, done)) co_return ec;
  }
}

net::awaitable<error_code> writeAll(Channel& channel, std::string_view bytes) {
  while (!bytes.empty()) {
    if (channel.tls) {
      if (!channel.socket.is_open()) co_return error_code(net::error::bad_descriptor);
      ERR_clear_error();
      std::size_t n = 0;
      const int done = SSL_write_ex(channel.tls.get(), bytes.data(), bytes.size(), &n);
      if (done == 1) {
        bytes.remove_prefix(n);
      } else if (const error_code ec = co_await tlsWait(channel, done)) {
        co_return ec;
      }
      continue;
    }
    error_code ec;
    const std::size_t n = channel.socket.write_some(net::buffer(bytes.data(), bytes.size()), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      std::tie(ec) = co_await channel.socket.async_wait(tcp::socket::wait_write, asResult);
      if (ec) co_return ec;
      continue;
    }
    if (ec) co_return ec;
    bytes.remove_prefix(n);
  }
  co_return error_code{};
}

net::awaitable<std::tuple<error_code, std::size_t>> readSome(Channel& channel, net::mutable_buffer room) {
  for (;;) {
    if (!channel.socket.is_open()) co_return std::tuple(error_code(net::error::bad_descriptor), std::size_t{0});
    if (channel.tls) {
      ERR_clear_error();
      std::size_t n = 0;
      const int done = SSL_read_ex(channel.tls.get(), room.data(), room.size(), &n);
      if (done == 1) co_return std::tuple(error_code{}, n);
      if (const error_code ec = co_await tlsWait(channel, done)) co_return std::tuple(ec, std::size_t{0});
      continue;
    }
    error_code ec;
    const std::size_t n = channel.socket.read_some(room, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      std::tie(ec) = co_await channel.socket.async_wait(tcp::socket::wait_read, asResult);
      if (ec) co_return std::tuple(ec, std::size_t{0});
      continue;
    }
    co_return std::tuple(ec, n);
  }
}

// Reads one answer into the parser: no error, or why the answer is missing or cut short.
net::awaitable<error_code> readAnswer(Channel& channel, http::response_parser<http::string_body>& parser) {
  beast::flat_buffer buffer;
  error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (ec || parser.is_done()) co_return ec;
      if (used > 0) continue;  // the rest of the buffer may hold the next part
    }
    auto [rec, n] = co_await readSome(channel, buffer.prepare(kReadBytes));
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

// The request's bytes: its line, Host, User-Agent, the caller's fields (each replacing any of the
// same name), Connection: close and, for a method with a body, Content-Length and the body. Empty
// when a field would break the framing (a name with a blank, a colon or a control byte, a value with
// a line break).
std::string requestText(const HttpUrl& url, const ClientRequest& request) {
  Headers fields;
  fields.set("Host", url.hostHeader);
  fields.set("User-Agent", "Orvane/2.0.0");
  for (const auto& [name, value] : request.headers) fields.set(name, value);
  const bool withBody = request.method != "GET" && request.method != "HEAD";
  std::string text = request.method + ' ' + url.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : fields.fields()) {
    const bool badName = name.empty() || std::any_of(name.begin(), name.end(), [](char c) {
      return c <= ' ' || c == ':' || c == '\x7f';
    });
    if (badName || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return {};
    text.append(name).append(": ").append(value).append("\r\n");
  }
  text += "Connection: close\r\n";
  if (withBody) text.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  text += "\r\n";
  if (withBody) text += request.body;
  return text;
}

// Makes OpenSSL check the certificate against the URL's host and send the name for SNI.
error_code expectHost(SSL* ssl, const std::string& host) {
  error_code ec;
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

// The exchange, its answer put in answer.
// (Failures are handed back through a named local: g++ 12 mishandles `co_return f();` for types that
// own memory.)
net::awaitable<base::Outcome<void>> fetchOnce(const HttpUrl& url, net::ssl::context& tls, const ClientRequest& request,
                                                ClientLimits limits, ClientAnswer& answer) {
  base::Outcome<void> outcome;
  const std::string bytes = requestText(url, request);
  if (bytes.empty()) {
    outcome = base::fail("request: a header field that HTTP cannot carry");
    co_return outcome;
  }
  const auto executor = co_await net::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [lec, endpoints] = co_await resolver.async_resolve(url.host, url.port, asResult);
  if (lec) {
    outcome = base::fail(fmt::format("look up {}: {}", url.host, lec.message()));
    co_return outcome;
  }

  const auto channel = std::make_shared<Channel>(executor);
  armDeadline(channel, limits.deadline);
  struct Disarm {
    Channel& channel;
    ~Disarm() { channel.deadline.cancel(); }
  } disarm{*channel};

  if (const error_code cec = co_await connect(*channel, endpoints)) {
    outcome = base::fail(reason(fmt::format("connect {}:{}", url.host, url.port), cec, *channel, limits.deadline));
    co_return outcome;
  }
  error_code ignored;
  channel->socket.non_blocking(true, ignored);

  if (url.tls) {
    channel->tls.reset(SSL_new(tls.native_handle()));
    error_code tec = channel->tls ? expectHost(channel->tls.get(), url.host) : error_code(net::error::no_memory);
    if (!tec && SSL_set_fd(channel->tls.get(), channel->socket.native_handle()) != 1) tec = net::error::no_memory;
    if (tec) {
      outcome = base::fail(reason("TLS set-up", tec, *channel, limits.deadline));
      co_return outcome;
    }
    if (const error_code hec = co_await handshake(*channel)) {
      outcome = base::fail(reason("TLS handshake", hec, *channel, limits.deadline));
      co_return outcome;
    }
  }
  // With Connection: close and the answer read whole, the connection is simply dropped afterwards:
  // a TLS close exchange would only wait on the peer.

  if (const error_code wec = co_await writeAll(*channel, bytes)) {
    outcome = base::fail(reason("send", wec, *channel, limits.deadline));
    co_return outcome;
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(limits.bodyBytes);
  if (request.method == "HEAD") parser.skip(true);
  if (const error_code rec = co_await readAnswer(*channel, parser)) {
    outcome = base::fail(reason("answer", rec, *channel, limits.deadline));
    co_return outcome;
  }
  auto& message = parser.get();
  answer.status = static_cast<int>(message.result_int());
  answer.reason = std::string(message.reason());
  for (const auto& field : message) answer.headers.add(field.name_string(), field.value());
  answer.body = std::move(message.body());
  co_return outcome;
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
  auto fetching = fetchOnce(url, tls, request, limits, answer);
  base::Outcome<void> done = co_await std::move(fetching);
  Outcome outcome = std::move(answer);
  if (!done) outcome = std::move(done.error());
  co_return outcome;
}

}  // namespace orvane::http_client
