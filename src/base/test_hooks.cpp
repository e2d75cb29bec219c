// The test hooks: compiled in only for the test builds.
#include "base/test_hooks.hpp"

#include <csignal>
#include <cstdlib>
#include <thread>

namespace orvane::base {

#ifdef ORVANE_FAILPOINTS
// Lets environment variables steer a test build at named steps, in its time limits and in how
// connections are dealt. Without ORVANE_FAILPOINTS the same functions are stubs, so callers need
// no conditional code.
void crashPoint(std::string_view step) {
  const char* chosen = std::getenv("ORVANE_FAILPOINT");
  if (chosen != nullptr && step == chosen) ::raise(SIGKILL);
}

void hangPoint(std::string_view step) {
  const char* chosen = std::getenv("ORVANE_FAILPOINT");
  if (chosen == nullptr || step != chosen) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::chrono::milliseconds testScaled(std::chrono::milliseconds limit) {
  // Parsed once, on the first call.
  static const long divisor = [] {
    const char* text = std::getenv("ORVANE_TIME_LIMIT_DIVISOR");
    if (text == nullptr) return 1L;
    const long value = std::strtol(text, nullptr, 10);
    // Text without a leading number parses as 0 and gives 1, so the division never meets zero; 100
    // turns 30000 ms into 300 ms.
    return value >= 1 && value <= 1000 ? value : 1L;
  }();
  return limit / divisor;
}

bool testLoopsInTurn() {
  const char* text = std::getenv("ORVANE_LOOPS_IN_TURN");
  return text != nullptr && std::string_view(text) == "1";
}
#else
void crashPoint(std::string_view) {}

void hangPoint(std::string_view) {}

std::chrono::milliseconds testScaled(std::chrono::milliseconds limit) { return limit; }

bool testLoopsInTurn() { return false; }
#endif

}  // namespace orvane::base
