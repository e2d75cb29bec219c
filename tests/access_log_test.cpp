// The access log file against the real server and a real log tool: every request of both ports
// and of HTTP/2 gets its Combined Log Format line, and Debian's GoAccess reads from the file the
// requests, statuses, agents, visitors and bytes that were sent; a rotation reopened on SIGUSR1; a
// full disk that costs lines, never answers.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/receiver.hpp"
#include "support/scratch.hpp"
#include "support/test_server.hpp"
#include "support/tls_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::countOf;
using orvane::testing::freePort;
using orvane::testing::httpRequest;
using orvane::testing::readText;
using orvane::testing::ScratchDir;
using orvane::testing::ServerOptions;
using orvane::testing::shellOutput;
using orvane::testing::TestServer;

// Each test starts a server of its own with ORVANE_ACCESS_LOG set, sends it requests, and then
// compares what reached the log with what the clients saw. The first test checks the file twice,
// as raw text and through the report GoAccess makes of it, so both the exact format and its
// meaning to a log tool are covered. The others drive the log's life by signals, a device that
// refuses writes and a path that cannot be opened. Where the file's content is checked, the server
// is stopped first, because lines are gathered before they are written.
constexpr const char* kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
constexpr const char* kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
constexpr const char* kCurl = "curl/7.88.1";

// What GoAccess made of a log: "general TOTAL VALID BANDWIDTH", then one line per status code,
// browser family (with its agents' hits summed) and host: "status 200 7", "browser Chrome 4",
// "host 203.0.113.7 9".
std::map<std::string, long> goaccessFigures(const fs::path& log, const fs::path& work) {
  const fs::path report = work / "report.json";
  // The order of the redirections matters: standard error goes to the captured pipe first, and
  // only then is standard output dropped. `ran` therefore holds GoAccess's complaints, for the
  // failure message below.
  const std::string ran = shellOutput("goaccess '" + log.string() + "' --log-format=COMBINED --no-global-config -o '" +
                                      report.string() + "' 2>&1 >/dev/null");
  // The script sits inside a double-quoted shell argument, so its own strings use single quotes.
  // It cuts a status to its first three characters, and turns spaces in a browser's name into
  // underscores, which the map keys then carry.
  const std::string figures = shellOutput(
      "python3 -c \"import json,sys\n"
      "d = json.load(open(sys.argv[1]))\n"
      "g = d['general']\n"
      "print('total', g['total_requests']); print('valid', g['valid_requests']); print('bytes', g['bandwidth'])\n"
      "for c in d['status_codes']['data']:\n"
      "  for i in c['items']: print('status', i['data'][:3], i['hits']['count'])\n"
      "for b in d['browsers']['data']: print('browser', b['data'].replace(' ', '_'), b['hits']['count'])\n"
      "for h in d['hosts']['data']: print('host', h['data'], h['hits']['count'])\n"
      "\" '" + report.string() + "'");
  std::map<std::string, long> out;
  std::size_t at = 0;
  while (at < figures.size()) {
    // On a last line without a newline `end` is npos; substr cuts the oversized count to what is
    // left, and `at` moves to the end so that the loop finishes.
    const auto end = figures.find('\n', at);
    const std::string line = figures.substr(at, end - at);
    at = end == std::string::npos ? figures.size() : end + 1;
    const auto last = line.rfind(' ');
    if (last == std::string::npos) continue;
    out[line.substr(0, last)] = std::stol(line.substr(last + 1));
  }
  // The function returns a value, so a fatal ASSERT cannot be used here; the failure is recorded
  // and the caller goes on with an empty map.
  if (out.empty()) ADD_FAILURE() << "goaccess gave nothing: " << ran << figures;
  return out;
}

// `dir` must stay the first member: `certs` and `log` are initialised from its path, and members
// are initialised in the order they are declared.
struct Site {
  ScratchDir dir;
  fs::path certs = dir.path() / "certs";
  unsigned short httpsPort = freePort();
  orvane::testing::TlsFiles files;
  fs::path log = dir.path() / "logs" / "access.log";

  Site() {
    dir.write("site/index.html", "<!doctype html><title>home</title>\n");
    // A body of known size, without a newline at its end: the 2048 in the log lines and in curl's
    // figures below comes from here.
    dir.write("site/page.html", std::string(2048, 'p'));
    fs::create_directories(dir.path() / "site/data");
    // The log's folder has to exist before the server starts, since a log that cannot be opened
    // ends the start. It lies beside the site folder, not in it.
    fs::create_directories(dir.path() / "logs");
    fs::create_directories(certs);
    orvane::testing::makeTestAuthority(certs);
    files = orvane::testing::makeCertificate(certs, "server", "DNS:localhost,IP:127.0.0.1");
    fs::permissions(files.key, fs::perms::owner_read | fs::perms::owner_write);
  }

