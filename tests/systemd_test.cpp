// The server under systemd, without systemd: listening sockets passed in as a socket unit passes
// them, the messages of a Type=notify service read from a socket of the test's own, and a hung event
// loop that stops the watchdog's keep-alives.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/receiver.hpp"
#include "support/scratch.hpp"
#include "support/tls_client.hpp"
#include "support/test_server.hpp"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A TCP socket listening on a free loopback port, as a socket unit holds it.
class ListeningSocket {
 public:
  ListeningSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 512) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ListeningSocket() { ::close(fd_); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// The service manager's end of NOTIFY_SOCKET: a datagram socket in a scratch directory.
class NotifyReceiver {
 public:
  NotifyReceiver() : path_((dir_.path() / "notify").string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  }
  ~NotifyReceiver() { ::close(fd_); }
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

  // The next message, or "" when none comes before the deadline.
  std::string next(milliseconds deadline = seconds(10)) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(deadline.count())) <= 0) return "";
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }
  // Reads messages until one equals or begins with wanted; gives it, or "" at the deadline.
  std::string await(std::string_view wanted, milliseconds deadline = seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= milliseconds(0)) return "";
      std::string message = next(left);
      if (message.empty()) return "";
      if (message.rfind(wanted, 0) == 0) return message;
    }
  }

 private:
  ScratchDir dir_;
  std::string path_;
  int fd_ = -1;
};

ServerOptions activatedOn(const ScratchDir& site, const std::vector<const ListeningSocket*>& sockets,
                          std::string names = {}) {
  auto options = servingFrom(site);
  options.port = std::to_string(sockets.front()->port());
  for (const auto* socket : sockets) options.passedSockets.push_back(socket->fd());
  options.passedNames = std::move(names);
  return options;
}

