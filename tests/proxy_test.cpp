// The server behind Debian's nginx, configured as deploy/nginx-orvane.conf is, with visitors on two
// loopback addresses of their own: who counts as a visitor for the statistics, the contact limit and
// the owner's failed attempts. A second copy of the site's proxy appends to X-Forwarded-For
// ($proxy_add_x_forwarded_for) instead of replacing it, as many proxies do: a visitor's own forged
// entries then come first, and must change nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "support/test_server.hpp"
#include "support/user_agents.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::testing::HttpResponse;
using orvane::testing::ScratchDir;
using orvane::testing::TestServer;

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kToken = "proxy-test-owner-token-0123456789";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// nginx in the foreground with deploy/'s site twice: as it stands on one port, appending to
// X-Forwarded-For on another; both forward to the server's port.
class Nginx {
 public:
  Nginx(unsigned short upstream, const fs::path& dir) {
    std::string site = orvane::testing::readText(fs::path(ORVANE_DEPLOY_DIR) / "nginx-orvane.conf");
    replaceAll(site, "server 127.0.0.1:8080;", "server 127.0.0.1:" + std::to_string(upstream) + ";");
    replaceAll(site, "listen [::]:80;", "");
    const std::size_t serverBlock = site.find("\nserver {");
    EXPECT_NE(serverBlock, std::string::npos) << "no server block in deploy/nginx-orvane.conf";
    std::string appending = site.substr(serverBlock);
    replaceAll(appending, "X-Forwarded-For $remote_addr;", "X-Forwarded-For $proxy_add_x_forwarded_for;");
    replaceAll(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(replacingPort_) + ";");
    replaceAll(appending, "listen 80;", "listen 127.0.0.1:" + std::to_string(appendingPort_) + ";");

    fs::create_directories(dir / "tmp");
    // Started as root, nginx's workers run as another user: let them reach their files.
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir / "tmp", fs::perms::all);
    const std::string d = dir.string();
    std::ofstream(dir / "nginx.conf") << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d
                                      << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                      << "  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d
                                      << "/tmp;\n  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d
                                      << "/tmp;\n  scgi_temp_path " << d << "/tmp;\n"
                                      << site << appending << "}\n";
    const std::string conf = (dir / "nginx.conf").string();
    const char* argv[] = {kNginx, "-p", d.c_str(), "-c", conf.c_str(), "-g", "daemon off;", nullptr};
    if (::posix_spawn(&pid_, kNginx, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (orvane::testing::RawClient(replacingPort_).connected() &&
          orvane::testing::RawClient(appendingPort_).connected()) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "nginx did not start: " << orvane::testing::readText(dir / "error.log");
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);
    ::waitpid(pid_, nullptr, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  [[nodiscard]] unsigned short replacing() const { return replacingPort_; }
  [[nodiscard]] unsigned short appending() const { return appendingPort_; }

 private:
  unsigned short replacingPort_ = orvane::testing::freePort();
  unsigned short appendingPort_ = orvane::testing::freePort();
  pid_t pid_ = -1;
};

// One request on its own connection from the loopback address `from` (127.0.0.2, say) to the port.
HttpResponse requestFrom(const char* from, unsigned short port, const std::string& method, const std::string& target,
                         const std::string& body, const std::vector<std::string>& fields) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  std::string raw;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: orvane.example.org\r\nConnection: close\r\n";
    for (const std::string& field : fields) request.append(field).append("\r\n");
    if (!body.empty()) request.append("Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n");
    request.append("\r\n").append(body);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char block[4096];
      for (ssize_t n; (n = ::recv(fd, block, sizeof block, 0)) > 0;) raw.append(block, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return orvane::testing::parseResponse(raw, method == "HEAD");
}

// The largest visitors figure of the statistics' days: today's, on a server started today.
int visitorsToday(const std::string& stats) {
  static const std::regex visitors(R"("visitors":(\d+))");
  int most = -1;
  for (auto it = std::sregex_iterator(stats.begin(), stats.end(), visitors); it != std::sregex_iterator(); ++it) {
    most = std::max(most, std::stoi((*it)[1]));
  }
  return most;
}

class BehindNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kNginx)) GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs nginx-light)";
    std::ofstream(site_.path() / "index.html") << "<!doctype html><title>home</title>\n";
    std::ofstream(secrets_.path() / "owner-token") << kToken << "\n";
    ::chmod((secrets_.path() / "owner-token").c_str(), 0600);
  }

  // The visitors are 127.0.0.2 and 127.0.0.3; only nginx, which reaches the server from 127.0.0.1,
  // is a trusted proxy.
  orvane::testing::ServerOptions options() {
    orvane::testing::ServerOptions o = orvane::testing::servingFrom(site_);
    o.env = {{"ORVANE_TRUSTED_PROXIES", "127.0.0.1"},
             {"ORVANE_CONTACT_LIMIT", "2/10"},
             {"ORVANE_OWNER_TOKEN_FILE", (secrets_.path() / "owner-token").string()}};
    return o;
  }

  ScratchDir site_;
  ScratchDir secrets_;
  ScratchDir nginxDir_;
};

