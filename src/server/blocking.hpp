// Handing blocking work (file writes, fsync, process spawns) to a thread pool, so the I/O threads
// never wait on the disk or the kernel.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::server {

namespace net = boost::asio;

namespace detail {

// What a job hands back across threads: its value (none for void), or the exception it threw.
template <class R>
struct JobOutcome {
  std::optional<R> value;
  std::exception_ptr failure;
};
template <>
struct JobOutcome<void> {
  std::exception_ptr failure;
};

template <class R, class Fn>
JobOutcome<R> runJob(Fn& fn) {
  JobOutcome<R> outcome;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
    } else {
      outcome.value.emplace(fn());
    }
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  return outcome;
}

}  // namespace detail

// Runs fn on pool; the awaiting coroutine resumes on its own executor with fn's result, or with the
// exception fn threw.
//
// The hand-off deliberately takes no part in cancellation: once started, the job runs to its end
// and the caller resumes only after it. So no handler is ever left behind on the pool pointing into
// a frame that a cancellation has already torn down, and a caller that was cancelled meanwhile (a
// lost `||` race, say) learns of it after the job, where it can undo what the job did (stop the
// child it started, for instance).
//
// g++ 12 miscompiles two shapes around co_await when the types involved own memory (strings,
// vectors): a prvalue temporary inside the co_await expression is moved bitwise into the frame, and
// so is a result handed on with `co_return co_await ...` or `co_return f();`. Callers whose fn
// captures such values must name it first:
//   auto job = [text = std::move(text)] { ... };
//   auto result = co_await runOn(pool, std::move(job));
template <class Fn>
net::awaitable<std::invoke_result_t<Fn&>> runOn(net::thread_pool& pool, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  auto initiate = [&pool](auto handler, Fn job) {
    auto resumeOn = net::make_work_guard(net::get_associated_executor(handler));
    net::post(pool, [handler = std::move(handler), job = std::move(job), resumeOn = std::move(resumeOn)]() mutable {
      auto outcome = detail::runJob<R>(job);
      auto executor = resumeOn.get_executor();
      net::post(executor, [handler = std::move(handler), outcome = std::move(outcome),
                           resumeOn = std::move(resumeOn)]() mutable {
        if constexpr (std::is_void_v<R>) {
          std::move(handler)(outcome.failure);
        } else if (outcome.failure) {
          std::move(handler)(outcome.failure, R{});
        } else {
          std::move(handler)(outcome.failure, std::move(*outcome.value));
        }
      });
    });
  };
  if constexpr (std::is_void_v<R>) {
    return net::async_initiate<const net::use_awaitable_t<>, void(std::exception_ptr)>(
        std::move(initiate), net::use_awaitable, std::move(fn));
  } else {
    return net::async_initiate<const net::use_awaitable_t<>, void(std::exception_ptr, R)>(
        std::move(initiate), net::use_awaitable, std::move(fn));
  }
}

}  // namespace orvane::server
