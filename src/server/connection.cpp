// The per-connection loop on Boost.Beast's request parser.
#include "server/connection.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/intrusive/list.hpp>

#include "base/awaitable.hpp"
#include "base/system_error.hpp"
#include "base/test_hooks.hpp"
#include "base/unique_fd.hpp"
#include "server/framing.hpp"
#include "server/http2.hpp"
#include "server/tls.hpp"
#include "text/ascii.hpp"

namespace orvane::server {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using base::asResult;
using Clock = SteadyClock;

const limits::TimeLimits& limits::applied() {
  static const TimeLimits inForce{base::testScaled(kHeaderTimeout), base::testScaled(kBodyTimeout),
                                  base::testScaled(kIdleTimeout), base::testScaled(kWriteTimeout)};
  return inForce;
}

namespace {

// Links a connection into its loop's WaitingList; it unlinks itself when it is destroyed.
using WaitingHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// What the WaitingList knows of a connection, plain or TLS.
class WaitingConnection : public WaitingHook {
 public:
  WaitingConnection() = default;
  WaitingConnection(const WaitingConnection&) = delete;
  WaitingConnection& operator=(const WaitingConnection&) = delete;

  // When the connection began to wait for its request (see WaitingList).
  [[nodiscard]] Clock::time_point waitingSince() const { return waitingSince_; }

  // Closes the connection while it waits for a request, for the rest of a header block or for its
  // TLS handshake, to free its descriptor; the wait ends with an error and nothing is answered.
  virtual void closeWhileWaiting() = 0;

 protected:
  ~WaitingConnection() = default;
  Clock::time_point waitingSince_;
};

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// What a TLS connection holds besides its socket.
struct TlsSession {
  TlsCertificates* certificates = nullptr;
  std::unique_ptr<SSL, SslFree> ssl;
  // The kernel encrypts the records (kTLS): files go out with SSL_sendfile.
  bool kernelSends = false;
  // The session can no longer speak TLS (a fatal alert, a failed write, a closed socket): no
  // close_notify is sent.
  bool broken = false;
};

struct NoTlsSession {};

// Empties this thread's OpenSSL error queue before a TLS call, so that SSL_get_error judges that
// call alone. The queue is nearly always empty already, and looking at it costs a fraction of
// clearing it (which wipes every slot): this runs before every read and write.
void clearTlsErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The largest amount of plain text one TLS record carries.
constexpr std::size_t kRecordBytes = 16384;

// Buffers sent together in one call when a held-back head goes in front of them.
constexpr std::size_t kGatheredBuffers = 8;

// Counts a connection as open in a gauge of the metrics for as long as it lives.
class CountedOpen {
 public:
  explicit CountedOpen(std::atomic<std::int64_t>& gauge) : gauge_(gauge) { gauge_.fetch_add(1); }
  ~CountedOpen() { gauge_.fetch_sub(1); }
  CountedOpen(const CountedOpen&) = delete;
  CountedOpen& operator=(const CountedOpen&) = delete;

