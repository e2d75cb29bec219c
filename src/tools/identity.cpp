// The identity report: who answered, from which machine, and where the visitor seems to come from.
#include "tools/identity.hpp"

#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/awaitable.hpp"
#include "base/system_error.hpp"
#include "server/client_address.hpp"
#include "server/json.hpp"
#include "base/log.hpp"
#include "text/white_space.hpp"
#include "tools/handlers.hpp"
#include "tools/process_runner.hpp"
#include "tools/slots.hpp"

namespace orvane::tools {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kServerName = "Orvane (C++/Beast)";
constexpr std::string_view kUnknown = "unknown";

// The longest a report takes to gather, from the request to the answer: as long as a ping may run.
// It covers the wait for a slot and the commands; what is not gathered by then is left empty.
constexpr std::chrono::seconds kIdentityDeadline{10};

// What one command gave.
struct CommandText {
  enum class Outcome { Output, Failed, TimedOut };
  Outcome outcome = Outcome::Failed;
  std::string text;  // the trimmed standard output, for Output
};

// Runs program (with the one argument, unless it is empty) until the deadline at the latest; its
// trimmed standard output when it started and exited with status 0.
server::net::awaitable<CommandText> commandOutput(ProcessRunner& runner, std::string program, std::string argument,
                                                  std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> args;
  if (!argument.empty()) args.push_back(std::move(argument));
  CommandText result;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    result.outcome = CommandText::Outcome::TimedOut;
    co_return result;
  }
  auto running = runner.run(std::move(program), std::move(args),
                            RunOptions{.captureStderr = false, .deadline = left, .input = std::nullopt});
  const RunResult run = co_await std::move(running);
  if (run.ending == RunEnding::DeadlinePassed) {
    result.outcome = CommandText::Outcome::TimedOut;
  } else if (run.succeeded()) {
    result.outcome = CommandText::Outcome::Output;
    result.text = std::string(text::trim(run.output));
  }
  co_return result;
}

// A value of the report: the command's output, "unknown" when it failed, and empty when time ran
// out before it was known.
struct SystemFacts {
  std::string os;
  std::string uptime;
};

std::string factText(const CommandText& command) {
  switch (command.outcome) {
    case CommandText::Outcome::Output:
      return command.text;
    case CommandText::Outcome::Failed:
      return std::string(kUnknown);
    case CommandText::Outcome::TimedOut:
      return {};
  }
  return {};
}

// The system's name and uptime from uname and uptime, in a slot of their own, by the deadline.
// Cancelled (the visitor hung up) while waiting or while a command runs, it stops that command and
// runs no more.
server::net::awaitable<SystemFacts> systemFacts(ProcessRunner& runner, Slots& slots,
                                                std::chrono::steady_clock::time_point deadline) {
  co_await server::net::this_coro::throw_if_cancelled(false);
  SystemFacts facts;
  Slots::Lease slot = co_await slots.acquire(deadline);
  if (!slot) co_return facts;
  // Each awaitable is made in a statement of its own: g++ 12 mishandles string temporaries that
  // live inside a co_await expression.
  auto osQuery = commandOutput(runner, "uname", "-sr", deadline);
  facts.os = factText(co_await std::move(osQuery));
  if (base::isCancelled(co_await server::net::this_coro::cancellation_state)) co_return facts;
  auto uptimeQuery = commandOutput(runner, "uptime", "-p", deadline);
  CommandText uptime = co_await std::move(uptimeQuery);
  const bool cancelled = base::isCancelled(co_await server::net::this_coro::cancellation_state);
  if (uptime.outcome == CommandText::Outcome::Failed && !cancelled) {
    auto plainUptimeQuery = commandOutput(runner, "uptime", "", deadline);
    uptime = co_await std::move(plainUptimeQuery);
  }
  facts.uptime = factText(uptime);
  co_return facts;
}

}  // namespace

boost::system::result<std::vector<InterfaceEntry>> interfaceEntries() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::lastError();
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<InterfaceEntry> entries;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    const sockaddr* addr = it->ifa_addr;
    if (addr != nullptr && addr->sa_family == AF_INET) {
      sockaddr_in v4{};
      std::memcpy(&v4, addr, sizeof v4);
      entries.emplace_back(ip::address_v4(ntohl(v4.sin_addr.s_addr)));
    } else if (addr != nullptr && addr->sa_family == AF_INET6) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, addr, sizeof v6);
      ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
      entries.emplace_back(ip::address_v6(bytes, v6.sin6_scope_id));
    } else {
      entries.emplace_back(std::nullopt);
    }
  }
  return entries;
}

std::string serverAddressText(std::span<const InterfaceEntry> entries) {
  for (const InterfaceEntry& entry : entries) {
    if (!entry) continue;
    const ip::address address = server::unmapIPv4(*entry);  // ::ffff:127.x.y.z is loopback all the same
    if (address.is_v4() && !address.is_loopback()) return address.to_v4().to_string();
  }
  return std::string(kUnknown);
}

std::string clientAddress(const server::Request& req) {
  if (const auto forwarded = server::firstForwardedFor(req.headers)) return std::string(*forwarded);
  return req.remoteAddr;
}

std::string identityTime(const std::tm& local) {
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (local.tm_zone != nullptr && *local.tm_zone != '\0') {
    out.append(local.tm_zone);
  } else {
    const long minutes = std::labs(local.tm_gmtoff) / 60;
    out += fmt::format("{}{:02}{:02}", local.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

std::string machineHostName() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return std::string(name.data());
}

namespace {

server::net::awaitable<void> whoami(ProcessRunner& runner, Slots& slots, server::Request& req,
                                    server::ResponseWriter& w) {
  std::string hostname = machineHostName();
  const auto entries = interfaceEntries();
  std::string serverIP = entries ? serverAddressText(*entries) : std::string(kUnknown);
  std::string client = clientAddress(req);

  auto factsQuery = systemFacts(runner, slots, std::chrono::steady_clock::now() + kIdentityDeadline);
  SystemFacts facts;
  if (req.clientGone) {
    // A visitor who hangs up wins the race and cancels the queries, which stops the command running.
    using namespace server::net::experimental::awaitable_operators;
    auto first = co_await (std::move(factsQuery) || req.clientGone());
    if (first.index() == 0) facts = std::move(std::get<0>(first));
  } else {
    facts = co_await std::move(factsQuery);
  }

  base::logf("\U0001F464 [TOOLS] whoami from {}", client);

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);

  std::map<std::string, std::string> data;
  data["server"] = kServerName;
  data["hostname"] = std::move(hostname);
  data["server_ip"] = std::move(serverIP);
  data["client_ip"] = std::move(client);
  data["os"] = std::move(facts.os);
  data["uptime"] = std::move(facts.uptime);
  data["time"] = identityTime(local);
  server::writeJSON(w, 200, server::APIResponse{true, {}, server::RawJson{server::jsonObject(data)}});
}

}  // namespace

server::Handler handleWhoami(ProcessRunner& runner, Slots& identitySlots) {
  return [&runner, &identitySlots](server::Request& req, server::ResponseWriter& w) {
    return whoami(runner, identitySlots, req, w);
  };
}

}  // namespace orvane::tools
