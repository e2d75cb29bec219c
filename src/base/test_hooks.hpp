// Hooks that only the test builds (ORVANE_FAILPOINTS) compile in: crash points for the tests of what
// a stop at the unlucky moment leaves on disk, shorter time limits for the tests of what happens
// when one is reached, and connections dealt to every event loop in turn for the tests of what each
// loop keeps. A release build has none of them.
#pragma once

#include <chrono>
#include <string_view>

namespace orvane::base {

// In test builds, ends the process with SIGKILL when the environment variable ORVANE_FAILPOINT
// names this step; does nothing otherwise, and nothing at all in a release build.
void crashPoint(std::string_view step);

// In test builds, blocks the calling thread for good when ORVANE_FAILPOINT names this step (a hung
// event loop, for the tests of the watchdog); does nothing otherwise, and nothing in a release build.
void hangPoint(std::string_view step);

// The time limit divided by ORVANE_TIME_LIMIT_DIVISOR (a whole number from 1 to 1000) in test builds
// that set it, so that a test of a 30-second limit need not wait 30 seconds; the limit itself
// otherwise, and always in a release build.
[[nodiscard]] std::chrono::milliseconds testScaled(std::chrono::milliseconds limit);

// In test builds that set ORVANE_LOOPS_IN_TURN=1, new connections are dealt to the event loops in
// turn, so that a test reaches every loop with as many connections in a row; false otherwise, and
// always in a release build.
[[nodiscard]] bool testLoopsInTurn();

}  // namespace orvane::base