 private:
  std::atomic<std::int64_t>& gauge_;
};

// A TLS connection between two loops: its socket out of the first loop's reactor, its session.
struct MovingTls {
  // The session is freed before the descriptor is closed when the second loop never takes them.
  base::UniqueFd fd;
  TlsSession session;
  tcp protocol = tcp::v4();
  std::string remoteAddr;
};

net::awaitable<void> resumeMoved(std::shared_ptr<MovingTls> moving, const Handler& handler, net::io_context& loop,
                                 std::shared_ptr<WaitingList> waiting);

// Serves one connection; kTls: over a TLS session on the socket (the session reads and writes the
// non-blocking socket itself and the connection waits for readiness), else the bytes as they are.
template <bool kTls>
class Connection final : public ResponseSink,
                         public std::enable_shared_from_this<Connection<kTls>>,
                         public WaitingConnection {
 public:
  Connection(tcp::socket socket, std::string remoteAddr, const Handler& handler, std::shared_ptr<WaitingList> waiting)
      : socket_(std::move(socket)),
        watchdog_(socket_.get_executor()),
        handler_(handler),
        remoteAddr_(std::move(remoteAddr)),
        waiting_(std::move(waiting)) {}

  // Destroyed on its own loop, or after every loop has stopped; the list outlives the link.
  ~Connection() override { unlink(); }

  void useCertificates(TlsCertificates& certificates, const TlsRelay* relay, AnswerBudget& budget)
    requires kTls
  {
    tls_.certificates = &certificates;
    relay_ = relay;
    budget_ = &budget;
  }

  // Takes over the session of a connection whose handshake another loop made (see moveElsewhere).
  void resume(TlsSession session)
    requires kTls
  {
    tls_ = std::move(session);
  }

  net::awaitable<void> run() {
    boost::system::error_code ignored;
    // Writes are tried at once and only wait when the peer's window is full.
    socket_.non_blocking(true, ignored);
    // A connection moved here after its handshake has its session already, and speaks HTTP/1.1.
    if constexpr (kTls) {
      if (!tls_.ssl) {
        if (!co_await handshake()) {
          co_await lingeringClose();
          co_return;
        }
        // The protocol ALPN chose (tls.cpp, selectProtocol) decides how the connection is served.
        if (chose(kHttp2Protocol)) {
          // The handshake's limit ends here: the session keeps the limits of its streams and of the
          // idle connection itself, and a write that waits sets its own.
          expiresNever();
          Channel channel(*this);
          const CountedOpen counted(tls_.certificates->counts().http2Open);
          co_await serveHttp2(channel, handler_, remoteAddr_, *budget_);
          co_await lingeringClose();
          co_return;
        }
        if (moveElsewhere()) co_return;
      }
    }
    while (co_await serveOne()) {
    }
    co_await lingeringClose();
  }

  // Hands the connection, its handshake done, to the loop the relay names: the socket leaves this
  // loop's reactor and the session goes with it, both closed if the other loop never takes them.
  // Bytes the session or the socket already holds are read there. False when it stays here.
  bool moveElsewhere()
    requires kTls
  {
    if (relay_ == nullptr || !*relay_ || !socket_.is_open()) return false;
    auto go = (*relay_)(static_cast<net::io_context&>(socket_.get_executor().context()));
    if (!go) return false;
    boost::system::error_code ec;
    const tcp protocol = socket_.local_endpoint(ec).protocol();
    if (ec) return false;  // gone already: ended here
    auto moving = std::make_shared<MovingTls>();
    moving->protocol = protocol;
    moving->remoteAddr = remoteAddr_;
    moving->fd = base::UniqueFd(socket_.release(ec));
    if (ec) return false;
    moving->session = std::move(tls_);
    finished_ = true;
    watchdog_.cancel();
    go([moving, &handler = handler_](net::io_context& loop, std::shared_ptr<WaitingList> waiting) {
      return resumeMoved(moving, handler, loop, std::move(waiting));
    });
    return true;
  }

  void closeWhileWaiting() override {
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
    if constexpr (kTls) {
      // close_notify, tried once: the peer learns that the answers ended here and were not cut.
      if (tls_.ssl && !tls_.broken && socket_.is_open() && SSL_is_init_finished(tls_.ssl.get()) == 1) {
        clearTlsErrors();
        SSL_shutdown(tls_.ssl.get());
        ERR_clear_error();
      }
    }
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec && !peerDone_ && !timedOut_) {
      expiresAfter(limits::kLingerTimeout);
      // Dropped into the request buffer, which has room already: no room of its own to clear.
      buffer_.clear();
      const auto discard = buffer_.prepare(std::max<std::size_t>(buffer_.capacity(), 4096));
      std::size_t drained = 0;
      while (drained < limits::kLingerBytes) {
        auto [failure, n] = co_await socket_.async_read_some(discard, asResult);
        if (failure) break;
        drained += n;
      }
    }
    finished_ = true;
    watchdog_.cancel();
    socket_.close(ec);
  }

