// The HTTP/1.1 listener: the accept loops of the plain and the TLS port, the hand-out of connections to the loops, and room made
// when descriptors run short.
#include "base/outcome.hpp"
#include "server/server.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/awaitable.hpp"
#include "server/answer_budget.hpp"
#include "server/connection.hpp"
#include "base/log.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"

namespace orvane::server {

using tcp = net::ip::tcp;
using base::asResult;
using Clock = SteadyClock;

namespace {

// The system's error text with a lower-case first letter, as listener errors are printed.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = text::asciiLower(text[0]);
  return text;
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

// Opens ":port" on every local address; the listener's error text on failure.
base::Outcome<void> openPort(tcp::acceptor& acceptor, std::string_view port);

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

// Serves a connection on its loop. Whatever escapes its work ends that connection alone, with one
// log line; the seat is given back when the work ends, or when the loop is destroyed unrun.
// Counts a connection in an open-connections gauge until its work ends, or until its loop is
// destroyed, which can be after the server: the gauge is held alive with it.
class OpenCount {
 public:
  explicit OpenCount(std::shared_ptr<std::atomic<std::int64_t>> gauge) : gauge_(std::move(gauge)) {
    gauge_->fetch_add(1);
  }
  OpenCount(OpenCount&& other) noexcept = default;
  OpenCount& operator=(OpenCount&&) = delete;
  ~OpenCount() {
    if (gauge_) gauge_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> gauge_;
};

void serveOn(net::io_context& loop, EventLoops::Seat seat, net::awaitable<void> serving,
             std::shared_ptr<std::atomic<std::int64_t>> open) {
  net::co_spawn(loop, std::move(serving),
                [seat = std::move(seat), counted = OpenCount(std::move(open))](std::exception_ptr failure) {
                  if (failure) base::logf("http: connection ended by an error: {}", failureText(failure));
                });
}

}  // namespace

// One listening port: plain, or TLS with the certificates its handshakes use.
struct HttpServer::Port {
  Port(net::io_context& loop, Handler h, TlsCertificates* c) : acceptor(loop), handler(std::move(h)), certificates(c) {}
  tcp::acceptor acceptor;
  Handler handler;
  TlsCertificates* certificates;  // none for the plain port
};

struct HttpServer::State {
  State(EventLoops& l, Handler h) : loops(l), plain(l.primary(), std::move(h), nullptr) {
    for (std::size_t i = 0; i < loops.size(); ++i) waiting.emplace_back(&loops.at(i), newWaitingList());
    relay = [this](net::io_context& current) { return moveTo(current); };
  }
  EventLoops& loops;
  Port plain;
  std::optional<Port> tls;
  // Each loop's list of waiting connections, made with the state and never changed after: any loop
  // may look one up.
  std::vector<std::pair<net::io_context*, std::shared_ptr<WaitingList>>> waiting;
  // Where a TLS connection that chose HTTP/1.1 is served once its handshake is done.
  TlsRelay relay;
  // The answers that HTTP/2 connections hold for clients whose windows keep them back.
  AnswerBudget budget;
  // Shared with the connections' work, which may end after the server.
  std::shared_ptr<ConnectionCounts> counts = std::make_shared<ConnectionCounts>();
  [[nodiscard]] std::shared_ptr<std::atomic<std::int64_t>> plainOpen() const { return {counts, &counts->plain}; }
  [[nodiscard]] std::shared_ptr<std::atomic<std::int64_t>> tlsOpen() const { return {counts, &counts->tls}; }
  // A connection whose descriptor number reaches this one leaves fewer than the reserve free.
  int reserveFrom = std::numeric_limits<int>::max();
  Clock::time_point lastShortageLog;  // when the last line about a shortage was logged

  [[nodiscard]] const std::shared_ptr<WaitingList>& waitingOf(const net::io_context& loop) const {
    for (const auto& [context, list] : waiting) {
      if (context == &loop) return list;
    }
    return waiting.front().second;  // every loop has its list: not reached
  }

  // TLS connections are dealt to the loops in turn for their handshakes (see EventLoops); those
  // that speak HTTP/1.1 then move to the loop that filling the loops chooses, unless it is theirs.
  std::function<void(ResumeTls)> moveTo(net::io_context& current) {
    if (loops.dealsInTurn()) return {};
    auto [loop, seat] = loops.place(EventLoops::Dealing::Fill);
    if (&loop == &current) return {};
    return [this, &loop, seat = std::make_shared<EventLoops::Seat>(std::move(seat))](ResumeTls resume) {
      // Never run if the loop stops first: the connection is then closed with the handler.
      net::post(loop, [this, &loop, seat, resume = std::move(resume)] {
        try {
          serveOn(loop, std::move(*seat), resume(loop, waitingOf(loop)), tlsOpen());
        } catch (...) {
          // A shortage (memory, say) costs this connection, never the loop.
          base::logf("http: moving a connection to its loop failed: {}", failureText(std::current_exception()));
        }
      });
    };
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
        co_return oldestWaiting(*list, count);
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
        co_return closeWaitingSince(*list, share.first, share.second);
      };
      closed += co_await net::co_spawn(*state->waiting[i].first, std::move(close), net::use_awaitable);
    }
    const auto now = Clock::now();
    if (closed > 0 && (state->lastShortageLog == Clock::time_point{} ||
                       now - state->lastShortageLog >= kShortageLogPause)) {
      state->lastShortageLog = now;
      base::logf("http: descriptors are running short: closed {} connection(s) that had waited longest for a request",
           closed);
    }
    co_return closed;
  }
};

