// The process runner with small commands of its own: output, exit status, missing programs,
// deadlines, cancellation and what is left behind.
#include "tools/process_runner.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/scratch.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using orvane::tools::RunEnding;
using orvane::tools::RunOptions;
using orvane::tools::RunResult;
using orvane::testing::becomesGone;

// Runs the coroutine on a fresh single-threaded io_context until nothing is left to do (the
// background reaping included).
RunResult runToEnd(net::awaitable<RunResult> work) {
  // The callback only stores what it gets, and the exception is rethrown after the loop has
  // drained, so a failed run still has its background work finished. With an exception set, r is a
  // default RunResult that must not be mistaken for an outcome.
  net::io_context ioc;
  std::optional<RunResult> result;
  std::exception_ptr failure;
  net::co_spawn(ioc, std::move(work), [&](std::exception_ptr e, RunResult r) {
    failure = e;
    result = std::move(r);
  });
  // After a stop, Run returns while reapLater is still waiting on the same executor; running until
  // no work is left means the killed child has been reaped before the caller looks for leftover
  // pids.
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  return *result;
}

class ProcessRunner : public testing::Test {
 protected:
  // A shell script that prints "before", records its own pid and that of a background sleep
  // (which inherits the output pipe), then waits: the case of a command that starts others.
  std::vector<std::string> sleeperArgs() const {
    // With sh -c, the first argument after the script becomes $0, so the path needs no quoting
    // inside the script. The first redirection truncates the file and the second appends, which
    // leaves two lines: the shell's pid, then the sleep's. The final wait keeps the shell alive,
    // so it has to be stopped rather than ending by itself.
    return {"-c", "echo before; echo $$ > \"$0\"; sleep 30 & echo $! >> \"$0\"; wait", pidFile().string()};
  }
  std::filesystem::path pidFile() const { return dir_ / "pids"; }
  std::vector<pid_t> recordedPids() const { return orvane::testing::readPids(pidFile()); }
  // The count is checked first because an empty or half-written pid file would let the loop pass
  // without proving anything. The sleep is a grandchild that the runner never learns about, so
  // only the signal to the process group can reach it.
  void expectAllGone() const {
    const auto pids = recordedPids();
    ASSERT_EQ(pids.size(), 2u);
    for (pid_t pid : pids) {
      SCOPED_TRACE(testing::Message() << "pid " << pid);
      EXPECT_TRUE(becomesGone(pid));
    }
  }

  orvane::testing::ScratchDir scratch_;
  const std::filesystem::path dir_ = scratch_.path();
  // Fresh for each test, so the stopping flag that StopAll sets cannot refuse the spawns of
  // another one. It also outlives the io_context, a local of the test body or of runToEnd, as
  // reapLater holds a reference into its state.
  orvane::tools::ProcessRunner runner_;
};

TEST_F(ProcessRunner, CollectsOutputAndExitStatus) {
  const struct {
    std::vector<std::string> args;
    bool captureStderr;
    std::string output;
    int status;
  } cases[] = {
      {{"-c", "echo out; echo err >&2; exit 3"}, true, "out\nerr\n", 3},
      {{"-c", "echo out; echo err >&2; exit 3"}, false, "out\n", 3},
      {{"-c", "printf 'no newline'"}, true, "no newline", 0},
      {{"-c", "exit 0"}, true, "", 0},
      {{"-c", "read line; echo \"read:$line:$?\""}, true, "read::1\n", 0},  // stdin is empty
      {{"-c", "ls /proc/self/fd | wc -l"}, true, "4\n", 0},  // 0, 1, 2 and ls's own directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "script: " << c.args[1] << " stderr: " << c.captureStderr);
    RunResult run = runToEnd(runner_.run("sh", c.args, RunOptions{.captureStderr = c.captureStderr, .deadline = std::nullopt, .input = std::nullopt}));
    EXPECT_EQ(run.ending, RunEnding::Exited);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(run.succeeded(), c.status == 0);
  }
}

TEST_F(ProcessRunner, CollectsLargeOutputWhole) {
  RunResult run = runToEnd(runner_.run("head", {"-c", "3000000", "/dev/zero"}));
  EXPECT_EQ(run.ending, RunEnding::Exited);
  EXPECT_EQ(run.output, std::string(3000000, '\0'));
}

TEST_F(ProcessRunner, FeedsStandardInputAndClosesIt) {
  // A child that leaves its input unread makes our write fail with EPIPE, never a signal.
  ::signal(SIGPIPE, SIG_IGN);
  const struct {
    std::string script;
    std::string input;
    std::string output;
  } cases[] = {
      {"cat", "line one\nline two\n", "line one\nline two\n"},
      {"cat", "", ""},
      {"wc -c", std::string(3000000, 'x'), "3000000\n"},
      {"exit 0", std::string(3000000, 'x'), ""},  // leaves the input unread
      {"head -c 3", "abcdef", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "script: " << c.script << " input bytes: " << c.input.size());
    RunResult run = runToEnd(runner_.run("sh", {"-c", c.script},
                                        RunOptions{.captureStderr = true, .deadline = 20s, .input = c.input}));
    EXPECT_EQ(run.ending, RunEnding::Exited);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.exitStatus, 0);
  }
}