  net::awaitable<error_code> writeBytes(std::span<const net::const_buffer> buffers, bool moreFollows) override {
    // TLS writes go through the session; the plain ones (below) straight to the socket.
    if constexpr (kTls) {
      // Written here rather than in a further coroutine: the answer nearly always goes at once.
      const char* data = nullptr;
      std::size_t size = 0;
      const bool joined = !pending_.empty() || buffers.size() != 1 || moreFollows;
      if (!joined) {
        data = static_cast<const char*>(buffers[0].data());
        size = buffers[0].size();
      } else {
        // Gathered into one piece, so that the head and the start of the body share a record.
        for (const auto& buffer : buffers) pending_.append(static_cast<const char*>(buffer.data()), buffer.size());
        if (moreFollows && pending_.size() < kRecordBytes) co_return error_code{};
        data = pending_.data();
        size = pending_.size();
      }
      int failed = 0;
      const std::size_t written = tlsWriteNow(data, size, failed);
      error_code ec;
      if (written < size) ec = co_await tlsWriteRest(data + written, size - written, failed);
      if (joined) releasePending();
      co_return ec;
    }
    // A head followed at once by its body is held back to go out with it in one call.
    if (moreFollows && pending_.size() + net::buffer_size(buffers) <= kRecordBytes) {
      for (const auto& buffer : buffers) pending_.append(static_cast<const char*>(buffer.data()), buffer.size());
      co_return error_code{};
    }
    if (pending_.empty()) co_return co_await sendAll(buffers, moreFollows);
    error_code ec;
    if (buffers.size() < kGatheredBuffers) {
      std::array<net::const_buffer, kGatheredBuffers> all;
      all[0] = net::buffer(pending_);
      std::copy(buffers.begin(), buffers.end(), all.begin() + 1);
      ec = co_await sendAll(std::span(all.data(), buffers.size() + 1), moreFollows);
    } else {
      const net::const_buffer held[] = {net::buffer(pending_)};
      ec = co_await sendAll(held, true);
      if (!ec) ec = co_await sendAll(buffers, moreFollows);
    }
    releasePending();
    co_return ec;
  }

  // Sends all the bytes straight to the socket; waits (under the write time limit) only when the
  // peer's window is full.
  net::awaitable<error_code> sendAll(std::span<const net::const_buffer> buffers, bool moreFollows) {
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
    expiresAfter(limits::applied().write);
    auto [failure, n] = co_await net::async_write(socket_, rest, asResult);
    expiresNever();
    co_return waitOutcome(failure);
  }

