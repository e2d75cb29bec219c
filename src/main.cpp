// Orvane's entry point: reads the command line and the settings, builds the application and serves
// until it is stopped.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/check.hpp"
#include "app/command_line.hpp"
#include "app/setting_table.hpp"
#include "app/settings.hpp"
#include "server/event_loops.hpp"
#include "base/log.hpp"

namespace {

// Every visitor's connection costs a descriptor, and so does each pipe of a running probe: take
// the whole allowance the system grants (the hard limit) rather than the small default soft one.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

const char* fromEnvironment(const char* name) { return std::getenv(name); }

// Writes the whole text; false when the stream refused it (a closed pipe, a full disk).
bool print(std::FILE* stream, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using orvane::app::Command;
  const auto invocation = orvane::app::parseCommandLine(argc, argv);
  switch (invocation.command) {
    case Command::Version:
      return print(stdout, orvane::app::versionText()) ? 0 : 1;
    case Command::Help:
      return print(stdout, orvane::app::helpText()) ? 0 : 1;
    case Command::Usage:
      (void)print(stderr, orvane::app::usageText(invocation.refused));
      return orvane::app::kUsageStatus;
    case Command::Check: {
      const int status = orvane::app::checkStart(fromEnvironment, environ, stdout);
      return std::fflush(stdout) == 0 ? status : 1;
    }
    case Command::Serve:
      break;
  }

  // A client that closes while a file is being sent must cost its connection (EPIPE), not the process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  for (const auto& warning : orvane::app::unknownSettingWarnings(environ)) orvane::base::logf("{}", warning);
  auto settings = orvane::app::readSettings(fromEnvironment);
  if (!settings) orvane::base::fatalf("Settings error: {}", settings.error());
  try {
    orvane::app::App app(std::move(*settings), orvane::server::coresAvailable());
    return app.serve();
  } catch (const orvane::app::StartFailure& failure) {
    orvane::base::fatalf("{}", failure.what());
  }
}
