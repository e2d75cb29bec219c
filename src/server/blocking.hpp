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
//
// g++ 12 miscompiles two shapes around co_await when the types involved own memory (strings,
// vectors): a prvalue temporary inside the co_await expression is moved bitwise into the frame, and
// so is a result handed on with `co_return co_await ...` or `co_return f();`. Both are avoided here
// through named locals; callers whose fn captures such values must likewise name it first:
//   auto job = [text = std::move(text)] { ... };
//   auto result = co_await runBlocking(std::move(job));
template <class Fn>
net::awaitable<std::invoke_result_t<Fn&>> runBlocking(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  auto job = [fn = std::move(fn)]() mutable -> net::awaitable<R> {
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      R result = fn();
      co_return result;
    }
  };
  if constexpr (std::is_void_v<R>) {
    co_await net::co_spawn(blockingPool(), std::move(job), net::use_awaitable);
  } else {
    R result = co_await net::co_spawn(blockingPool(), std::move(job), net::use_awaitable);
    co_return result;
  }
}

}  // namespace orvane::server