  net::awaitable<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    if constexpr (kTls) co_return co_await tlsSendFile(fd, offset, count);
    if (!pending_.empty()) {
      // The head goes first, waiting in the kernel for the file's bytes.
      const net::const_buffer held[] = {net::buffer(pending_)};
      const error_code ec = co_await sendAll(held, true);
      releasePending();
      if (ec) co_return ec;
    }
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
      expiresAfter(limits::applied().write);
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, asResult);
      expiresNever();
      if (ec) co_return waitOutcome(ec);
    }
    co_return error_code{};
  }

 private:
  // The TLS session as an HTTP/2 session reads and writes it.
  class Channel final : public SecureChannel {
   public:
    explicit Channel(Connection& connection) : connection_(connection) {}
    net::awaitable<std::tuple<error_code, std::size_t>> receive(net::mutable_buffer into) override {
      return connection_.tlsReadSome(into);
    }
    net::awaitable<error_code> sendAll(const char* data, std::size_t size) override {
      return connection_.tlsWrite(data, size);
    }
    void stop() override {
      connection_.peerDone_ = true;
      boost::system::error_code ignored;
      connection_.socket_.close(ignored);
    }

   private:
    Connection& connection_;
  };

  // Whether ALPN chose this protocol for the session.
  [[nodiscard]] bool chose(std::string_view protocol) const {
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(tls_.ssl.get(), &name, &length);
    return name != nullptr && std::string_view(reinterpret_cast<const char*>(name), length) == protocol;
  }

  // Serves one request; false when the connection should end.
  net::awaitable<bool> serveOne() {
    if (buffer_.size() == 0) {
      // The idle limit counts from the end of the last answer (or from the accept).
      joinWaiting(expiresAfter(limits::applied().idle));
      auto [ec, n] = co_await readSome(buffer_.prepare(4096));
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
      expiresAfter(limits::applied().body);
      if (const error_code ec = co_await readBody(parser)) {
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
    req.version = static_cast<int>(message.version());
    req.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) req.headers.add(field.name_string(), field.value());
    req.body = std::move(message.body());
    req.clientGone = [self = this->shared_from_this()]() { return self->waitClientGone(); };
    const bool keepAlive = keepsAlive(message, message.keep_alive());

    ResponseWriter writer(*this, req.method == "HEAD");
    if (message.version() < 11) writer.http10(keepAlive);
    if (!keepAlive) writer.closeAfter();
    co_await handler_(req, writer);
    bool reusable = co_await writer.finish();
    writer.answered(req);
    // Bytes held back for a body that never came (a handler that announced more and sent none).
    if (!pending_.empty()) {
      error_code ec;
      if constexpr (kTls) {
        ec = co_await tlsWrite(pending_.data(), pending_.size());
      } else {
        const net::const_buffer held[] = {net::buffer(pending_)};
        ec = co_await sendAll(held, false);
      }
      releasePending();
      reusable = reusable && !ec;
    }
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
      if (!started) started = expiresAfter(limits::applied().header);
      joinWaiting(*started);
      auto [ec, n] = co_await readSome(buffer_.prepare(4096));
      if (ec) co_return waitOutcome(ec);
      buffer_.commit(n);
    }
    co_return error_code{};
  }

  // The connection is closed when the current wait has not ended by then. The watchdog timer is
  // only re-armed when the new deadline is earlier than its expiry; otherwise it re-arms itself
  // when it wakes, so the usual request costs no timer operation at all. Gives the time the limit
  // counts from (now).
  Clock::time_point expiresAfter(std::chrono::milliseconds limit) {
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
    watchdog_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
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
      if constexpr (kTls) {
        // Over TLS a client says goodbye with close_notify before its close: the record is read
        // (any request bytes go where the next request is read from) to tell which it is.
        if (n > 0 && !peerSaysGoodbye()) continue;
        if (n > 0 && tls_.broken) co_return;
      }
      if (n > 0) {
        // The client sent its next request already; a close behind it cannot be seen until then.
        net::steady_timer forever(socket_.get_executor(), net::steady_timer::time_point::max());
        co_await forever.async_wait(asResult);
        co_return;
      }
    }
  }

  // Reads what arrived while a handler runs. True when it ended the session (close_notify, an
  // error: tls_.broken is then set) or brought request bytes (kept in buffer_ for the next
  // request), false when it held no whole record yet.
  bool peerSaysGoodbye() {
    if (!socket_.is_open()) return true;
    clearTlsErrors();
    std::size_t n = 0;
    auto room = buffer_.prepare(kRecordBytes);
    const int done = SSL_read_ex(tls_.ssl.get(), room.data(), room.size(), &n);
    if (done == 1) {
      buffer_.commit(n);
      return true;
    }
    const int reason = SSL_get_error(tls_.ssl.get(), done);
    if (reason == SSL_ERROR_WANT_READ) return false;
    ERR_clear_error();
    if (reason == SSL_ERROR_WANT_WRITE) return true;  // waits as for a next request
    tls_.broken = true;
    peerDone_ = reason == SSL_ERROR_ZERO_RETURN;
    return true;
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

  // Reads what is there, or waits for bytes.
  auto readSome(net::mutable_buffer into) {
    if constexpr (kTls) {
      return tlsReadSome(into);
    } else {
      return socket_.async_read_some(into, asResult);
    }
  }

  // Reads the rest of the body the parser waits for, as Beast's read does it: what is buffered
  // first, then a read whenever the parser needs more. What the parser cannot take yet (a chunk's
  // size line with its extensions, the trailer fields) may fill the room of a header block and no
  // more: a client that never ends such a line is refused (400) instead of growing the buffer.
  net::awaitable<error_code> readBody(http::request_parser<http::string_body>& parser) {
    constexpr std::size_t kReadBytes = 16384;
    bool needMore = buffer_.size() == 0;
    while (!parser.is_done()) {
      if (needMore) {
        if (buffer_.size() >= limits::kHeaderBytes) co_return http::error::buffer_overflow;
        auto [ec, n] = co_await readSome(buffer_.prepare(kReadBytes));
        if (ec == net::error::eof) {
          error_code ended;
          if (parser.got_some()) {
            parser.put_eof(ended);
          } else {
            ended = http::error::end_of_stream;
          }
          co_return ended;
        }
        if (ec) co_return ec;
        buffer_.commit(n);
      }
      error_code parsed;
      const std::size_t taken = parser.put(buffer_.data(), parsed);
      buffer_.consume(taken);
      if (parsed && parsed != http::error::need_more) co_return parsed;
      // The parser waits for bytes that are not here yet, or took none of those that are.
      needMore = parsed == http::error::need_more || taken == 0 || buffer_.size() == 0;
    }
    co_return error_code{};
  }

  // The outcome of a TLS call that did not succeed: empty when it only waits for the socket (and
  // the wait went well), else why the session ended.
  net::awaitable<error_code> tlsWait(int result) {
    const int reason = SSL_get_error(tls_.ssl.get(), result);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      auto [ec] = co_await socket_.async_wait(
          reason == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, asResult);
      if (!ec && !socket_.is_open()) ec = net::error::bad_descriptor;
      if (ec) tls_.broken = true;
      co_return waitOutcome(ec);
    }
    tls_.broken = true;
    ERR_clear_error();
    if (reason == SSL_ERROR_ZERO_RETURN) co_return error_code(net::error::eof);
    if (reason == SSL_ERROR_SYSCALL && errno != 0) co_return base::lastError();
    if (reason == SSL_ERROR_SYSCALL) co_return error_code(net::error::eof);
    co_return error_code(boost::system::errc::protocol_error, boost::system::generic_category());
  }

  // The handshake, under the same limits as a request's head: it must end within the header time
  // limit, and meanwhile the connection stands in the waiting list (closed first when descriptors
  // run short).
  net::awaitable<bool> handshake() {
    if constexpr (kTls) {
      tls_.ssl.reset(tls_.certificates->newSession(socket_.native_handle()));
      if (!tls_.ssl) {
        tls_.broken = true;
        co_return false;
      }
      joinWaiting(expiresAfter(limits::applied().header));
      for (;;) {
        if (!socket_.is_open()) {
          tls_.broken = true;
          break;
        }
        clearTlsErrors();
        const int done = SSL_do_handshake(tls_.ssl.get());
        if (done == 1) {
          unlink();
          auto& counts = tls_.certificates->counts();
          (SSL_session_reused(tls_.ssl.get()) == 1 ? counts.resumedHandshakes : counts.fullHandshakes).fetch_add(1);
          BIO* out = SSL_get_wbio(tls_.ssl.get());
          tls_.kernelSends = out != nullptr && BIO_get_ktls_send(out);
          co_return true;
        }
        if (co_await tlsWait(done)) break;
      }
      unlink();
      tls_.certificates->counts().failedHandshakes.fetch_add(1);
      peerDone_ = true;  // a peer that fails its handshake is not waited for
      co_return false;
    } else {
      co_return true;
    }
  }

  net::awaitable<std::tuple<error_code, std::size_t>> tlsReadSome(net::mutable_buffer into) {
    for (;;) {
      if (!socket_.is_open()) co_return std::tuple(waitOutcome(net::error::bad_descriptor), std::size_t{0});
      clearTlsErrors();
      std::size_t n = 0;
      const int done = SSL_read_ex(tls_.ssl.get(), into.data(), into.size(), &n);
      if (done == 1) co_return std::tuple(error_code{}, n);
      if (const error_code ec = co_await tlsWait(done)) co_return std::tuple(ec, std::size_t{0});
    }
  }

  // Writes through the session what it takes without waiting: the count of bytes written, all of
  // them unless a call failed, whose result is then in failed.
  std::size_t tlsWriteNow(const char* data, std::size_t size, int& failed) {
    std::size_t written = 0;
    while (written < size) {
      if (!socket_.is_open()) {
        failed = -1;
        break;
      }
      clearTlsErrors();
      std::size_t n = 0;
      const int done = SSL_write_ex(tls_.ssl.get(), data + written, size - written, &n);
      if (done != 1) {
        failed = done;
        break;
      }
      written += n;
    }
    return written;
  }

  // Writes all the bytes through the session; waits (under the write time limit) only when the
  // peer's window is full.
  net::awaitable<error_code> tlsWrite(const char* data, std::size_t size) {
    int failed = 0;
    const std::size_t written = tlsWriteNow(data, size, failed);
    if (written == size) co_return error_code{};
    co_return co_await tlsWriteRest(data + written, size - written, failed);
  }

  // Writes the rest after the call that could not take it (failed: its result; -1 when the socket
  // was closed), waiting for the peer's window under the write time limit.
  net::awaitable<error_code> tlsWriteRest(const char* data, std::size_t size, int failed) {
    if (!socket_.is_open()) co_return waitOutcome(net::error::bad_descriptor);
    expiresAfter(limits::applied().write);
    error_code ec;
    std::size_t written = 0;
    for (;;) {
      if (!socket_.is_open()) {
        ec = waitOutcome(net::error::bad_descriptor);
        break;
      }
      if ((ec = co_await tlsWait(failed))) break;
      written += tlsWriteNow(data + written, size - written, failed);
      if (written == size) break;
    }
    expiresNever();
    co_return ec;
  }

  // Empties the held-back bytes; a large room is given back rather than kept while the
  // connection waits for its next request.
  void releasePending() {
    pending_.clear();
    if (pending_.capacity() > 2 * kRecordBytes) pending_.shrink_to_fit();
  }

  net::awaitable<error_code> tlsSendFile(int fd, std::uint64_t offset, std::uint64_t count) {
    std::string& pending = pending_;
    if (tls_.kernelSends) {
      // The kernel encrypts: what was held back goes first, then the file without passing through
      // this process.
      if (!pending.empty()) {
        const error_code ec = co_await tlsWrite(pending.data(), pending.size());
        releasePending();
        if (ec) co_return ec;
      }
      bool waited = false;
      error_code ec;
      while (count > 0) {
        if (!socket_.is_open()) {
          ec = waitOutcome(net::error::bad_descriptor);
          break;
        }
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 30));
        clearTlsErrors();
        const ossl_ssize_t sent = SSL_sendfile(tls_.ssl.get(), fd, static_cast<off_t>(offset), piece, 0);
        if (sent > 0) {
          offset += static_cast<std::uint64_t>(sent);
          count -= static_cast<std::uint64_t>(sent);
          continue;
        }
        if (!waited) {
          waited = true;
          expiresAfter(limits::applied().write);
        }
        if ((ec = co_await tlsWait(static_cast<int>(sent)))) break;
      }
      if (waited) expiresNever();
      co_return ec;
    }
    // Read and encrypted here, a record's worth at a time: the first record carries the head too.
    while (count > 0) {
      const std::size_t held = pending.size();
      const std::size_t room = held < kRecordBytes ? kRecordBytes - held : kRecordBytes;
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, room));
      pending.resize(held + piece);
      const ssize_t got = ::pread(fd, pending.data() + held, piece, static_cast<off_t>(offset));
      if (got <= 0) {
        const error_code failure = got == 0 ? error_code(net::error::eof) : base::lastError();
        if (got < 0 && errno == EINTR) {
          pending.resize(held);
          continue;
        }
        releasePending();
        co_return failure;  // the file shrank under us, or cannot be read
      }
      pending.resize(held + static_cast<std::size_t>(got));
      offset += static_cast<std::uint64_t>(got);
      count -= static_cast<std::uint64_t>(got);
      const error_code ec = co_await tlsWrite(pending.data(), pending.size());
      pending.clear();
      if (ec) {
        releasePending();
        co_return ec;
      }
    }
    releasePending();
    co_return error_code{};
  }

  tcp::socket socket_;
  net::steady_timer watchdog_;
  const Handler& handler_;
  const TlsRelay* relay_ = nullptr;  // TLS: where an HTTP/1.1 connection may move after its handshake
  AnswerBudget* budget_ = nullptr;  // TLS: what HTTP/2 answers held for their clients may take
  beast::flat_buffer buffer_;
  // Bytes of the answer held back to share a write (over TLS, a record) with what follows them (the
  // head before the body), and the room where a file's bytes are read to be sent with them.
  std::string pending_;
  std::string remoteAddr_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool watching_ = false;
  bool timedOut_ = false;
  bool finished_ = false;
  bool peerDone_ = false;  // the peer has stopped sending: there is nothing left to drain
  std::shared_ptr<WaitingList> waiting_;
  [[no_unique_address]] std::conditional_t<kTls, TlsSession, NoTlsSession> tls_;
};

}  // namespace

