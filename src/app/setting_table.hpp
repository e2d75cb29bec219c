// The one table of every environment variable the server reads: its name and one line of help.
// `orvane --help` prints it, and a start warns of an ORVANE_ variable that it does not hold, naming
// the closest one it does. Whoever adds a setting adds its row here (a test fails otherwise).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::app {

struct SettingRow {
  enum class Kind {
    Owner,    // set by the site's owner (/etc/default/orvane)
    Systemd,  // set by systemd for the service, never by hand
    Test,     // read by the test builds and the project's tests only
  };
  std::string_view name;
  std::string_view help;  // one line, no full stop
  Kind kind = Kind::Owner;
};

// Every row, owners' settings first, each kind in the order --help prints it.
[[nodiscard]] std::span<const SettingRow> settingRows();

// Whether name is in the table.
[[nodiscard]] bool isKnownSetting(std::string_view name);

// The name in the table closest to name (fewest letters changed, added, removed or swapped).
[[nodiscard]] std::string_view closestSetting(std::string_view name);

// The warning lines for the variables of env (NAME=VALUE entries, null-terminated, as environ) whose
// name begins with ORVANE_ and is not in the table, in the order of env.
[[nodiscard]] std::vector<std::string> unknownSettingWarnings(const char* const* env);

}  // namespace orvane::app