  [[nodiscard]] ServerOptions options() const {
    ServerOptions options;
    options.workDir = dir.path() / "site";
    // With the redirect off the plain port answers requests itself, which the 200 and 404 expected
    // from it depend on.
    options.env = {{"ORVANE_TLS_CERT", files.certificate.string()},
                   {"ORVANE_TLS_KEY", files.key.string()},
                   {"ORVANE_HTTPS_PORT", std::to_string(httpsPort)},
                   {"ORVANE_HTTP_REDIRECT", "off"},
                   {"ORVANE_ACCESS_LOG", log.string()}};
    return options;
  }
};

TEST(AccessLog, GoAccessCountsTheRequestsStatusesAgentsAndBytesSent) {
  Site site;
  TestServer server(site.options());
  ASSERT_TRUE(server.waitForLog("TLS: ")) << server.log();
  long bytes = 0;  // the bodies' bytes, as the clients received them
  auto plain = [&](const char* method, const char* target, const char* agent, int status,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    // A null agent sends no User-Agent header at all, which the log shows as "-" and GoAccess
    // counts as Unknown.
    if (agent != nullptr) headers.emplace_back("User-Agent", agent);
    const auto res = httpRequest(server.port(), method, target, {}, headers);
    EXPECT_EQ(res.status, status) << method << " " << target;
    bytes += static_cast<long>(res.body.size());
  };
  // The plain port, from this machine and, through a proxy on it, from a visitor it names.
  for (int i = 0; i < 4; ++i) plain("GET", "/", kChrome, 200, {{"X-Forwarded-For", "203.0.113.7"}});
  // The quotes inside the Referer would end the quoted log field early if written as they are; the
  // check below expects each as \x22.
  for (int i = 0; i < 3; ++i) plain("GET", "/missing.html", kFirefox, 404, {{"Referer", "https://example.org/a \"b\""}});
  plain("OPTIONS", "/api/contact", kCurl, 204);
  plain("OPTIONS", "/", kCurl, 204);
  plain("GET", "/api//health", kCurl, 301);
  plain("HEAD", "/page.html", nullptr, 200);
  plain("POST", "/api/contact", kCurl, 400, {{"Content-Type", "application/json"}});
  // HTTPS, HTTP/1.1 and HTTP/2.
  for (int i = 0; i < 2; ++i) {
    const auto res = orvane::testing::httpsRequest(site.httpsPort, site.certs / "ca.pem", "GET", "/page.html",
                                                   {{"User-Agent", kFirefox}});
    EXPECT_EQ(res.status, 200);
    bytes += static_cast<long>(res.body.size());
  }
  for (int i = 0; i < 3; ++i) {
    // curl prints the body, then a line with protocol, status and size. Finding "2 200 2048" there
    // proves that HTTP/2 was really used, and lets the fixed 2048 be added to the sum.
    const std::string got = shellOutput("curl -sS --http2 --cacert '" + (site.certs / "ca.pem").string() + "' -A '" +
                                        kChrome + "' -w '\\n%{http_version} %{http_code} %{size_download}' 'https://localhost:" +
                                        std::to_string(site.httpsPort) + "/page.html'");
    EXPECT_NE(got.find("\n2 200 2048"), std::string::npos) << got;
    bytes += 2048;
  }
  // The low seven bits of a wait status hold the signal that ended the process, so zero means it
  // exited by itself.
  ASSERT_EQ(server.stop(SIGTERM) & 0x7f, 0);  // the lines still gathered are written at the stop

  const std::string lines = readText(site.log);
  // 4 + 3 on the plain port's loops, 5 single requests, 2 over HTTPS and 3 over HTTP/2 make 17.
  EXPECT_EQ(countOf(lines, "\n"), 17U) << lines;
  EXPECT_EQ(countOf(lines, "\"GET /page.html HTTP/2.0\" 200 2048 \"-\""), 3U) << lines;
  // A HEAD answer has no body, so its size is logged as "-" and adds nothing to `bytes`.
  EXPECT_EQ(countOf(lines, "\"HEAD /page.html HTTP/1.1\" 200 - \"-\" \"-\"\n"), 1U) << lines;
  EXPECT_EQ(countOf(lines, "\"https://example.org/a \\x22b\\x22\""), 3U) << lines;

  ScratchDir work;
  // Not const, because operator[] is used to read it: a key GoAccess did not report reads as 0 and
  // fails its comparison.
  auto figures = goaccessFigures(site.log, work.path());
  EXPECT_EQ(figures["total"], 17);
  EXPECT_EQ(figures["valid"], 17);
  EXPECT_EQ(figures["bytes"], bytes);
  EXPECT_EQ(figures["status 200"], 4 + 1 + 2 + 3);
  EXPECT_EQ(figures["status 404"], 3);
  EXPECT_EQ(figures["status 204"], 2);
  EXPECT_EQ(figures["status 301"], 1);
  EXPECT_EQ(figures["status 400"], 1);
  EXPECT_EQ(figures["browser Chrome"], 4 + 3);
  EXPECT_EQ(figures["browser Firefox"], 3 + 2);
  EXPECT_EQ(figures["browser Others"], 4);   // curl
  EXPECT_EQ(figures["browser Unknown"], 1);  // no User-Agent
  EXPECT_EQ(figures["host 203.0.113.7"], 4);
  // The 17 requests less the 4 whose X-Forwarded-For names another visitor.
  EXPECT_EQ(figures["host 127.0.0.1"], 13);
}