class WaitingList {
 public:
  boost::intrusive::list<WaitingConnection, boost::intrusive::constant_time_size<false>> connections;
};

namespace {

template <bool kTls>
void Connection<kTls>::joinWaiting(Clock::time_point since) {
  if (is_linked()) return;
  waitingSince_ = since;
  waiting_->connections.push_back(*this);
}

template <bool kTls>
net::awaitable<void> serveUntilClosed(std::shared_ptr<Connection<kTls>> connection) {
  co_await connection->run();
}

// On the loop the connection moved to: its socket joins this loop's reactor, and it is served as
// if it had been accepted here, from its first request on.
net::awaitable<void> resumeMoved(std::shared_ptr<MovingTls> moving, const Handler& handler, net::io_context& loop,
                                 std::shared_ptr<WaitingList> waiting) {
  tcp::socket socket(loop);
  boost::system::error_code ec;
  socket.assign(moving->protocol, moving->fd.get(), ec);
  if (ec) co_return;  // the session and the descriptor go with `moving`
  [[maybe_unused]] const int owned = moving->fd.release();  // the socket owns it now
  auto connection = std::make_shared<Connection<true>>(std::move(socket), std::move(moving->remoteAddr), handler,
                                                       std::move(waiting));
  connection->resume(std::move(moving->session));
  co_await connection->run();
}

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
  return serveUntilClosed(
      std::make_shared<Connection<false>>(std::move(socket), remoteAddrText(remote), handler, std::move(waiting)));
}

net::awaitable<void> serveTlsConnection(tcp::socket socket, const tcp::endpoint& remote, const Handler& handler,
                                        std::shared_ptr<WaitingList> waiting, TlsCertificates& certificates,
                                        const TlsRelay* relay, AnswerBudget& budget) {
  auto connection =
      std::make_shared<Connection<true>>(std::move(socket), remoteAddrText(remote), handler, std::move(waiting));
  connection->useCertificates(certificates, relay, budget);
  return serveUntilClosed(std::move(connection));
}

}  // namespace orvane::server
