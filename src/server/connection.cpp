// The per-connection loop on Boost.Beast's request parser.
#include "server/connection.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/intrusive/list.hpp>

#include "base/awaitable.hpp"
#include "base/system_error.hpp"
#include "server/framing.hpp"
#include "text/ascii.hpp"

namespace orvane::server {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using base::asResult;
using Clock = SteadyClock;

namespace {

// Links a connection into its loop's WaitingList; it unlinks itself when it is destroyed.
using WaitingHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Connection final : public ResponseSink, public std::enable_shared_from_this<Connection>, public WaitingHook {
 public:
  Connection(tcp::socket socket, const tcp::endpoint& remote, const Handler& handler,
             std::shared_ptr<WaitingList> waiting)
      : socket_(std::move(socket)),
        watchdog_(socket_.get_executor()),
        handler_(handler),
        remoteAddr_(remoteAddrText(remote)),
        waiting_(std::move(waiting)) {}

  // Destroyed on its own loop, or after every loop has stopped; the list outlives the link.
  ~Connection() override { unlink(); }

  net::awaitable<void> run() {
    boost::system::error_code ignored;
    // Writes are tried at once and only wait when the peer's window is full.
    socket_.non_blocking(true, ignored);
    while (co_await serveOne()) {
    }
    co_await lingeringClose();
  }

  // When the connection began to wait for its request (see WaitingList).
  [[nodiscard]] Clock::time_point waitingSince() const { return waitingSince_; }

  // Closes the connection while it waits for a request or for the rest of a header block, to free
  // its descriptor; the wait ends with an error and nothing is answered.
  void closeWhileWaiting() {
    unlink();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // Ends the connection without losing what was written: closing a socket whose peer has sent
  // bytes we never read makes the kernel answer with a reset, which discards the answers still
  // on their way. So the sending side is shut first (the peer sees the end of our answers), and
  // what the peer still sends is read and dropped until it closes too, for a bounded time and
  // amount; then the socket is closed.
  net::awaitable<void> lingeringClose() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec && !peerDone_ && !timedOut_) {
      expiresAfter(limits::kLingerTimeout);
      std::array<char, 16384> discard{};
      std::size_t drained = 0;
      while (drained < limits::kLingerBytes) {
        auto [failure, n] = co_await socket_.async_read_some(net::buffer(discard), asResult);
        if (failure) break;
        drained += n;
      }
    }
    finished_ = true;
    watchdog_.cancel();
    socket_.close(ec);
  }

  net::awaitable<error_code> writeBytes(std::span<const net::const_buffer> buffers, bool moreFollows) override {
    const std::size_t total = net::buffer_size(buffers);
    error_code ec;
    std::size_t sent = socket_.send(buffers, moreFollows ? MSG_MORE : 0, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      ec.clear();
      sent = 0;
    }
    if (ec || sent == total) co_return ec;
    beast::buffers_suffix<std::span<const net::const_buffer>> rest(buffers);
    rest.consume(sent);
    expiresAfter(limits::kWriteTimeout);
    auto [failure, n] = co_await net::async_write(socket_, rest, asResult);
    expiresNever();
    co_return waitOutcome(failure);
  }

