// The HTTP/1.1 listener and the per-connection loop on Boost.Beast.
#include "server/server.hpp"

#include <netdb.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/intrusive/list.hpp>
#include <fmt/format.h>

#include "base/awaitable.hpp"
#include "server/client_address.hpp"
#include "server/log.hpp"
#include "server/path.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/white_space.hpp"

namespace orvane::server {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

using base::asResult;
using Clock = net::steady_timer::clock_type;

std::string remoteText(const tcp::endpoint& ep) {
  const auto address = unmapIPv4(ep.address());
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
  return fmt::format("{}:{}", address.to_string(), ep.port());
}

// The system's error text with a lower-case first letter, as listener errors are printed.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = text::asciiLower(text[0]);
  return text;
}

// Splits a request target into the decoded path and the raw query; nullopt when it is malformed.
std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.starts_with("http://") || rest.starts_with("https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    const std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.starts_with("?")) {
      auto path = std::string("/");
      return std::pair{path, std::string(rest.substr(1))};
    }
  } else if (rest == "*") {
    return std::pair{std::string("*"), std::string()};
  } else if (!rest.starts_with("/")) {
    return std::nullopt;
  }
  const std::size_t q = rest.find('?');
  auto path = percentDecode(rest.substr(0, q));
  if (!path) return std::nullopt;
  std::string query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  return std::pair{std::move(*path), std::move(query)};
}

// A refusal of the request's framing: the status and reason of the server's own answer.
struct Refusal {
  int status;
  std::string_view reason;
};

// Checks the framing fields that Beast leaves to its user. A Transfer-Encoding other than exactly
// "chunked" cannot be framed safely: a coding this server does not know gets 501, chunked applied
// twice or not last gets 400 (the body's end could not be found; reading on would take the rest of
// the body for the next request). An HTTP/1.1 request names exactly one Host.
template <class Message>
boost::system::result<void, Refusal> checkFraming(const Message& message) {
  bool sawChunked = false;
  bool chunkedLast = false;
  bool unknownCoding = false;
  bool anyCoding = false;
  const auto [first, last] = message.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view coding = text::trimBlanks(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (coding.empty()) continue;  // empty list elements are allowed and mean nothing
      anyCoding = true;
      const bool chunked = text::equalsIgnoreCase(coding, "chunked");
      if (chunked && sawChunked) return Refusal{400, "Bad Request"};
      sawChunked = sawChunked || chunked;
      unknownCoding = unknownCoding || !chunked;
      chunkedLast = chunked;
    }
  }
  if (anyCoding) {
    if (sawChunked && !chunkedLast) return Refusal{400, "Bad Request"};
    if (unknownCoding) return Refusal{501, "Not Implemented"};
  }
  if (message.version() >= 11) {
    const auto hosts = message.equal_range(http::field::host);
    if (std::distance(hosts.first, hosts.second) != 1) return Refusal{400, "Bad Request"};
  }
  return {};
}

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class WaitingList;

// Links a connection into its loop's WaitingList; it unlinks itself when it is destroyed.
using WaitingHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Connection final : public ResponseSink, public std::enable_shared_from_this<Connection>, public WaitingHook {
 public:
  // peer: the address accept() gave, which stays known even when the peer has already reset.
  // waiting: the list of its loop's connections that can be closed when descriptors run short.
  Connection(tcp::socket socket, const tcp::endpoint& peer, const Handler& handler,
             std::shared_ptr<WaitingList> waiting)
      : socket_(std::move(socket)),
        watchdog_(socket_.get_executor()),
        handler_(handler),
        remote_(remoteText(peer)),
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
      if (errno != EAGAIN) co_return error_code(errno, boost::system::system_category());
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
      co_await ownAnswer(framing.error().status, framing.error().reason);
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
      co_await ownAnswer(400, "Bad Request");
      co_return false;
    }
    Request req;
    req.method = std::string(message.method_string());
    req.target = std::string(message.target());
    req.path = std::move(split->first);
    req.rawQuery = std::move(split->second);
    req.remoteAddr = remote_;
    for (const auto& field : message) req.headers.add(field.name_string(), field.value());
    req.body = std::move(message.body());
    req.clientGone = [self = shared_from_this()]() { return self->waitClientGone(); };
    // An HTTP/1.0 request cannot carry Transfer-Encoding; one that does may come from a sender that
    // framed its body otherwise than it is read here (RFC 9112, 6.1). It is answered, and the
    // connection ends after the answer: nothing behind it is read as a request.
    const bool keepAlive =
        message.keep_alive() && (message.version() >= 11 || message.find(http::field::transfer_encoding) == message.end());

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
      for (std::size_t i = checked; i < pending.size(); ++i) {
        if (pending[i] == '\n' && (i == 0 || pending[i - 1] != '\r')) co_return http::error::bad_line_ending;
      }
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
    if (!isParseError(ec) && ec != http::error::header_limit && ec != http::error::body_limit) {
      peerDone_ = true;  // the peer closed or reset mid-request, or the deadline passed
    }
    if (ec == http::error::header_limit) {
      co_await ownAnswer(431, "Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      co_await ownAnswer(413, "Request Entity Too Large");
    } else if (isParseError(ec)) {
      co_await ownAnswer(400, "Bad Request");
    }
  }

  // The server's own plain answer to a request it could not take; the connection ends after it.
  net::awaitable<void> ownAnswer(int status, std::string_view reason) {
    const std::string text = std::to_string(status) + " " + std::string(reason);
    const std::string bytes = "HTTP/1.1 " + text +
                              "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                              std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    const net::const_buffer buffers[] = {net::buffer(bytes)};
    co_await writeBytes(buffers, false);
  }

  tcp::socket socket_;
  net::steady_timer watchdog_;
  const Handler& handler_;
  beast::flat_buffer buffer_;
  std::string remote_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool watching_ = false;
  bool timedOut_ = false;
  bool finished_ = false;
  bool peerDone_ = false;  // the peer has stopped sending: there is nothing left to drain
  std::shared_ptr<WaitingList> waiting_;
  Clock::time_point waitingSince_;
};

