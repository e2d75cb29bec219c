// The I/O threads: one event loop per thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace orvane::server {

namespace net = boost::asio;

// Each loop is run by exactly one thread, so whatever lives on a loop (a connection, its timers,
// its handlers) is never touched by two threads at once and needs no strand. Connections are
// dealt out to the loops in turn.
class EventLoops {
 public:
  explicit EventLoops(unsigned count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The loop of the listener and of process-wide events such as signals.
  [[nodiscard]] net::io_context& primary() { return *loops_.front(); }
  // The loop for the next connection.
  [[nodiscard]] net::io_context& next();

  // Runs every loop, the primary one on the calling thread, until stop(); then joins the others.
  void run();
  // Ends every loop; handlers still pending are not run.
  void stop();

 private:
  std::vector<std::unique_ptr<net::io_context>> loops_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace orvane::server