  net::awaitable<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    while (count > 0) {
      auto at = static_cast<off_t>(offset);
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 30));
      const ssize_t sent = ::sendfile(socket_.native_handle(), fd, &at, piece);
      if (sent > 0) {
        offset += static_cast<std::uint64_t>(sent);
        count -= static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent == 0) co_return error_code(net::error::eof);  // the file shrank under us
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return base::lastError();
      expiresAfter(limits::kWriteTimeout);
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, asResult);
      expiresNever();
      if (ec) co_return waitOutcome(ec);
    }
    co_return error_code{};
  }

 private:
  // Serves one request; false when the connection should end.
  net::awaitable<bool> serveOne() {
    if (buffer_.size() == 0) {
      // The idle limit counts from the end of the last answer (or from the accept).
      joinWaiting(expiresAfter(limits::kIdleTimeout));
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(4096), asResult);
      if (ec) {
        unlink();
        peerDone_ = true;  // closed, reset, timed out or closed for room: nothing more will be read
        co_return false;
      }
      buffer_.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits::kHeaderBytes));
    parser.body_limit(limits::kBodyBytes);
    const error_code headerError = co_await readHeader(parser);
    unlink();
    if (headerError) {
      co_await answerReadError(headerError);
      co_return false;
    }
    auto& message = parser.get();
    if (auto framing = checkFraming(message); !framing) {
      co_await ownAnswer(framing.error());
      co_return false;
    }
    if (!parser.is_done() && message.version() >= 11 &&
        text::equalsIgnoreCase(message[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const net::const_buffer buffers[] = {net::buffer(kContinue)};
      if (co_await writeBytes(buffers, false)) co_return false;
    }
    if (!parser.is_done()) {
      expiresAfter(limits::kBodyTimeout);
      if (auto [ec, n] = co_await http::async_read(socket_, buffer_, parser, asResult); ec) {
        co_await answerReadError(ec);
        co_return false;
      }
    }
    expiresNever();

    auto split = splitTarget(message.target());
    if (!split) {
      co_await ownAnswer(Refusal{400, "Bad Request"});
      co_return false;
    }
    Request req;
    req.method = std::string(message.method_string());
    req.target = std::string(message.target());
    req.path = std::move(split->first);
    req.rawQuery = std::move(split->second);
    req.remoteAddr = remoteAddr_;
    for (const auto& field : message) req.headers.add(field.name_string(), field.value());
    req.body = std::move(message.body());
    req.clientGone = [self = shared_from_this()]() { return self->waitClientGone(); };
    const bool keepAlive = keepsAlive(message, message.keep_alive());

    ResponseWriter writer(*this, req.method == "HEAD");
    if (message.version() < 11) writer.http10(keepAlive);
    if (!keepAlive) writer.closeAfter();
    co_await handler_(req, writer);
    const bool reusable = co_await writer.finish();
    co_return reusable && keepAlive;
  }

  // Reads until the parser holds the whole header block. It nearly always arrives with the first
  // read, which costs no wait. A header block that arrives in pieces must be whole within the
  // header time limit of its first byte, however its bytes are spread: the deadline is set once,
  // before the first wait, and never moved by the bytes that arrive. It is parsed only once its end
  // (CR LF CR LF) is there, so one whose lines end in a bare LF would be waited on until the time
  // limit: such a line end is refused as soon as it arrives.
  net::awaitable<error_code> readHeader(http::request_parser<http::string_body>& parser) {
    std::size_t checked = 0;  // bytes at the front of buffer_ known to hold no bare LF
    std::optional<Clock::time_point> started;  // when the first wait for more of the block began
    for (;;) {
      error_code parsed;
      const std::size_t used = parser.put(buffer_.data(), parsed);
      buffer_.consume(used);
      checked = used < checked ? checked - used : 0;
      if (parser.is_header_done()) break;
      if (parsed && parsed != http::error::need_more) co_return parsed;
      const std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (findBareLineFeed(pending, checked) != std::string_view::npos) co_return http::error::bad_line_ending;
      checked = pending.size();
      if (!started) started = expiresAfter(limits::kHeaderTimeout);
      joinWaiting(*started);
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(4096), asResult);
      if (ec) co_return waitOutcome(ec);
      buffer_.commit(n);
    }
    co_return error_code{};
  }

  // The connection is closed when the current wait has not ended by then. The watchdog timer is
  // only re-armed when the new deadline is earlier than its expiry; otherwise it re-arms itself
  // when it wakes, so the usual request costs no timer operation at all. Gives the time the limit
  // counts from (now).
  Clock::time_point expiresAfter(std::chrono::seconds limit) {
    const auto now = Clock::now();
    deadline_ = now + limit;
    if (watching_ && watchdog_.expiry() <= deadline_) return now;
    watching_ = true;
    watchdog_.expires_at(deadline_);  // a wait already pending ends with operation_aborted
    watch();
    return now;
  }

  void expiresNever() { deadline_ = Clock::time_point::max(); }

  // A wait that failed because the watchdog closed the socket reports the timeout itself.
  [[nodiscard]] error_code waitOutcome(error_code ec) const {
    return ec && timedOut_ ? error_code(net::error::timed_out) : ec;
  }

  void watch() {
    watchdog_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec == net::error::operation_aborted || self->finished_) return;
      if (Clock::now() < self->deadline_) {
        self->watchdog_.expires_at(self->deadline_);
        self->watch();
        return;
      }
      // The wait in progress ends with an error and the connection loop closes.
      self->watching_ = false;
      self->timedOut_ = true;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

  // Completes when the peer closes or resets the connection; see Request::clientGone.
  net::awaitable<void> waitClientGone() {
    for (;;) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, asResult);
      if (ec) co_return;
      char byte = 0;
      const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) co_return;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
      if (n > 0) {
        // The client sent its next request already; a close behind it cannot be seen until then.
        net::steady_timer forever(socket_.get_executor(), net::steady_timer::time_point::max());
        co_await forever.async_wait(asResult);
        co_return;
      }
    }
  }

  // Puts the connection at the end of its loop's list of waiting connections, unless it is there
  // already (a header arriving in pieces keeps its place from the start of the wait).
  void joinWaiting(Clock::time_point since);

  net::awaitable<void> answerReadError(const boost::system::error_code& ec) {
    if (const auto refusal = readFailureAnswer(ec)) {
      co_await ownAnswer(*refusal);
    } else {
      peerDone_ = true;  // the peer closed or reset mid-request, or the deadline passed
    }
  }

  // The server's own plain answer to a request it could not take; the connection ends after it.
  net::awaitable<void> ownAnswer(const Refusal& refusal) {
    const std::string bytes = refusalBytes(refusal);
    const net::const_buffer buffers[] = {net::buffer(bytes)};
    co_await writeBytes(buffers, false);
  }

  tcp::socket socket_;
  net::steady_timer watchdog_;
  const Handler& handler_;
  beast::flat_buffer buffer_;
  std::string remoteAddr_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool watching_ = false;
  bool timedOut_ = false;
  bool finished_ = false;
  bool peerDone_ = false;  // the peer has stopped sending: there is nothing left to drain
  std::shared_ptr<WaitingList> waiting_;
  Clock::time_point waitingSince_;
};

}  // namespace

