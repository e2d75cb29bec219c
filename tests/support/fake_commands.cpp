/*
 * Writes scripts into a scratch directory and builds the PATH values that lead a server to them.
 */
#include "support/fake_commands.hpp"

#include <cstdlib>

namespace orvane::testing {

namespace fs = std::filesystem;

void FakeCommands::add(const std::string& name, const std::string& script) const {
  dir_.write(name, "#!/bin/sh\n" + script + "\n");
  // Without the execute bit a PATH search would not run the script.
  fs::permissions(dir_.path() / name, fs::perms::owner_all);
}

ServerOptions FakeCommands::serverOptions() const {
  ServerOptions options;
  options.env = {{"PATH", dir_.path().string()}};
  return options;
}

std::pair<std::string, std::string> FakeCommands::pathAhead() const {
  const char* own = std::getenv("PATH");
  return {"PATH", dir_.path().string() + ":" + (own != nullptr ? own : "/usr/bin:/bin")};
}

}  // namespace orvane::testing
