// The request client against a listener on loopback that answers as each case needs: the bytes it
// sends, an answer read whole, and the reasons for having none.
#include "http_client/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>

#include "base/awaitable.hpp"

namespace orvane::http_client {
namespace {

using base::asResult;
using tcp = net::ip::tcp;
using Outcome = boost::system::result<ClientAnswer, std::string>;

// One connection accepted; its request kept (read up to `until`); then `answer` sent and the connection closed, or
// (`hold`) left open without a word.
struct Peer {
  // Port 0 lets the system pick a free port, so cases never fight over one; the number is read
  // back from local_endpoint(). The acceptor listens from here on, so a client may connect before
  // serve() has run.
  explicit Peer(net::io_context& io) : acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {}

  // Builds by hand the parts that parseHttpUrl would give, so these cases do not depend on the
  // parser. The port is in hostHeader too, since the Host field is compared to the byte.
  HttpUrl url(std::string target = "/hook") const {
    const std::string port = std::to_string(acceptor.local_endpoint().port());
    return {false, "127.0.0.1", port, std::move(target), "127.0.0.1:" + port};
  }

  // Runs as a coroutine on the test's io_context and uses this object throughout, so the Peer must
  // outlive io.run(). A failed accept or read just ends it; the test then judges by what the
  // client reports.
  net::awaitable<void> serve() {
    auto [aec, socket] = co_await acceptor.async_accept(asResult);
    if (aec) co_return;
    auto [rec, n] = co_await net::async_read_until(socket, net::dynamic_buffer(received), until, asResult);
    if (rec) co_return;
    if (hold) {
      // The socket must move out of this frame: left as a local it would close on return, and the
      // client would see the end of the connection, not silence.
      held.emplace(std::move(socket));
      co_return;
    }
    // The write's result is dropped because a client that gives up early, as with a body over its
    // limit, may close while the answer is still being sent.
    co_await net::async_write(socket, net::buffer(answer), asResult);
  }

  tcp::acceptor acceptor;
  std::string until = "\r\n\r\n";  // the request ends there
  std::string answer;
  bool hold = false;
  std::string received;
  std::optional<tcp::socket> held;
};

// Runs one fetch to its end on this thread. Pass a null peer when nobody is to accept. The
// coroutine holds references to this function's locals, which works because io.run() returns only
// when no work is left.
Outcome run(net::io_context& io, Peer* peer, const HttpUrl& url, ClientRequest request, ClientLimits limits = {}) {
  net::ssl::context tls = makeClientTlsContext();
  if (peer != nullptr) net::co_spawn(io, peer->serve(), net::detached);
  std::optional<Outcome> outcome;
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { outcome = co_await fetch(url, tls, std::move(request), limits); },
      net::detached);
  io.run();
  // An empty outcome means that the context ran out of work without fetch having returned, and the
  // text tells this from fetch's own errors.
  return outcome.value_or(Outcome(std::string("never completed")));
}

TEST(HttpClient, SendsOneRequestWithItsFieldsAndReadsTheAnswerWhole) {
  net::io_context io;
  Peer peer(io);
  // Waiting for the body as well as the blank line: if the head came in a read of its own, the
  // comparison of received would otherwise miss the "{}".
  peer.until = "\r\n\r\n{}";
  // One chunk of 2 bytes, "ok", then the closing chunk of 0: the body must come out as "ok",
  // without the chunk sizes.
  peer.answer = "HTTP/1.1 201 Created\r\nX-Seen: yes\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n";
  ClientRequest request{"POST", {{"Content-Type", "application/json"}, {"user-agent", "Tester"}}, "{}"};
  const Outcome outcome = run(io, &peer, peer.url("/hook?x=1"), request);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->status, 201);
  EXPECT_EQ(outcome->reason, "Created");
  EXPECT_EQ(outcome->headers.get("x-seen"), "yes");
  EXPECT_EQ(outcome->body, "ok");
  const std::string port = std::to_string(peer.acceptor.local_endpoint().port());
  EXPECT_EQ(peer.received, "POST /hook?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                               "\r\nContent-Type: application/json\r\nuser-agent: Tester\r\nConnection: close\r\n"
                               "Content-Length: 2\r\n\r\n{}");
}

TEST(HttpClient, EachMissingAnswerHasItsReason) {
  {
    SCOPED_TRACE("nothing listens");
    net::io_context io;
    std::optional<Peer> gone(std::in_place, io);
    const HttpUrl url = gone->url();
    // Destroying the peer closes the acceptor, so the port just taken from it is one where nothing
    // listens.
    gone.reset();
    const Outcome outcome = run(io, nullptr, url, {});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "connect 127.0.0.1:" + url.port + ": Connection refused");
  }
  {
    SCOPED_TRACE("accepted, never answered: the deadline covers the whole exchange");
    net::io_context io;
    Peer peer(io);
    peer.hold = true;
    const Outcome outcome = run(io, &peer, peer.url(), {}, {std::chrono::seconds(1), 1024});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "answer: no answer within 1s");
  }
  {
    SCOPED_TRACE("a body over the limit");
    net::io_context io;
    Peer peer(io);
    peer.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x');
    const Outcome outcome = run(io, &peer, peer.url(), {}, {std::chrono::seconds(5), 1024});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "answer: body limit exceeded");
  }
}

// No peer serves, yet the acceptor is listening: a request that got as far as connecting would not
// end in the expected "request:" error. The NUL case gives its length, 3, as the text would
// otherwise stop after "a".
TEST(HttpClient, AFieldThatWouldBreakTheFramingIsNeverSent) {
  for (const auto& field : std::vector<std::pair<std::string, std::string>>{
           {"X-Token", "a\r\nX-Injected: 1"}, {"X-Token", std::string("a\0b", 3)}, {"Bad Name", "v"}, {"", "v"},
           {"X:Colon", "v"}}) {
    SCOPED_TRACE(field.first);
    net::io_context io;
    Peer peer(io);
    const Outcome outcome = run(io, nullptr, peer.url(), {"POST", {field}, "{}"});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "request: a header field that HTTP cannot carry");
  }
}

}  // namespace
}  // namespace orvane::http_client
