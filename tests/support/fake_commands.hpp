// Stand-in commands: shell scripts the server under test finds on its PATH instead of real programs.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "support/scratch.hpp"
#include "support/test_server.hpp"

namespace orvane::testing {

// A scratch directory of executable "#!/bin/sh" scripts, removed with the object.
class FakeCommands {
 public:
  // Writes the script (its body, without the "#!" line) as the command of that name.
  void add(const std::string& name, const std::string& script) const;
  // Options for a server whose whole PATH is this directory: no real command can be found.
  [[nodiscard]] ServerOptions serverOptions() const;
  // The PATH entry that puts this directory ahead of the test's own PATH, so the stand-ins are
  // found first and the scripts can still run the usual tools.
  [[nodiscard]] std::pair<std::string, std::string> pathAhead() const;
  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }

 private:
  ScratchDir dir_;
};

}  // namespace orvane::testing