TEST_F(ProcessRunner, DeadlineStopsAChildThatNeverReadsItsInput) {
  ::signal(SIGPIPE, SIG_IGN);
  RunResult run = runToEnd(runner_.run("sleep", {"30"},
                                      RunOptions{.captureStderr = true, .deadline = 300ms, .input = std::string(3000000, 'x')}));
  EXPECT_EQ(run.ending, RunEnding::DeadlinePassed);
}

TEST_F(ProcessRunner, MissingProgramDoesNotStart) {
  RunResult run = runToEnd(runner_.run("orvane-no-such-program", {"x"}));
  EXPECT_EQ(run.ending, RunEnding::NotStarted);
  EXPECT_EQ(run.startError, boost::system::errc::no_such_file_or_directory);
  EXPECT_TRUE(run.output.empty());
  EXPECT_FALSE(run.exitStatus);
}

TEST_F(ProcessRunner, DeadlineStopsTheCommandAndWhatItStartedKeepingOutput) {
  RunResult run = runToEnd(runner_.run("sh", sleeperArgs(), RunOptions{.captureStderr = true, .deadline = 300ms, .input = std::nullopt}));
  EXPECT_EQ(run.ending, RunEnding::DeadlinePassed);
  EXPECT_NE(run.ending, RunEnding::NotStarted);
  EXPECT_FALSE(run.succeeded());
  EXPECT_EQ(run.output, "before\n");
  expectAllGone();
}

TEST_F(ProcessRunner, CancellationStopsTheCommandAndWhatItStartedKeepingOutput) {
  net::io_context ioc;
  net::cancellation_signal cancel;
  std::optional<RunResult> result;
  net::co_spawn(ioc, runner_.run("sh", sleeperArgs()),
                net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, RunResult r) {
                  ASSERT_FALSE(e);
                  result = std::move(r);
                }));
  net::steady_timer later(ioc, 300ms);
  later.async_wait([&](boost::system::error_code) { cancel.emit(net::cancellation_type::terminal); });
  ioc.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ending, RunEnding::Cancelled);
  EXPECT_EQ(result->output, "before\n");
  expectAllGone();
}

TEST_F(ProcessRunner, ExitedCommandLeavingAHolderOfThePipeEndsAtTheDeadline) {
  RunResult run = runToEnd(runner_.run(
      "sh", {"-c", "echo $$ > \"$0\"; sleep 30 & echo $! >> \"$0\"; echo started", pidFile().string()},
      RunOptions{.captureStderr = true, .deadline = 300ms, .input = std::nullopt}));
  EXPECT_EQ(run.ending, RunEnding::DeadlinePassed);
  EXPECT_EQ(run.output, "started\n");
  EXPECT_EQ(run.exitStatus, 0);
  expectAllGone();
}

TEST_F(ProcessRunner, ManyRunsProceedTogetherOnOneThread) {
  constexpr int kRuns = 30;
  net::io_context ioc;
  std::vector<std::optional<RunResult>> results(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    net::co_spawn(ioc, runner_.run("sh", {"-c", "sleep 0.2; echo \"$0\"", std::to_string(i)}),
                  [&results, i](std::exception_ptr, RunResult r) { results[static_cast<std::size_t>(i)] = std::move(r); });
  }
  ioc.run();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    const auto& r = results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->succeeded());
    EXPECT_EQ(r->output, std::to_string(i) + "\n");
  }
}

TEST_F(ProcessRunner, StopAllEndsEveryRunningChildAndStartsNoMore) {
  net::io_context ioc;
  std::optional<RunResult> running;
  std::optional<RunResult> refused;
  net::co_spawn(ioc, runner_.run("sh", sleeperArgs()), [&](std::exception_ptr e, RunResult r) {
    ASSERT_FALSE(e);
    running = std::move(r);
  });
  // Once the script has started its sleep, the stop comes; a run asked for after it never starts.
  net::steady_timer later(ioc, 300ms);
  later.async_wait([&](boost::system::error_code) {
    runner_.stopAll();
    net::co_spawn(ioc, runner_.run("sh", {"-c", "echo never"}), [&](std::exception_ptr e, RunResult r) {
      ASSERT_FALSE(e);
      refused = std::move(r);
    });
  });
  ioc.run();
  runner_.waitForStarts();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->output, "before\n");
  EXPECT_FALSE(running->succeeded());
  expectAllGone();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ending, RunEnding::NotStarted);
  EXPECT_EQ(refused->startError, net::error::operation_aborted);
  EXPECT_TRUE(refused->output.empty());
}

}  // namespace