// One loop's connections that wait for a request or for the rest of a header block, the longest
// waiting first: those whose descriptors can be taken back at no cost but the wait. Only that
// loop's thread touches it.
class WaitingList {
 public:
  void add(Connection& connection) { list_.push_back(connection); }

  // When the count longest waiting connections began to wait, the longest first.
  [[nodiscard]] std::vector<Clock::time_point> oldest(std::size_t count) const {
    std::vector<Clock::time_point> starts;
    for (auto it = list_.begin(); it != list_.end() && starts.size() < count; ++it) starts.push_back(it->waitingSince());
    return starts;
  }

  // Closes up to count connections that began to wait no later than since, the longest waiting
  // first; gives how many were closed.
  std::size_t closeWaitingSince(Clock::time_point since, std::size_t count) {
    std::size_t closed = 0;
    while (closed < count && !list_.empty() && list_.front().waitingSince() <= since) {
      list_.front().closeWhileWaiting();  // unlinks it
      ++closed;
    }
    return closed;
  }

 private:
  boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>> list_;
};

void Connection::joinWaiting(Clock::time_point since) {
  if (is_linked()) return;
  waitingSince_ = since;
  waiting_->add(*this);
}

// How many waiting connections are closed when an accept finds no descriptor left.
constexpr std::size_t kShortageBatch = 8;
// At most one log line about a shortage of descriptors in this time.
constexpr std::chrono::minutes kShortageLogPause{1};

// The descriptor numbers kept free for files, pipes and new connections: a connection given a
// number above the limit less this many makes the longest waiting ones give theirs back.
int descriptorReserveStart() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  const auto total = static_cast<int>(limit.rlim_cur);
  return total - std::clamp(total / 16, 8, 256);
}

}  // namespace

struct HttpServer::State {
  State(EventLoops& l, Handler h) : loops(l), handler(std::move(h)), acceptor(l.primary()) {}
  EventLoops& loops;
  Handler handler;
  tcp::acceptor acceptor;
  // Each loop's list of waiting connections, made when the loop gets its first connection. Only
  // the primary loop's thread (the accept loop) touches the vector.
  std::vector<std::pair<net::io_context*, std::shared_ptr<WaitingList>>> waiting;
  // A connection whose descriptor number reaches this one leaves fewer than the reserve free.
  int reserveFrom = std::numeric_limits<int>::max();
  Clock::time_point lastShortageLog;  // when the last line about a shortage was logged

  const std::shared_ptr<WaitingList>& waitingOf(net::io_context& loop) {
    for (auto& [context, list] : waiting) {
      if (context == &loop) return list;
    }
    return waiting.emplace_back(&loop, std::make_shared<WaitingList>()).second;
  }

  // Closes up to count of the connections that have waited longest for a request or for the rest
  // of its header, over all loops, to free their descriptors; gives how many were closed. Each
  // loop reports when its longest waiting began to wait, then closes its share of the oldest of
  // all (a connection that stopped waiting meanwhile is spared, never replaced by a younger one).
  static net::awaitable<std::size_t> closeWaiting(std::shared_ptr<State> state, std::size_t count) {
    std::vector<std::pair<Clock::time_point, std::size_t>> starts;  // wait start, index in waiting
    // The jobs are named before they are awaited: g++ 12 destroys a lambda made inside the co_await
    // expression twice, and with it the list's reference count (see server/blocking.hpp).
    for (std::size_t i = 0; i < state->waiting.size(); ++i) {
      auto report = [list = state->waiting[i].second, count]() -> net::awaitable<std::vector<Clock::time_point>> {
        co_return list->oldest(count);
      };
      const auto times = co_await net::co_spawn(*state->waiting[i].first, std::move(report), net::use_awaitable);
      for (const auto& start : times) starts.emplace_back(start, i);
    }
    std::sort(starts.begin(), starts.end());
    starts.resize(std::min(starts.size(), count));
    std::vector<std::pair<Clock::time_point, std::size_t>> shares(state->waiting.size());  // latest start, count
    for (const auto& [start, i] : starts) {
      shares[i].first = start;
      ++shares[i].second;
    }
    std::size_t closed = 0;
    for (std::size_t i = 0; i < shares.size(); ++i) {
      if (shares[i].second == 0) continue;
      auto close = [list = state->waiting[i].second, share = shares[i]]() -> net::awaitable<std::size_t> {
        co_return list->closeWaitingSince(share.first, share.second);
      };
      closed += co_await net::co_spawn(*state->waiting[i].first, std::move(close), net::use_awaitable);
    }
    const auto now = Clock::now();
    if (closed > 0 && (state->lastShortageLog == Clock::time_point{} ||
                       now - state->lastShortageLog >= kShortageLogPause)) {
      state->lastShortageLog = now;
      logf("http: descriptors are running short: closed {} connection(s) that had waited longest for a request",
           closed);
    }
    co_return closed;
  }
};

