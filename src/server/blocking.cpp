// The pool for blocking work.
#include "server/blocking.hpp"

namespace orvane::server {

net::thread_pool& blockingPool() {
  // Two threads: writes of the two data files never wait for each other.
  static net::thread_pool pool(2);
  return pool;
}

}  // namespace orvane::server
