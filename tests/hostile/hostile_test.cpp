// Many hostile and unlucky clients at once against the real server: afterwards it must still
// answer, have no process or descriptor left over, report nothing to the sanitizers, and its data
// files must load again with every stored message. The server has HTTPS on too, with HTTP/2: one
// client in eight speaks h2 over TLS, misbehaving in its own ways.
//
// ORVANE_HOSTILE_SEED, ORVANE_HOSTILE_SECONDS and ORVANE_HOSTILE_CLIENTS set the seed (random when
// unset), the length of the storm and the number of concurrent clients.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hostile/h2.hpp"
#include "hostile/requests.hpp"
#include "hostile/wire.hpp"
#include "support/receiver.hpp"
#include "support/test_server.hpp"

#ifndef ORVANE_HOSTILE_DEFAULT_SECONDS
#error "ORVANE_HOSTILE_DEFAULT_SECONDS must give the default length of a run"
#endif

namespace {

namespace fs = std::filesystem;
using orvane::hostile::Rng;
using orvane::hostile::Site;
using orvane::hostile::Tally;
using orvane::testing::httpRequest;
using orvane::testing::ScratchDir;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;
using namespace std::chrono_literals;

constexpr int kDefaultClients = 96;
// Every this many clients, one speaks HTTP/2 over TLS (each of its connections costs the server a
// handshake besides its requests), and another the HTTP/1.1 scenarios over TLS (whose connections
// move to another loop once their handshake is done).
constexpr std::uint64_t kH2Share = 8;
constexpr std::uint64_t kTlsClient = 3;  // the HTTP/1.1-over-TLS client of each kH2Share
// Descriptors the server may hold after the storm beyond those it held before it (lazily made
// pieces of its own, such as a worker's wake-up pipe).
constexpr std::size_t kDescriptorSlack = 4;
// Long enough for every probe still running to reach its time limit (traceroute: 20 s).
constexpr auto kQuietPeriod = 25s;

std::uint64_t settingOr(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoull(value, nullptr, 10);
}

// The site the server serves: small and large files, odd names, listings with and without index.
Site makeSite(const ScratchDir& dir, Rng& rng) {
  Site site;
  auto add = [&](const std::string& relative, const std::string& target, std::string content) {
    dir.write(relative, content);
    site.files.push_back({target, std::move(content)});
  };
  std::string mebibyte(1024 * 1024, '\0');
  for (char& c : mebibyte) c = static_cast<char>(rng());
  add("index.html", "/index.html", "<!doctype html><title>hostile</title><p>home</p>\n");
  add("small.txt", "/small.txt", "small file\n");
  add("empty.txt", "/empty.txt", "");
  add("one-mib.bin", "/one-mib.bin", mebibyte);
  add("dir/a.txt", "/dir/a.txt", std::string(70000, 'a'));
  add("dir/with space.txt", "/dir/with%20space.txt", "space\n");
  add("dir/pct%.txt", "/dir/pct%25.txt", "percent\n");
  add("dir/\xC3\xBC.txt", "/dir/%C3%BC.txt", "u umlaut\n");
  add("dir/sub/.hidden", "/dir/sub/.hidden", "hidden\n");
  add("index-dir/index.html", "/index-dir/index.html", "<p>index of a folder</p>\n");
  fs::create_directories(dir.path() / "empty-dir");
  site.directories = {"/", "/dir/", "/dir/sub/", "/index-dir/", "/empty-dir/"};
  return site;
}

std::size_t descriptorCount(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++count;
  }
  return count;
}

std::string descriptorList(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    out += "  " + it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ec).string() + "\n";
  }
  return out;
}

enum class Children { Running, Unreaped };

