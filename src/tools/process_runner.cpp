// The process runner: posix_spawn into a process group of its own, a pipe read on the I/O
// threads, and a pidfd that tells the reactor when the child has ended.
#include "tools/process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/awaitable.hpp"
#include "base/system_error.hpp"
#include "base/unique_fd.hpp"
#include "server/blocking.hpp"

namespace orvane::tools {

namespace net = boost::asio;
using boost::system::error_code;
namespace {

using base::asResult;
using base::isCancelled;
using base::lastError;


// A started child, or why it could not be started. Plain values only: it crosses threads.
struct SpawnedChild {
  pid_t pid = -1;
  int output = -1;  // read end of the pipe, non-blocking
  int input = -1;   // write end of the child's standard input, non-blocking; -1 without input
  int pidfd = -1;   // readable once the child has ended
  error_code error;
};

// posix_spawn's two attribute objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Stops the child and everything in its process group. The group id stays ours until the
// leader is reaped, so this cannot reach a stranger.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Every child started and not yet reaped, so that the orderly stop can end them all. A pid leaves
// the set before it is reaped, so a signal sent to the set can never reach a reused pid.
struct RunningChildren {
  std::mutex mu;
  std::unordered_set<pid_t> pids;
  bool stopping = false;  // no new child is started once set
};

// Takes a child about to be reaped out of the running set.
void forget(RunningChildren& running, pid_t pid) {
  const std::lock_guard lock(running.mu);
  running.pids.erase(pid);
}

// Makes a pipe whose end on our side is non-blocking; the child's end stays blocking, as it would
// be for a terminal.
error_code openPipe(base::UniqueFd& readEnd, base::UniqueFd& writeEnd, bool ourEndIsRead) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return lastError();
  readEnd = base::UniqueFd(ends[0]);
  writeEnd = base::UniqueFd(ends[1]);
  const int ours = ourEndIsRead ? readEnd.get() : writeEnd.get();
  if (::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK) != 0) return lastError();
  return {};
}

// Starts the child: stdin from the input pipe or /dev/null, stdout (and stderr when asked) into a
// fresh pipe, no other descriptor of the server, default signal dispositions, a process group of its own.
// Blocks until the child has called exec (or failed to), and on the rare failure of pidfd_open
// until the child is reaped: run it off the I/O threads.
SpawnedChild spawnChild(RunningChildren& running, std::string& program, std::vector<std::string>& args,
                        bool captureStderr, bool withInput) {
  SpawnedChild child;
  base::UniqueFd readEnd;
  base::UniqueFd writeEnd;
  base::UniqueFd inputRead;
  base::UniqueFd inputWrite;
  child.error = openPipe(readEnd, writeEnd, true);
  if (!child.error && withInput) child.error = openPipe(inputRead, inputWrite, false);
  if (child.error) return child;

  SpawnSetup setup;
  int rc = withInput ? posix_spawn_file_actions_adddup2(&setup.actions, inputRead.get(), STDIN_FILENO)
                     : posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
  if (rc == 0) {
    rc = captureStderr ? posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDERR_FILENO)
                       : posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Sockets of other visitors must not live on in the child (Asio opens them without O_CLOEXEC).
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&setup.attributes, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                                         POSIX_SPAWN_SETSIGDEF));
  }
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attributes, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &noSignals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &allSignals);
  if (rc != 0) {
    child.error = base::systemError(rc);
    return child;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program.data());
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  {
    // Held across the spawn, so the orderly stop either sees the child or keeps it from starting.
    const std::lock_guard lock(running.mu);
    if (running.stopping) {
      child.error = net::error::operation_aborted;
      return child;
    }
    rc = ::posix_spawnp(&child.pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (rc != 0) {
      child.error = base::systemError(rc);
      return child;
    }
    running.pids.insert(child.pid);
  }
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  if (child.pidfd < 0) {
    // A kernel without pidfds (before 5.3): nothing could tell the reactor when the child ends.
    child.error = lastError();
    killGroup(child.pid);
    forget(running, child.pid);
    while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return child;
  }
  child.output = readEnd.release();
  if (withInput) child.input = inputWrite.release();
  return child;
}

// Appends what the pipe holds right now, without waiting for more.
void drainNow(int fd, std::string& output) {
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      output.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// Collects the exit status of a child known to have ended; nullopt after a signal.
std::optional<int> reapNow(RunningChildren& running, pid_t pid) {
  forget(running, pid);
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid && WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// Whether the child has ended, without reaping it.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 || info.si_pid == pid;  // an error: there is nothing left to wait for
}

// How often a wait for a child's end looks again for itself. Asio's reactor watches descriptors
// edge-triggered, and a wait started after the pidfd became readable (the child ended before the
// wait, or while no wait was pending) would never see it; so every wait is bounded and the child's
// state checked again after it.
constexpr std::chrono::milliseconds kExitRecheck{200};

// Completes when the child has ended (true) or the awaiting operation is cancelled (false).
net::awaitable<bool> waitForEnd(net::posix::stream_descriptor& exitWatch, pid_t pid) {
  using namespace net::experimental::awaitable_operators;
  co_await net::this_coro::throw_if_cancelled(false);
  net::steady_timer recheck(exitWatch.get_executor());
  for (;;) {
    if (hasEnded(pid)) co_return true;
    if (isCancelled(co_await net::this_coro::cancellation_state)) co_return false;
    recheck.expires_after(kExitRecheck);
    co_await (exitWatch.async_wait(net::posix::descriptor_base::wait_read, asResult) || recheck.async_wait(asResult));
  }
}

// Waits in the background for a killed child to end and reaps it, so no zombie is left.
net::awaitable<void> reapLater(RunningChildren& running, net::posix::stream_descriptor exitWatch, pid_t pid) {
  co_await waitForEnd(exitWatch, pid);
  reapNow(running, pid);
}

net::awaitable<void> collectOutput(net::posix::stream_descriptor& pipe, std::string& output, bool& sawEnd) {
  co_await net::this_coro::throw_if_cancelled(false);
  std::array<char, 16384> buffer{};
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(net::buffer(buffer), asResult);
    output.append(buffer.data(), n);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) break;  // end of file, or an error that ends the pipe just the same
  }
  sawEnd = true;
}

