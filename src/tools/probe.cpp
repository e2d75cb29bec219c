// The ping and traceroute endpoints: a validated host handed to the system command as one
// argument, the command's combined output returned in the JSON envelope.
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/json.hpp"
#include "base/log.hpp"
#include "tools/form_value.hpp"
#include "tools/handlers.hpp"
#include "tools/host.hpp"
#include "tools/process_runner.hpp"
#include "tools/slots.hpp"

namespace orvane::tools {

namespace {

// What tells ping and traceroute apart.
struct Probe {
  std::string_view command;
  std::array<std::string_view, 4> options;  // placed before the host
  std::chrono::seconds deadline;
  lang::Text timeoutNote;        // appended to the output when the deadline stopped the command
  std::string_view logPrefix;    // the log line is this and the host
};

constexpr Probe kPing{"ping", {"-c", "4", "-W", "2"}, std::chrono::seconds(10), lang::Text::PingTimeout,
                      "\U0001F3D3 [TOOLS] ping "};
constexpr Probe kTraceroute{"traceroute", {"-m", "15", "-w", "2"}, std::chrono::seconds(20),
                            lang::Text::TracerouteTimeout, "\U0001F50D [TOOLS] traceroute "};

// Waits for a slot, then runs the command in the time left of the probe's deadline. Stopped
// (cancelled) by a client that hangs up, at any point: while waiting, while the command is being
// started or while it runs.
server::net::awaitable<RunResult> runInSlot(const Probe& probe, ProcessRunner& runner, Slots& slots,
                                            std::vector<std::string> args) {
  co_await server::net::this_coro::throw_if_cancelled(false);
  const auto deadline = std::chrono::steady_clock::now() + probe.deadline;
  RunResult run;
  Slots::Lease slot = co_await slots.acquire(deadline);
  if (!slot) {
    run.ending = RunEnding::DeadlinePassed;
    co_return run;
  }
  const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                  std::chrono::steady_clock::duration::zero());
  auto running = runner.run(std::string(probe.command), std::move(args),
                            RunOptions{.captureStderr = true, .deadline = left, .input = std::nullopt});
  run = co_await std::move(running);
  co_return run;
}

server::net::awaitable<void> runProbe(const Probe& probe, ProcessRunner& runner, Slots& slots, lang::Texts texts,
                                      server::Request& req, server::ResponseWriter& w) {
  auto host = sanitizeHost(formValue(req.rawQuery, "host"));
  if (!host) {
    server::writeJSON(w, 400, server::APIResponse{false, std::string(hostErrorText(host.error(), texts)), std::nullopt});
    co_return;
  }

  std::vector<std::string> args(probe.options.begin(), probe.options.end());
  args.push_back(*host);
  auto probeRun = runInSlot(probe, runner, slots, std::move(args));
  RunResult run;
  if (req.clientGone) {
    // A client that hangs up wins the race and cancels the run, which stops the command.
    using namespace server::net::experimental::awaitable_operators;
    auto first = co_await (std::move(probeRun) || req.clientGone());
    if (first.index() == 0) {
      run = std::move(std::get<0>(first));
    } else {
      run.ending = RunEnding::Cancelled;
    }
  } else {
    run = co_await std::move(probeRun);
  }

  if (run.startError && run.startError != server::net::error::operation_aborted) {
    base::logf("\u26A0\uFE0F [TOOLS] {} could not be started: {}", probe.command, run.startError.message());
  }
  // A command that fails but explains itself (an unknown host, say) has still done its job.
  const bool success = !run.output.empty() || run.exitStatus == 0;
  std::string output = std::move(run.output);
  if (run.ending == RunEnding::DeadlinePassed) output.append(texts[probe.timeoutNote]);
  base::logLine(std::string(probe.logPrefix) + *host);

  std::map<std::string, std::string> data;
  data["host"] = *host;
  data["output"] = std::move(output);
  server::writeJSON(w, 200, server::APIResponse{success, {}, server::RawJson{server::jsonObject(data)}});
}

}  // namespace

server::Handler handlePing(ProcessRunner& runner, Slots& probeSlots, lang::Texts texts) {
  return [&runner, &probeSlots, texts](server::Request& req, server::ResponseWriter& w) {
    return runProbe(kPing, runner, probeSlots, texts, req, w);
  };
}

server::Handler handleTraceroute(ProcessRunner& runner, Slots& probeSlots, lang::Texts texts) {
  return [&runner, &probeSlots, texts](server::Request& req, server::ResponseWriter& w) {
    return runProbe(kTraceroute, runner, probeSlots, texts, req, w);
  };
}

}  // namespace orvane::tools