HttpServer::HttpServer(EventLoops& loops, Handler handler)
    : state_(std::make_shared<State>(loops, std::move(handler))) {}

HttpServer::~HttpServer() = default;

boost::system::result<void, std::string> HttpServer::listen(std::string_view port) {
  const std::string address = ":" + std::string(port);
  const auto given = text::parseWhole<std::uint64_t>(port);
  std::uint64_t number = given.value_or(0);
  if (!given) {
    const std::string name(port);
    servent entry{};
    servent* found = nullptr;
    std::vector<char> scratch(1024);
    if (getservbyname_r(name.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 || !found) {
      return "listen tcp: lookup tcp/" + name + ": unknown port";
    }
    number = ntohs(static_cast<std::uint16_t>(found->s_port));
  } else if (number > 65535) {
    return "listen tcp: address " + std::string(port) + ": invalid port";
  }

  auto& acceptor = state_->acceptor;
  boost::system::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(number));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
  if (ec) {
    // No IPv6 on this machine: every IPv4 address instead.
    if (acceptor.is_open()) acceptor.close();
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(number));
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return "listen tcp " + address + ": socket: " + lowerFirst(ec.message());
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return "listen tcp " + address + ": bind: " + lowerFirst(ec.message());
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + address + ": listen: " + lowerFirst(ec.message());
  return {};
}

unsigned short HttpServer::port() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

namespace {

// Why a connection's work ended early, for the log.
std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an error of unknown kind";
  }
}

}  // namespace

void HttpServer::start() {
  auto state = state_;
  state->reserveFrom = descriptorReserveStart();
  net::co_spawn(
      state->loops.primary(),
      [state]() -> net::awaitable<void> {
        for (;;) {
          bool listening = true;
          bool failed = false;
          try {
            listening = co_await acceptOne(state);
          } catch (...) {
            // A shortage (memory, say) costs the connection being accepted, never the listener.
            logf("http: accepting a connection failed: {}", failureText(std::current_exception()));
            failed = true;
          }
          if (!listening) co_return;
          if (failed) {
            net::steady_timer pause(state->loops.primary(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asResult);
          }
        }
      },
      net::detached);
}

net::awaitable<bool> HttpServer::acceptOne(const std::shared_ptr<State>& state) {
  net::io_context& loop = state->loops.next();
  tcp::socket socket(loop);
  tcp::endpoint peer;
  auto [ec] = co_await state->acceptor.async_accept(socket, peer, asResult);
  if (ec == net::error::operation_aborted || !state->acceptor.is_open()) co_return false;
  if (ec) {
    // Out of descriptors: waiting connections make room, and the next accept follows at once.
    if ((ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system) &&
        co_await State::closeWaiting(state, kShortageBatch) > 0) {
      co_return true;
    }
    // Nothing to close, or a passing shortage of another kind: pause instead of spinning.
    net::steady_timer pause(state->loops.primary(), std::chrono::milliseconds(50));
    co_await pause.async_wait(asResult);
    co_return true;
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const int descriptor = socket.native_handle();
  auto connection = std::make_shared<Connection>(std::move(socket), peer, state->handler,
                                                 state->waitingOf(loop));
  // Whatever escapes one connection's work ends that connection alone, with one log line.
  net::co_spawn(loop, [connection]() { return connection->run(); }, [](std::exception_ptr failure) {
    if (failure) logf("http: connection ended by an error: {}", failureText(failure));
  });
  // Descriptors are handed out lowest first, so one this high means that fewer than the reserve
  // are left for the files, pipes and connections to come: the longest waiting give theirs back.
  if (descriptor >= state->reserveFrom) {
    co_await State::closeWaiting(state, static_cast<std::size_t>(descriptor - state->reserveFrom) + 1);
  }
  co_return true;
}

void HttpServer::stopAccepting() {
  auto state = state_;
  net::post(state->loops.primary(), [state]() {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

}  // namespace orvane::server