TEST_F(BehindNginx, TwoVisitorsOnTwoAddressesCountAsTwo) {
  TestServer server(options());
  Nginx nginx(server.port(), nginxDir_.path());
  const std::string browser = std::string("User-Agent: ") + orvane::testing::kFirefoxOnLinux;
  int forged = 0;
  // Each browser asks for the site's icon too (there is none): pages alone would be a robot's.
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    ASSERT_EQ(requestFrom(from, nginx.replacing(), "GET", "/favicon.ico", {}, {browser}).status, 404);
  }
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.2"}) {
    SCOPED_TRACE(from);
    ASSERT_EQ(requestFrom(from, nginx.replacing(), "GET", "/", {}, {browser}).status, 200);
    // The appending copy, with a new forged first entry each time, counts the same two.
    const std::string first = "X-Forwarded-For: 198.51.100." + std::to_string(++forged);
    ASSERT_EQ(requestFrom(from, nginx.appending(), "GET", "/", {}, {browser, first}).status, 200);
  }
  const std::string authorization = std::string("Authorization: Bearer ") + kToken;
  std::string stats;
  // The statistics see a view just after its answer; give them a moment.
  for (int i = 0; i < 100; ++i) {
    stats = requestFrom("127.0.0.2", nginx.replacing(), "GET", "/api/stats", {}, {authorization}).body;
    if (stats.find("\"views_today\":6") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(stats.find("\"views_today\":6"), std::string::npos) << stats;
  EXPECT_EQ(visitorsToday(stats), 2) << stats;
  // The page-view log keeps the address the server saw: nginx's.
  ASSERT_TRUE(server.stop(SIGTERM) >= 0);
  const std::string views = orvane::testing::readText(site_.path() / "data" / "pageviews.toon");
  EXPECT_EQ(views.find("127.0.0.2"), std::string::npos) << views;
  EXPECT_NE(views.find("\"127.0.0.1:"), std::string::npos) << views;
}

// Measured before: a new forged first entry per request let every message past the limit and every
// guess of the owner's token go uncounted, and ten failures sent in another's name locked that
// address out.
TEST_F(BehindNginx, ForgedFirstEntriesEscapeNeitherTheContactLimitNorTheAttemptLimit) {
  TestServer server(options());
  Nginx nginx(server.port(), nginxDir_.path());
  const std::string message = R"({"name":"Eve","email":"eve@example.org","message":"hello"})";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const HttpResponse res = requestFrom("127.0.0.2", nginx.appending(), "POST", "/api/contact", message,
                                         {"X-Forwarded-For: 203.0.113." + std::to_string(i + 1)});
    EXPECT_EQ(res.status, i < 2 ? 200 : 429) << res.raw;
  }
  EXPECT_EQ(requestFrom("127.0.0.3", nginx.appending(), "POST", "/api/contact", message, {}).status, 200)
      << "another visitor has a count of its own";

  // Ten refused guesses from 127.0.0.3, each naming 127.0.0.2 or a fresh address first.
  for (int i = 0; i < 10; ++i) {
    const std::string forged = i % 2 == 0 ? "127.0.0.2" : "192.0.2." + std::to_string(i);
    const HttpResponse res = requestFrom("127.0.0.3", nginx.appending(), "GET", "/api/messages", {},
                                         {"Authorization: Bearer wrong-" + std::to_string(i), "X-Forwarded-For: " + forged});
    ASSERT_EQ(res.status, 401) << i << res.raw;
  }
  const std::string owner = std::string("Authorization: Bearer ") + kToken;
  EXPECT_EQ(requestFrom("127.0.0.3", nginx.appending(), "GET", "/api/messages", {}, {owner, "X-Forwarded-For: 192.0.2.99"})
                .status,
            429)
      << "the guesser is kept out, whatever it names";
  EXPECT_EQ(requestFrom("127.0.0.2", nginx.appending(), "GET", "/api/messages", {}, {owner}).status, 200)
      << "the address it named is not";
  EXPECT_EQ(requestFrom("127.0.0.2", nginx.replacing(), "GET", "/api/messages", {}, {owner}).status, 200);
}

}  // namespace
