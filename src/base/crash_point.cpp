// The crash points: compiled in only for the test builds.
#include "base/crash_point.hpp"

#include <csignal>
#include <cstdlib>

namespace orvane::base {

#ifdef ORVANE_FAILPOINTS
void crashPoint(std::string_view step) {
  const char* chosen = std::getenv("ORVANE_FAILPOINT");
  if (chosen != nullptr && step == chosen) ::raise(SIGKILL);
}
#else
void crashPoint(std::string_view) {}
#endif

}  // namespace orvane::base
