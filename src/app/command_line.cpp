// Reading the arguments and the texts that answer them.
#include "app/command_line.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "app/setting_table.hpp"

namespace orvane::app {

namespace {

// Shared by the help and the usage error, so the two can't drift apart. Its line feed puts the
// text that follows on a line of its own.
constexpr std::string_view kSynopsis = "Usage: orvane [--version | --help | --check]\n";

// A section of the settings table: the heading and each row's name padded to one column.
void appendRows(std::string& out, std::string_view heading, SettingRow::Kind kind) {
  // A first pass finds the longest name of this kind alone, so each section has its own column.
  // With names of 4 and 14 characters, both help texts start after 18: two spaces, 14 padded, two
  // spaces.
  std::size_t width = 0;
  for (const SettingRow& row : settingRows()) {
    if (row.kind == kind) width = std::max(width, row.name.size());
  }
  out += fmt::format("\n{}\n", heading);
  for (const SettingRow& row : settingRows()) {
    if (row.kind == kind) out += fmt::format("  {:<{}}  {}\n", row.name, width, row.help);
  }
}

}  // namespace

Invocation parseCommandLine(int argc, const char* const* argv) {
  if (argc <= 1) return {};
  // Two or more arguments are refused whatever the first is: "orvane --help extra" is a usage
  // error about "extra", not a request for help.
  if (argc > 2) return {Command::Usage, argv[2]};
  const std::string_view argument(argv[1]);
  if (argument == "--version") return {Command::Version, {}};
  if (argument == "--help") return {Command::Help, {}};
  if (argument == "--check") return {Command::Check, {}};
  return {Command::Usage, std::string(argument)};
}

std::string versionText() { return fmt::format("orvane {}\n", ORVANE_VERSION); }

std::string helpText() {
  std::string out(kSynopsis);
  out +=
      "\n"
      "With no argument, serves the site in the working directory over HTTP, keeps its data in ./data\n"
      "and logs on standard error until SIGTERM or SIGINT.\n"
      "\n"
      "  --version  print the version and end\n"
      "  --help     print this help and end\n"
      "  --check    read the settings and the data files as a start would and say what the server\n"
      "             would do; writes nothing and listens nowhere. Status 0 when it would start, 1 if not\n";
  // Each kind of row needs a call of its own: rows of a kind not named here would be left out of
  // the help.
  appendRows(out, "Settings (environment variables; /etc/default/orvane for the service):", SettingRow::Kind::Owner);
  appendRows(out, "Set by systemd:", SettingRow::Kind::Systemd);
  appendRows(out, "For the project's tests:", SettingRow::Kind::Test);
  out += "\nSee orvane(1) for more.\n";
  return out;
}

// The {:?} form quotes and escapes the argument, so control characters in it reach the terminal as
// visible text.
std::string usageText(const std::string& refused) {
  return fmt::format("orvane: unknown argument {:?}\n{}Try orvane --help for more.\n", refused, kSynopsis);
}

}  // namespace orvane::app
