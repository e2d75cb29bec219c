// A small pool for blocking work (file writes, fsync) so the I/O threads never wait on the disk.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::server {

namespace net = boost::asio;

// The process-wide pool, started on first use.
net::thread_pool& blockingPool();

// Runs fn on the blocking pool; the calling coroutine resumes on its own executor with fn's result.
template <class Fn>
net::awaitable<std::invoke_result_t<Fn&>> runBlocking(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  co_return co_await net::co_spawn(
      blockingPool(), [fn = std::move(fn)]() mutable -> net::awaitable<R> { co_return fn(); },
      net::use_awaitable);
}

}  // namespace orvane::server