bool connects(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

TEST(SocketActivation, ServesOnThePassedSocketAndOpensNone) {
  ScratchDir site;
  site.write("page.html", "<p>page</p>");
  ListeningSocket socket;
  auto options = activatedOn(site, {&socket});
  const unsigned short ownPort = freePort();
  options.env = {{"PORT", std::to_string(ownPort)}};
  TestServer server(options);
  const auto page = httpRequest(socket.port(), "GET", "/page.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>page</p>");
  EXPECT_TRUE(server.waitForLog("Orvane server (TOON) running on http://localhost:" + std::to_string(socket.port()) +
                                "\n"))
      << server.log();
  EXPECT_NE(server.log().find("Listening sockets from systemd: port " + std::to_string(socket.port()) +
                              " for HTTP; none opened\n"),
            std::string::npos)
      << server.log();
  EXPECT_FALSE(connects(ownPort)) << "the server opened PORT as well";
  EXPECT_EQ(WEXITSTATUS(server.stop(SIGTERM)), 0);
  // The socket is still the socket unit's: it listens on after the server is gone.
  EXPECT_TRUE(connects(socket.port()));
}

// Two sockets passed in the other order, told apart by their names (LISTEN_FDNAMES): HTTPS on the
// one named https, the plain port (which redirects there) on the one named http, and neither port
// the one the settings name.
TEST(SocketActivation, NamedSocketsServeHttpsAndPlainHttp) {
  ScratchDir dir;
  dir.write("site/page.html", "<p>page</p>");
  makeTestAuthority(dir.path());
  const TlsFiles files = makeCertificate(dir.path(), "server", "DNS:localhost,IP:127.0.0.1");
  fs::permissions(files.key, fs::perms::owner_read | fs::perms::owner_write);
  ListeningSocket plain;
  ListeningSocket https;
  ServerOptions options;
  options.workDir = dir.path() / "site";
  options.port = std::to_string(plain.port());
  options.passedSockets = {https.fd(), plain.fd()};
  options.passedNames = "https:http";
  options.env = {{"ORVANE_TLS_CERT", files.certificate.string()},
                 {"ORVANE_TLS_KEY", files.key.string()},
                 {"ORVANE_HTTPS_PORT", std::to_string(freePort())},
                 {"PORT", std::to_string(freePort())}};
  TestServer server(options);
  ASSERT_TRUE(server.waitForLog("TLS: ")) << server.log();
  // The plain port redirects to the HTTPS port in use, the passed one.
  const auto redirected = httpRequest(plain.port(), "GET", "/page.html");
  EXPECT_EQ(redirected.status / 100, 3);
  EXPECT_NE(redirected.header("Location").find(":" + std::to_string(https.port()) + "/page.html"), std::string::npos)
      << redirected.raw;
  const auto secure = httpsRequest(https.port(), dir.path() / "ca.pem", "GET", "/page.html");
  EXPECT_EQ(secure.status, 200);
  EXPECT_EQ(secure.body, "<p>page</p>");
  EXPECT_NE(server.log().find("Listening sockets from systemd: port " + std::to_string(plain.port()) +
                              " for HTTP, port " + std::to_string(https.port()) + " for HTTPS; none opened\n"),
            std::string::npos)
      << server.log();
  EXPECT_NE(server.log().find("HTTPS on https://localhost:" + std::to_string(https.port()) + " with"),
            std::string::npos)
      << server.log();
  EXPECT_EQ(WEXITSTATUS(server.stop(SIGTERM)), 0);
}

// A socket unit that passes a socket the settings have no use for is refused before anything serves.
TEST(SocketActivation, AnHttpsSocketWithoutHttpsEndsTheStart) {
  ScratchDir site;
  ListeningSocket plain;
  ListeningSocket https;
  auto options = activatedOn(site, {&plain, &https}, "http:https");
  options.waitUntilReady = false;
  TestServer server(options);
  const int status = server.waitExit(seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << server.log();
  EXPECT_NE(server.log().find("Server error: systemd passed socket 4 named https (port " +
                              std::to_string(https.port()) + "), but HTTPS is off\n"),
            std::string::npos)
      << server.log();
}

// A stop with the sockets of systemd lets the requests in progress end, but does not wait for
// connections that only wait for their next request: those are closed after a short grace.
TEST(SocketActivation, AStopClosesTheConnectionsThatWaitForARequest) {
  ScratchDir site;
  ListeningSocket socket;
  TestServer server(activatedOn(site, {&socket}));
  ASSERT_EQ(httpRequest(socket.port(), "GET", "/api/health").status, 200);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(socket.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    idle.push_back(fd);
  }
  // A kept connection that has had its answer, and two that never asked.
  const std::string ask = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::send(idle[0], ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  char buffer[4096];
  ASSERT_GT(::recv(idle[0], buffer, sizeof buffer, 0), 0);
  ASSERT_TRUE(server.waitForLog("[GET] /api/health", seconds(10)));
  const auto stopped = std::chrono::steady_clock::now();
  ::kill(server.pid(), SIGTERM);
  const int status = server.waitExit(seconds(20));
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.log();
  EXPECT_LT(took, seconds(4)) << server.log();
  EXPECT_EQ(server.log().find("still open"), std::string::npos) << server.log();
  for (const int fd : idle) {
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, 0), 0) << "the connection was not closed";
    ::close(fd);
  }
}

TEST(SocketActivation, TenRestartsUnderLoadDropNoRequest) {
  ScratchDir site;
  site.write("page.html", "<p>page</p>");
  ListeningSocket socket;
  std::atomic<bool> running{true};
  std::atomic<unsigned> answered{0};
  std::atomic<unsigned> pages{0};
  std::atomic<unsigned> failed{0};
  std::string firstFailure;
  std::mutex failureMutex;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (unsigned i = 0; running; ++i) {
        const bool page = (i + static_cast<unsigned>(c)) % 2 == 0;
        const auto res = httpRequest(socket.port(), "GET", page ? "/page.html" : "/api/health");
        if (res.status == 200) {
          ++answered;
          if (page) ++pages;
        } else {
          ++failed;
          std::lock_guard lock(failureMutex);
          if (firstFailure.empty()) firstFailure = res.raw.empty() ? "(nothing received)" : res.raw;
        }
      }
    });
  }
  // The clients end before any failure is reported, so that the test's threads never outlive it.
  auto stopClients = [&] {
    running = false;
    for (auto& client : clients) {
      if (client.joinable()) client.join();
    }
  };
  unsigned before = 0;
  std::string stopFailure;
  for (int restart = 0; restart < 10 && stopFailure.empty(); ++restart) {
    TestServer server(activatedOn(site, {&socket}));
    // Each server answers some of the load before it is stopped.
    const auto end = std::chrono::steady_clock::now() + seconds(60);
    while (answered < before + 20 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
    const bool served = answered >= before + 20;
    before = answered;
    const int status = server.stop(SIGTERM);
    if (!served || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      stopFailure = "start " + std::to_string(restart + 1) + (served ? "" : " answered too few requests in 60 s") +
                    ", wait status " + std::to_string(status) + "; its log:\n" + server.log();
    }
  }
  if (!stopFailure.empty()) {
    stopClients();
    FAIL() << stopFailure;
  }
  // The last requests sent are answered by a server of their own.
  TestServer last(activatedOn(site, {&socket}));
  stopClients();
  EXPECT_EQ(failed, 0U) << firstFailure;
  EXPECT_GT(answered, 200U);
  ASSERT_EQ(WEXITSTATUS(last.stop(SIGTERM)), 0);
  // Every page served was recorded by the server that served it, and saved at its stop.
  EXPECT_EQ(countOf(readText(site.path() / "data" / "pageviews.toon"), "/page.html"), pages.load());
}