// The server's children of one kind, one "pid state (name) command" line each.
std::vector<std::string> childrenOf(pid_t parent, Children kind = Children::Running) {
  std::vector<std::string> children;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = orvane::testing::readText(it->path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld", &state, &ppid) != 2 || ppid != parent) continue;
    if ((state == 'Z') != (kind == Children::Unreaped)) continue;
    const std::size_t open = stat.find('(');
    std::string command = orvane::testing::readText(it->path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    children.push_back(name + " " + state + " " + stat.substr(open, close + 1 - open) + " " + command);
  }
  return children;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "  " + line + "\n";
  return out;
}

// The number after "messages": in the health answer, or -1 when the answer is not the healthy one.
long healthCount(unsigned short port) {
  const auto res = httpRequest(port, "GET", "/api/health");
  if (res.status != 200 || res.body.find("\"success\":true") == std::string::npos) return -1;
  const std::size_t at = res.body.find("\"messages\":");
  if (at == std::string::npos) return -1;
  std::size_t pos = at + 11;
  if (pos < res.body.size() && res.body[pos] == '"') ++pos;
  return std::strtol(res.body.c_str() + pos, nullptr, 10);
}

// Messages listed by /api/messages: each has exactly one "id" key, which no escaped text can imitate.
long listedCount(unsigned short port) {
  const auto res = httpRequest(port, "GET", "/api/messages");
  if (res.status != 200) return -1;
  long count = 0;
  for (std::size_t at = res.body.find("\"id\":"); at != std::string::npos; at = res.body.find("\"id\":", at + 1)) ++count;
  return count;
}

std::string sanitizerReports(const std::string& log) {
  std::string found;
  for (const char* marker : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer", "terminate called"}) {
    if (log.find(marker) != std::string::npos) found += std::string(found.empty() ? "" : ", ") + marker;
  }
  return found;
}

std::string tail(const std::string& text, std::size_t bytes = 6000) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

// Waits until the server has no children, running or ended and unreaped, and holds at most the
// given number of descriptors (so every connection, and the request it carried, has ended).
bool becomesQuiet(pid_t pid, std::size_t descriptorLimit) {
  const auto deadline = std::chrono::steady_clock::now() + kQuietPeriod;
  do {
    if (childrenOf(pid).empty() && childrenOf(pid, Children::Unreaped).empty() &&
        descriptorCount(pid) <= descriptorLimit) {
      return true;
    }
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

int stopWithSigterm(TestServer& server) {
  ::kill(server.pid(), SIGTERM);
  return server.waitExit(60s);
}

TEST(HostileClients, ServerOutlivesThemAndKeepsItsData) {
  const std::uint64_t seed = settingOr("ORVANE_HOSTILE_SEED", std::random_device{}());
  const std::uint64_t seconds = settingOr("ORVANE_HOSTILE_SECONDS", ORVANE_HOSTILE_DEFAULT_SECONDS);
  const std::uint64_t clients = std::max<std::uint64_t>(1, settingOr("ORVANE_HOSTILE_CLIENTS", kDefaultClients));
  std::cout << "hostile clients: ORVANE_HOSTILE_SEED=" << seed << " ORVANE_HOSTILE_SECONDS=" << seconds
            << " ORVANE_HOSTILE_CLIENTS=" << clients << std::endl;

  ScratchDir dir;
  Rng siteRng(seed);
  const Site site = makeSite(dir, siteRng);
  // HTTPS beside the plain port, which keeps serving the whole site; h2 is on by default.
  ScratchDir certs;
  orvane::testing::makeTestAuthority(certs.path());
  const auto tls = orvane::testing::makeCertificate(certs.path(), "server", "DNS:localhost,IP:127.0.0.1");
  fs::permissions(tls.key, fs::perms::owner_read | fs::perms::owner_write);
  const unsigned short httpsPort = orvane::testing::freePort();
  ServerOptions options;
  options.workDir = dir.path();
  options.env = {{"ORVANE_TLS_CERT", tls.certificate.string()},
                 {"ORVANE_TLS_KEY", tls.key.string()},
                 {"ORVANE_HTTPS_PORT", std::to_string(httpsPort)},
                 {"ORVANE_HTTP_REDIRECT", "off"}};
  std::optional<TestServer> server(std::in_place, options);
  const pid_t pid = server->pid();
  const unsigned short port = server->port();
  ASSERT_TRUE(server->waitForLog("TLS: ")) << server->log();

  // Every kind of work once, so that what the server makes lazily exists before the count.
  ASSERT_EQ(healthCount(port), 0) << server->log();
  EXPECT_EQ(httpRequest(port, "GET", "/small.txt").status, 200);
  EXPECT_EQ(httpRequest(port, "GET", "/api/tools/ping?host=127.0.0.1").status, 200);
  EXPECT_EQ(httpRequest(port, "GET", "/api/tools/whoami").status, 200);
  EXPECT_EQ(httpRequest(port, "HEAD", "/api/tools/speedtest").status, 200);
  // Each event loop keeps the files it served open (its open-file cache), and the descriptors are
  // counted before and after the storm: every loop serves every file and folder of the site before
  // the count. Plain connections fill the loops in order, so as many as fill them all are held open
  // at once, and each asks for the whole site, the requests one after another in one write.
  std::vector<std::string> targets = site.directories;
  for (const auto& file : site.files) targets.push_back(file.target);
  const unsigned loops = orvane::testing::eventLoopCount();
  {
    std::string everything;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      everything += "GET " + targets[i] + " HTTP/1.1\r\nHost: localhost\r\n";
      everything += i + 1 == targets.size() ? "Connection: close\r\n\r\n" : "\r\n";
    }
    // On a machine of many cores the crowd can outnumber the default allowance of descriptors.
    rlimit allowance{};
    if (::getrlimit(RLIMIT_NOFILE, &allowance) == 0 && allowance.rlim_cur < allowance.rlim_max) {
      allowance.rlim_cur = allowance.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &allowance);
    }
    std::vector<std::unique_ptr<orvane::testing::RawClient>> crowd;
    for (unsigned i = 0; i < loops * orvane::testing::connectionsPerLoop(); ++i) {
      crowd.push_back(std::make_unique<orvane::testing::RawClient>(port));
      ASSERT_TRUE(crowd.back()->connected()) << i;
    }
    for (auto& client : crowd) ASSERT_TRUE(client->send(everything));
    for (auto& client : crowd) {
      // Every request answered, then the close the last one asked for. (No file of the site holds
      // the text of a status line, but for a chance of 2^-52 in the random mebibyte.)
      const std::string answers = client->receiveAll();
      std::size_t statusLines = 0;
      for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1)) {
        ++statusLines;
      }
      ASSERT_EQ(statusLines, targets.size()) << answers.substr(0, 200);
    }
  }
  // And h2 over TLS, once per loop too (TLS connections are dealt in turn).
  for (unsigned turn = 0; turn < loops; ++turn) {
    orvane::hostile::H2Scenario warmUp;
    warmUp.requests = {{"GET", "/small.txt", &site.files[1]}};
    std::atomic<bool> never = false;
    Tally tally;
    orvane::hostile::runH2Scenario(warmUp, httpsPort, never, tally);
    ASSERT_TRUE(tally.faults.empty()) << tally.faults.front();
    ASSERT_EQ(tally.answersByStatus["h2:200"], 1u) << tally.summary();
  }
  ASSERT_TRUE(becomesQuiet(pid, std::numeric_limits<std::size_t>::max())) << joined(childrenOf(pid));
  const std::size_t descriptorsBefore = descriptorCount(pid);

  std::atomic<bool> stop = false;
  std::atomic<int> contactBudget = static_cast<int>(20 + 4 * seconds);
  std::vector<Tally> tallies(clients);
  std::vector<std::string> current(clients);
  std::mutex currentMu;
  std::vector<std::thread> threads;
  for (std::uint64_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Rng rng(seed * 1000003 + c);
      while (!stop.load()) {
        if (c % kH2Share == kH2Share - 1) {
          const auto scenario = orvane::hostile::planH2Scenario(rng, site);
          {
            std::lock_guard lock(currentMu);
            current[c] = scenario.describe();
          }
          orvane::hostile::runH2Scenario(scenario, httpsPort, stop, tallies[c]);
          continue;
        }
        const bool overTls = c % kH2Share == kTlsClient;
        const auto scenario = orvane::hostile::planScenario(rng, site, contactBudget);
        {
          std::lock_guard lock(currentMu);
          current[c] = (overTls ? "over TLS: " : "") + scenario.describe(true);
        }
        orvane::hostile::runScenario(scenario, overTls ? httpsPort : port, stop, tallies[c],
                                     overTls ? orvane::hostile::Transport::Tls : orvane::hostile::Transport::Plain);
      }
    });
  }
  int exitStatus = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end && exitStatus == -1) exitStatus = server->waitExit(200ms);
  std::string inFlight;
  if (exitStatus != -1) {
    std::lock_guard lock(currentMu);
    for (const auto& text : current) inFlight += "  " + text + "\n";
  }
  stop = true;
  for (auto& t : threads) t.join();

  Tally total;
  for (const auto& t : tallies) total.merge(t);
  std::cout << total.summary();
  for (std::size_t i = 0; i < total.faults.size() && i < 20; ++i) ADD_FAILURE() << total.faults[i];
  ASSERT_EQ(exitStatus, -1) << "the server ended during the storm, wait status " << exitStatus
                            << "; what the clients were doing:\n"
                            << inFlight << "log:\n"
                            << tail(server->log());

  // Still answering, and nothing left over once running probes have had time to end. The count is
  // read only then: a contact request a client sent whole just before it left may still be in the
  // server's hands when the storm stops, and is stored a moment later.
  ASSERT_GE(healthCount(port), 0) << tail(server->log());
  EXPECT_TRUE(becomesQuiet(pid, descriptorsBefore + kDescriptorSlack))
      << "children:\n" << joined(childrenOf(pid)) << "ended but never reaped:\n"
      << joined(childrenOf(pid, Children::Unreaped)) << "descriptors before the storm: " << descriptorsBefore
      << ", now " << descriptorCount(pid) << ":\n" << descriptorList(pid);
  const long count = healthCount(port);
  ASSERT_GE(count, 0) << tail(server->log());
  EXPECT_EQ(listedCount(port), count);
  EXPECT_GE(static_cast<std::uint64_t>(count), total.contactConfirmed) << "a message the server confirmed is gone";
  EXPECT_LE(static_cast<std::uint64_t>(count), total.contactConfirmed + total.contactMaybe)
      << "more messages than the clients can have stored";

  // An orderly stop, then the data files load again with the same messages.
  const int status = stopWithSigterm(*server);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << tail(server->log());
  EXPECT_EQ(sanitizerReports(server->log()), "") << tail(server->log(), 30000);

  server.emplace(options);
  EXPECT_EQ(healthCount(server->port()), count) << server->log();
  EXPECT_EQ(listedCount(server->port()), count);
  for (const auto& entry : fs::directory_iterator(dir.path() / "data")) {
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
  }
  const int again = stopWithSigterm(*server);
  EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << "wait status " << again << "\n" << server->log();
  EXPECT_EQ(sanitizerReports(server->log()), "") << tail(server->log(), 30000);
  if (HasFailure()) std::cout << "to repeat: ORVANE_HOSTILE_SEED=" << seed << " ORVANE_HOSTILE_SECONDS=" << seconds << "\n";
}

}  // namespace