class WaitingList {
 public:
  boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>> connections;
};

namespace {

void Connection::joinWaiting(Clock::time_point since) {
  if (is_linked()) return;
  waitingSince_ = since;
  waiting_->connections.push_back(*this);
}

net::awaitable<void> serveUntilClosed(std::shared_ptr<Connection> connection) { co_await connection->run(); }

}  // namespace

std::shared_ptr<WaitingList> newWaitingList() { return std::make_shared<WaitingList>(); }

std::vector<Clock::time_point> oldestWaiting(const WaitingList& list, std::size_t count) {
  std::vector<Clock::time_point> starts;
  for (auto it = list.connections.begin(); it != list.connections.end() && starts.size() < count; ++it) {
    starts.push_back(it->waitingSince());
  }
  return starts;
}

std::size_t closeWaitingSince(WaitingList& list, Clock::time_point since, std::size_t count) {
  std::size_t closed = 0;
  while (closed < count && !list.connections.empty() && list.connections.front().waitingSince() <= since) {
    list.connections.front().closeWhileWaiting();  // unlinks it
    ++closed;
  }
  return closed;
}

net::awaitable<void> serveConnection(tcp::socket socket, const tcp::endpoint& remote, const Handler& handler,
                                     std::shared_ptr<WaitingList> waiting) {
  return serveUntilClosed(std::make_shared<Connection>(std::move(socket), remote, handler, std::move(waiting)));
}

}  // namespace orvane::server