TEST(AccessLog, SigusrOneAndSighupReopenTheFileAfterARotation) {
  ScratchDir dir;
  dir.write("index.html", "home\n");
  fs::create_directories(dir.path() / "data");
  ServerOptions options = orvane::testing::servingFrom(dir);
  const fs::path log = dir.path() / "data" / "access.log";
  options.env = {{"ORVANE_ACCESS_LOG", log.string()}};
  TestServer server(options);
  ASSERT_EQ(httpRequest(server.port(), "GET", "/").status, 200);
  // A rename does not disturb an open descriptor: until it reopens the path, the server goes on
  // writing to the renamed file.
  fs::rename(log, dir.path() / "data" / "access.log.1");  // as logrotate does
  ASSERT_EQ(::kill(server.pid(), SIGUSR1), 0);
  // The next request must wait for this message, or its line could still land in access.log.1.
  ASSERT_TRUE(server.waitForLog("Access log reopened: " + log.string())) << server.log();
  ASSERT_EQ(httpRequest(server.port(), "GET", "/second").status, 404);
  // The reload (systemctl reload, logrotate's) does the same, and the server serves on.
  fs::rename(log, dir.path() / "data" / "access.log.2");
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  const auto until = std::chrono::steady_clock::now() + 10s;
  // waitForLog would be satisfied by the first reopening's message, so the messages are counted
  // until there are two.
  while (countOf(server.log(), "Access log reopened: ") < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(countOf(server.log(), "Access log reopened: "), 2U) << server.log();
  ASSERT_EQ(httpRequest(server.port(), "GET", "/third").status, 404);
  ASSERT_EQ(server.stop(SIGTERM) & 0x7f, 0);
  EXPECT_EQ(countOf(readText(dir.path() / "data" / "access.log.2"), "\"GET /second HTTP/1.1\" 404 "), 1U);
  EXPECT_EQ(countOf(readText(dir.path() / "data" / "access.log.1"), "\"GET / HTTP/1.1\" 200 5 "), 1U);
  // Only the request after the second reopening belongs in the new file; the other two were
  // rotated away with theirs.
  const std::string fresh = readText(log);
  EXPECT_EQ(countOf(fresh, "\n"), 1U) << fresh;
  EXPECT_EQ(countOf(fresh, "\"GET /third HTTP/1.1\" 404 "), 1U) << fresh;
}

TEST(AccessLog, AFullDiskCostsLinesNotAnswersAndIsSaidOnce) {
  ScratchDir dir;
  dir.write("index.html", "home\n");
  ServerOptions options = orvane::testing::servingFrom(dir);
  // Writes to /dev/full fail with "No space left on device", as on a full disk.
  options.env = {{"ORVANE_ACCESS_LOG", "/dev/full"}, {"ORVANE_METRICS_ALLOW", "127.0.0.1"}};
  TestServer server(options);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(httpRequest(server.port(), "GET", "/").status, 200);
    std::this_thread::sleep_for(300ms);  // past the writer's gathering: each round is a write of its own
  }
  const auto metrics = httpRequest(server.port(), "GET", "/metrics");
  // 3 rounds of 5 requests lose 15 lines; the request for the metrics is not yet among them.
  EXPECT_NE(metrics.body.find("orvane_access_log_lines_dropped_total 15\n"), std::string::npos) << metrics.body;
  // Several writes fail, but the message may appear only once.
  EXPECT_EQ(countOf(server.log(), "Access log: cannot write /dev/full: No space left on device"), 1U) << server.log();
}

TEST(AccessLog, AFileThatCannotBeOpenedStopsTheStart) {
  ScratchDir dir;
  ServerOptions options = orvane::testing::servingFrom(dir);
  options.env = {{"ORVANE_ACCESS_LOG", (dir.path() / "no-such-dir" / "access.log").string()}};
  // This server is meant to exit during its start, so there is no readiness to wait for.
  options.waitUntilReady = false;
  TestServer server(options);
  const int status = server.waitExit(10s);
  // An exit code can be read only from a process that exited, so a death by signal must be ruled
  // out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(server.log().find("Access log set-up failed: open " + (dir.path() / "no-such-dir" / "access.log").string() +
                              ": No such file or directory"),
            std::string::npos)
      << server.log();
}

}  // namespace
