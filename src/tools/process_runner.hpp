// Running a system command as a child process without blocking the I/O threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace orvane::tools {

struct RunOptions {
  // Where the child's standard error goes: into the same pipe as standard output (interleaved in
  // the order written), or to the null device.
  bool captureStderr = true;
  // Stops the child this long after it started; none waits for as long as it runs.
  std::optional<std::chrono::steady_clock::duration> deadline;
  // Bytes for the child's standard input, written through a pipe that is closed after them (so the
  // child sees their end); none gives it the null device. A child that exits without reading them
  // all is no failure of the run. The process must ignore SIGPIPE.
  std::optional<std::string> input;
};

// How a run ended.
enum class RunEnding {
  NotStarted,      // the program was not found or could not be started; see RunResult::startError
  Exited,          // the child ended by itself (an exit status or a signal)
  DeadlinePassed,  // stopped because RunOptions::deadline passed
  Cancelled,       // stopped because the awaiting operation was cancelled
};

struct RunResult {
  RunEnding ending = RunEnding::NotStarted;
  std::string output;                  // the bytes captured until the run ended, unchanged
  std::optional<int> exitStatus;       // set when the child exited normally
  boost::system::error_code startError;

  [[nodiscard]] bool succeeded() const { return ending == RunEnding::Exited && exitStatus == 0; }
};

// Starts system commands as child processes and keeps the list of those still running, so that
// the orderly stop can end them all. Spawns run on a small pool of its own (posix_spawn holds its
// thread until the child has called exec). The runs it gives must end, and the event loops they
// run on must have stopped, before it is destroyed.
class ProcessRunner {
 public:
  ProcessRunner();
  ~ProcessRunner();
  ProcessRunner(const ProcessRunner&) = delete;
  ProcessRunner& operator=(const ProcessRunner&) = delete;

  // Runs program (looked up on PATH, no shell) with args, inheriting the environment and working
  // directory, standard input from RunOptions::input (else the null device) and standard output
  // into a pipe that is read as the child runs. The child leads a process group of its own, so
  // stopping it (SIGKILL to the group, at the deadline or when the awaiting operation is cancelled,
  // e.g. by losing an `||` race) also stops whatever it started; collection then ends at once with
  // what was captured, even if a leftover process still holds the pipe. Never throws for anything
  // the child does; the zombie is reaped in the background after a stop.
  [[nodiscard]] boost::asio::awaitable<RunResult> run(std::string program, std::vector<std::string> args,
                                                      RunOptions options = {});

  // For the orderly stop: kills the process group of every child still running and refuses to
  // start new ones (Run then ends with RunEnding::NotStarted). The runs waiting for those children
  // end as usual, with what was captured. Safe to call from any thread, more than once.
  void stopAll();
  // Waits until no child is being started any more; call after the I/O threads have stopped and
  // before they are destroyed, since a start that ends resumes its run on them.
  void waitForStarts();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvane::tools