// Writes the input and closes the pipe, so the child sees the end of it. A child that stops reading
// (EPIPE) ends the feed early; that is the child's business.
net::awaitable<void> feedInput(std::optional<net::posix::stream_descriptor>& pipe, const std::string& input) {
  if (!pipe) co_return;
  co_await net::async_write(*pipe, net::buffer(input), asResult);
  boost::system::error_code ignored;
  pipe->close(ignored);
}

net::awaitable<void> awaitExit(net::posix::stream_descriptor& exitWatch, pid_t pid, bool& exited) {
  exited = co_await waitForEnd(exitWatch, pid);
}

}  // namespace

struct ProcessRunner::State {
  RunningChildren running;
  // posix_spawn holds its thread until the child has called exec: several milliseconds each on a
  // busy machine, which a hundred probes at once would turn into a stall of the I/O threads. Spawns
  // run here instead, apart from the pool that writes the data files.
  net::thread_pool spawnPool{2};
};

ProcessRunner::ProcessRunner() : state_(std::make_unique<State>()) {}

ProcessRunner::~ProcessRunner() = default;

void ProcessRunner::stopAll() {
  RunningChildren& running = state_->running;
  const std::lock_guard lock(running.mu);
  running.stopping = true;
  for (pid_t pid : running.pids) killGroup(pid);
}

void ProcessRunner::waitForStarts() { state_->spawnPool.join(); }

net::awaitable<RunResult> ProcessRunner::run(std::string program, std::vector<std::string> args, RunOptions options) {
  using namespace net::experimental::awaitable_operators;
  // Cancellation must not throw out of the clean-up below; it is read from the state instead.
  co_await net::this_coro::throw_if_cancelled(false);
  RunResult result;
  if (isCancelled(co_await net::this_coro::cancellation_state)) {
    result.ending = RunEnding::Cancelled;
    co_return result;
  }
  const auto executor = co_await net::this_coro::executor;

  // The spawn runs to its end even if this run is cancelled meanwhile; the cancellation is seen
  // below, and the child stopped then.
  RunningChildren& running = state_->running;
  auto spawn = [&running, &program, &args, captureStderr = options.captureStderr,
                withInput = options.input.has_value()] {
    return spawnChild(running, program, args, captureStderr, withInput);
  };
  const SpawnedChild spawned = co_await server::runOn(state_->spawnPool, std::move(spawn));
  if (spawned.error) {
    result.startError = spawned.error;
    co_return result;
  }
  const pid_t pid = spawned.pid;
  net::posix::stream_descriptor pipe(executor, spawned.output);
  net::posix::stream_descriptor exitWatch(executor, spawned.pidfd);
  std::optional<net::posix::stream_descriptor> inputPipe;
  if (spawned.input >= 0) inputPipe.emplace(executor, spawned.input);
  const std::string noInput;
  const std::string& input = options.input ? *options.input : noInput;

  bool sawEnd = false;
  bool exited = false;
  bool deadlinePassed = false;
  // A cancellation that came while the child was being started has been delivered already.
  bool cancelled = isCancelled(co_await net::this_coro::cancellation_state);
  if (!cancelled) {
    if (options.deadline) {
      net::steady_timer timer(executor, *options.deadline);
      auto first = co_await ((collectOutput(pipe, result.output, sawEnd) && awaitExit(exitWatch, pid, exited) &&
                              feedInput(inputPipe, input)) ||
                             timer.async_wait(asResult));
      deadlinePassed = first.index() == 1 && !std::get<0>(std::get<1>(first));
    } else {
      co_await (collectOutput(pipe, result.output, sawEnd) && awaitExit(exitWatch, pid, exited) &&
                feedInput(inputPipe, input));
    }
    cancelled = isCancelled(co_await net::this_coro::cancellation_state);
  }

  if (exited && sawEnd) {
    result.ending = RunEnding::Exited;
    result.exitStatus = reapNow(running, pid);
    co_return result;
  }
  result.ending = deadlinePassed && !cancelled ? RunEnding::DeadlinePassed : RunEnding::Cancelled;
  killGroup(pid);
  drainNow(pipe.native_handle(), result.output);
  if (exited) {
    result.exitStatus = reapNow(running, pid);
  } else {
    net::co_spawn(executor, reapLater(running, std::move(exitWatch), pid), net::detached);
  }
  co_return result;
}

}  // namespace orvane::tools
