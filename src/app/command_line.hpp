// The command line: no argument serves; --version, --help and --check answer and end without
// listening or touching the data directory; anything else is a usage error.
#pragma once

#include <string>

namespace orvane::app {

enum class Command { Serve, Version, Help, Check, Usage };

struct Invocation {
  Command command = Command::Serve;
  std::string refused;  // Usage: the argument that is not understood
};

[[nodiscard]] Invocation parseCommandLine(int argc, const char* const* argv);

// "orvane 2.0.0" and a line feed.
[[nodiscard]] std::string versionText();
// The synopsis, what each argument does and every setting of the table with its line of help.
[[nodiscard]] std::string helpText();
// For standard error on a usage error: what was refused and the synopsis.
[[nodiscard]] std::string usageText(const std::string& refused);

// The exit status of a usage error.
inline constexpr int kUsageStatus = 2;

}  // namespace orvane::app
