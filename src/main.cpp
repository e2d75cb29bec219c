// Orvane's entry point: reads the settings, builds the application and serves until it is stopped.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <utility>

#include "app/app.hpp"
#include "app/settings.hpp"
#include "server/event_loops.hpp"
#include "server/log.hpp"

namespace {

// Every visitor's connection costs a descriptor, and so does each pipe of a running probe: take
// the whole allowance the system grants (the hard limit) rather than the small default soft one.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  // A client that closes while a file is being sent must cost its connection (EPIPE), not the process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  auto settings = orvane::app::readSettings([](const char* name) { return std::getenv(name); });
  if (!settings) orvane::server::fatalf("Settings error: {}", settings.error());
  try {
    orvane::app::App app(std::move(*settings), orvane::server::coresAvailable());
    return app.Serve();
  } catch (const orvane::app::StartFailure& failure) {
    orvane::server::fatalf("{}", failure.what());
  }
}
