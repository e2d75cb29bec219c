// Crash points for the tests of what a stop at the unlucky moment leaves on disk.
#pragma once

#include <string_view>

namespace orvane::base {

// In test builds (ORVANE_FAILPOINTS), ends the process with SIGKILL when the environment variable
// ORVANE_FAILPOINT names this step; does nothing otherwise, and nothing at all in a release build.
void crashPoint(std::string_view step);

}  // namespace orvane::base
