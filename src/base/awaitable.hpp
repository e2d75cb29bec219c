// What every coroutine on the event loops uses: waits that report their error as a value, and the
// question whether the coroutine was asked to stop. Only modules that speak to the network include
// this header (it brings Asio's declarations).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::base {

// The completion token of a wait whose error comes back in a tuple instead of as an exception:
// `auto [ec, n] = co_await socket.async_read_some(buffer, asResult);`
inline constexpr auto asResult = boost::asio::as_tuple(boost::asio::use_awaitable);

// Whether the coroutine whose cancellation state this is has been asked to stop, in any way.
[[nodiscard]] inline bool isCancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace orvane::base