HttpServer::HttpServer(EventLoops& loops, Handler handler)
    : state_(std::make_shared<State>(loops, std::move(handler))) {}

HttpServer::~HttpServer() = default;

base::Outcome<void> HttpServer::listen(std::string_view port) {
  return openPort(state_->plain.acceptor, port);
}

base::Outcome<void> HttpServer::listenTls(std::string_view port, Handler handler,
                                                               TlsCertificates& certificates) {
  state_->tls.emplace(state_->loops.primary(), std::move(handler), &certificates);
  return openPort(state_->tls->acceptor, port);
}

namespace {

// Takes over a listening socket opened before; its family gives the protocol.
base::Outcome<void> adoptPort(tcp::acceptor& acceptor, int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fmt::format("listen: descriptor {}: {}", fd, std::strerror(errno));
  }
  const tcp protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  boost::system::error_code ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) return fmt::format("listen: descriptor {}: {}", fd, lowerFirst(ec.message()));
  return {};
}

}  // namespace

base::Outcome<void> HttpServer::adopt(int fd) { return adoptPort(state_->plain.acceptor, fd); }

base::Outcome<void> HttpServer::adoptTls(int fd, Handler handler, TlsCertificates& certificates) {
  state_->tls.emplace(state_->loops.primary(), std::move(handler), &certificates);
  return adoptPort(state_->tls->acceptor, fd);
}

void HttpServer::closeWaiting(std::function<void(std::size_t)> done) {
  net::co_spawn(
      state_->loops.primary(),
      [state = state_]() -> net::awaitable<std::size_t> {
        co_return co_await State::closeWaiting(state, std::numeric_limits<std::size_t>::max() / 2);
      },
      [done = std::move(done)](const std::exception_ptr& failure, std::size_t closed) {
        if (failure) base::logf("http: closing the waiting connections failed: {}", failureText(failure));
        done(failure ? 0 : closed);
      });
}

namespace {

base::Outcome<void> openPort(tcp::acceptor& acceptor, std::string_view port) {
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

}  // namespace

void HttpServer::start() {
  auto state = state_;
  state->reserveFrom = descriptorReserveStart();
  acceptOn(state, state->plain);
  if (state->tls) acceptOn(state, *state->tls);
}

void HttpServer::acceptOn(const std::shared_ptr<State>& state, Port& port) {
  net::co_spawn(
      state->loops.primary(),
      [state, &port]() -> net::awaitable<void> {
        for (;;) {
          bool listening = true;
          bool failed = false;
          try {
            listening = co_await acceptOne(state, port);
          } catch (...) {
            // A shortage (memory, say) costs the connection being accepted, never the listener.
            base::logf("http: accepting a connection failed: {}", failureText(std::current_exception()));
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

net::awaitable<bool> HttpServer::acceptOne(const std::shared_ptr<State>& state, Port& port) {
  auto [loop, seat] =
      state->loops.place(port.certificates == nullptr ? EventLoops::Dealing::Fill : EventLoops::Dealing::InTurn);
  tcp::socket socket(loop);
  tcp::endpoint remote;
  auto [ec] = co_await port.acceptor.async_accept(socket, remote, asResult);
  // A connection accepted just before the listener closed is served all the same: when the socket
  // stays open elsewhere (systemd's socket unit), its client would otherwise lose a request that no
  // later start can answer.
  const bool listening = port.acceptor.is_open();
  if (ec == net::error::operation_aborted || (ec && !listening)) co_return false;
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
  auto serving = port.certificates == nullptr
                     ? serveConnection(std::move(socket), remote, port.handler, state->waitingOf(loop))
                     : serveTlsConnection(std::move(socket), remote, port.handler, state->waitingOf(loop),
                                          *port.certificates, &state->relay, state->budget);
  // Whatever escapes one connection's work ends that connection alone, with one log line.
  serveOn(loop, std::move(seat), std::move(serving),
          port.certificates == nullptr ? state->plainOpen() : state->tlsOpen());
  // Descriptors are handed out lowest first, so one this high means that fewer than the reserve
  // are left for the files, pipes and connections to come: the longest waiting give theirs back.
  if (descriptor >= state->reserveFrom) {
    co_await State::closeWaiting(state, static_cast<std::size_t>(descriptor - state->reserveFrom) + 1);
  }
  co_return listening;
}

const ConnectionCounts& HttpServer::connectionCounts() const { return *state_->counts; }

void HttpServer::stopAccepting() {
  auto state = state_;
  net::post(state->loops.primary(), [state]() {
    boost::system::error_code ignored;
    state->plain.acceptor.close(ignored);
    if (state->tls) state->tls->acceptor.close(ignored);
  });
}

}  // namespace orvane::server