TEST(Systemd, TellsTheServiceManagerItIsReadyReloadingAndStopping) {
  ScratchDir site;
  NotifyReceiver manager;
  auto options = servingFrom(site);
  options.env = {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "300000"}};
  TestServer server(options);
  const std::string ready = manager.await("READY=1");
  EXPECT_EQ(ready, "READY=1\nSTATUS=Serving on port " + std::to_string(server.port()));
  // Keep-alives at half the interval while the loops run.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.await("WATCHDOG=1", milliseconds(2000)), "WATCHDOG=1");
  EXPECT_NE(server.log().find("Watchdog: systemd is told every 150 ms"), std::string::npos) << server.log();

  // systemctl reload: the server says so, reads again what it can, and serves on.
  ::kill(server.pid(), SIGHUP);
  EXPECT_EQ(manager.await("RELOADING=1"), "RELOADING=1");
  EXPECT_EQ(manager.await("READY=1"), "READY=1");
  EXPECT_TRUE(server.waitForLog("SIGHUP: nothing to read again (no HTTPS certificate, no access log); serving on\n"))
      << server.log();
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/health").status, 200);

  const int status = server.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(manager.await("STOPPING=1"), "STOPPING=1");
}

TEST(Systemd, OutsideSystemdNothingIsSentAndSighupStillEndsTheProcess) {
  ScratchDir site;
  TestServer server(servingFrom(site));
  const std::string log = server.log();
  EXPECT_EQ(log.find("Watchdog"), std::string::npos) << log;
  EXPECT_EQ(log.find("systemd"), std::string::npos) << log;
  const int status = server.stop(SIGHUP);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
}

#ifdef ORVANE_FAILPOINTS
TEST(Systemd, AHungEventLoopStopsTheWatchdogsKeepAlives) {
  ScratchDir site;
  NotifyReceiver manager;
  auto options = servingFrom(site);
  options.env = {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "200000"}, {"ORVANE_FAILPOINT", "event-loop-hang"}};
  options.waitUntilReady = false;
  TestServer server(options);
  ASSERT_NE(manager.await("READY=1"), "");
  ASSERT_TRUE(server.waitForLog("has not run for", seconds(10))) << server.log();
  EXPECT_NE(server.log().find("systemd is no longer told the server is alive"), std::string::npos) << server.log();
  // Nothing more once the stall is seen: systemd's WatchdogSec= then ends the service.
  std::string message;
  while (!(message = manager.next(milliseconds(100))).empty()) {
  }
  EXPECT_EQ(manager.next(milliseconds(600)), "");
  server.stop(SIGKILL);
}
#endif

}  // namespace
}  // namespace orvane::testing
