// GET /metrics against the real server: who may read it (the owner's token, ORVANE_METRICS_ALLOW,
// nobody else, and a static path while neither is set), a scrape that Debian's promtool finds
// sound with every family present, and a real Prometheus that scrapes it on loopback.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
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
using orvane::testing::HttpResponse;
using orvane::testing::httpRequest;
using orvane::testing::readText;
using orvane::testing::ScratchDir;
using orvane::testing::ServerOptions;
using orvane::testing::shellOutput;
using orvane::testing::TestServer;
using Env = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The owner's token in the tests here that set one. The token file gets it with a final newline in
// two places and without one in the Prometheus test, and the server must accept the same bearer
// value either way.
constexpr const char* kToken = "Zx8kP2mQ9vR4tW7yB1nC5dF0gH3jL6sA_-uE";
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Gives a whole header list, so it can be passed as it is, merged with other headers, or indexed
// with [0] to take its single pair.
Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The value of the sample whose line begins with the name and labels given, or nothing.
std::optional<double> sampleOf(const std::string& text, const std::string& series) {
  // The newline in front pins the match to the start of a line, so a longer name with the same
  // ending or a comment line is not taken. The space behind ends the series, so a bare name does
  // not match one with labels. A series on the very first line is therefore found only if the
  // caller puts a newline before the text.
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  // The 2 stands for that newline and that space: in "\na 5\n" the match is at 0, the series has
  // one character, and the value begins at 0 + 1 + 2 = 3. Without a closing newline, substr simply
  // runs to the end of the text.
  const auto from = at + series.size() + 2;
  return std::stod(text.substr(from, text.find('\n', from) - from));
}

// A file that happens to be called metrics shows that the path belongs to the site as long as
// neither the token nor the list of addresses is set.
TEST(Metrics, WithNeitherSettingTheyAreAStaticPath) {
  ScratchDir dir;
  dir.write("metrics", "a file of the site\n");
  TestServer server(orvane::testing::servingFrom(dir));
  const auto res = httpRequest(server.port(), "GET", "/metrics");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "a file of the site\n");
}

TEST(Metrics, AllowedAddressesReadThemAndOthersFindAMissingPage) {
  ScratchDir dir;
  // The yardstick for a refusal is the answer of a server without the setting. It is taken in a
  // lambda so that this server is gone before the cases start their own.
  const auto missing = [&] {
    TestServer plain(orvane::testing::servingFrom(dir));
    return httpRequest(plain.port(), "GET", "/metrics");
  }();
  ASSERT_EQ(missing.status, 404);
  const struct {
    const char* allow;
    Headers headers;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", {}, true},
      {"::1, 127.0.0.0/8", {}, true},
      {"10.0.0.0/8", {}, false},
      // The visitor is the one a trusted proxy (the loopback, by default) names.
      {"198.51.100.0/24", {{"X-Forwarded-For", "198.51.100.9"}}, true},
      {"198.51.100.0/24", {{"X-Forwarded-For", "203.0.113.1"}}, false},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.1"}}, false},
      // An owner's token is not asked for, and a wrong one is no way in.
      {"10.0.0.0/8", bearer(kToken), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.allow) + (c.headers.empty() ? "" : " " + c.headers[0].second));
    ServerOptions options = orvane::testing::servingFrom(dir);
    options.env = {{"ORVANE_METRICS_ALLOW", c.allow}};
    TestServer server(options);
    for (const char* method : {"GET", "HEAD", "POST"}) {
      const auto res = httpRequest(server.port(), method, "/metrics", {}, c.headers);
      if (c.allowed) {
        EXPECT_EQ(res.status, 200) << method;
        EXPECT_EQ(res.header("Content-Type"), kContentType);
        EXPECT_EQ(res.header("Cache-Control"), "no-store");
        // An answer to HEAD has no body, so bodies are compared for GET and POST only. The newline
        // in the searched text asks for a sample line, not for the name inside a comment line.
        if (std::string_view(method) != "HEAD") {
          EXPECT_NE(res.body.find("\norvane_build_info{version=\""), std::string::npos);
        }
      } else {
        // The very answer of a missing file.
        EXPECT_EQ(res.status, 404) << method;
        if (std::string_view(method) != "HEAD") {
          EXPECT_EQ(res.body, missing.body);
        }
        EXPECT_EQ(res.header("Content-Type"), missing.header("Content-Type"));
      }
    }
  }
}

TEST(Metrics, AListThatIsNoAddressStopsTheStart) {
  ScratchDir dir;
  ServerOptions options = orvane::testing::servingFrom(dir);
  options.env = {{"ORVANE_METRICS_ALLOW", "127.0.0.1, 300.1.1.1"}};
  // The server is expected to end by itself, so waiting for it to become ready would be waiting
  // for something that does not come.
  options.waitUntilReady = false;
  TestServer server(options);
  const int status = server.waitExit(10s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The message quotes the whole list although just its second entry is bad. The comparison stops
  // at the colon and leaves the wording of the reason free.
  EXPECT_NE(server.log().find("Settings error: ORVANE_METRICS_ALLOW=\"127.0.0.1, 300.1.1.1\": "), std::string::npos)
      << server.log();
}

TEST(Metrics, TheOwnersTokenReadsThemWithTheLimitOnGuesses) {
  ScratchDir dir;
  // The token lies in a directory of its own, apart from the one being served.
  ScratchDir secrets;
  secrets.write("owner-token", std::string(kToken) + "\n");
  ServerOptions options = orvane::testing::servingFrom(dir);
  options.env = {{"ORVANE_OWNER_TOKEN_FILE", (secrets.path() / "owner-token").string()}};
  TestServer server(options);
  // Wrong guesses are counted by visitor, so the requests name one through the trusted loopback
  // proxy. A different address can then show that the limit did not spread.
  const Headers from = {{"X-Forwarded-For", "203.0.113.50"}};
  auto with = [&](Headers extra) {
    extra.insert(extra.end(), from.begin(), from.end());
    return extra;
  };
  EXPECT_EQ(httpRequest(server.port(), "GET", "/metrics", {}, from).status, 404);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/metrics", {}, with(bearer(kToken))).status, 200);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/metrics", {}, with({{"Authorization", "Basic abc"}})).status, 404);
  // The refusals look like a missing page from the first to the tenth, so the status does not tell
  // a guesser that there is a limit or that the metrics exist.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(httpRequest(server.port(), "GET", "/metrics", {}, with(bearer("wrong-token-of-enough-length-0000"))).status, 404);
  }
  // Ten refused tokens: the address is kept out, of the metrics and of the owner's routes alike.
  EXPECT_EQ(httpRequest(server.port(), "GET", "/metrics", {}, with(bearer(kToken))).status, 404);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/messages", {}, with(bearer(kToken))).status, 429);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/metrics", {}, {{"X-Forwarded-For", "203.0.113.51"}, bearer(kToken)[0]}).status,
            200);
}

// A server with every optional part that has figures: HTTPS and HTTP/2, a webhook that cannot be
// reached, the access log, the owner's token.
struct FullSite {
  // dir must stay the first member: members are initialised in the order of their declaration, and
  // certs is built from dir's path.
  ScratchDir dir;
  fs::path certs = dir.path() / "certs";
  unsigned short httpsPort = freePort();
  orvane::testing::TlsFiles files;

  // The site is a subdirectory of the scratch directory. Token, certificates and access log lie
  // beside it, outside the server's working directory.
  FullSite() {
    dir.write("site/index.html", "<!doctype html><title>home</title>\n");
    fs::create_directories(dir.path() / "site/data");
    fs::create_directories(certs);
    dir.write("owner-token", std::string(kToken) + "\n");
    fs::permissions(dir.path() / "owner-token", fs::perms::owner_read | fs::perms::owner_write);
    orvane::testing::makeTestAuthority(certs);
    files = orvane::testing::makeCertificate(certs, "server", "DNS:localhost,IP:127.0.0.1");
    fs::permissions(files.key, fs::perms::owner_read | fs::perms::owner_write);
  }

  // The redirect is off because the test also sends plain HTTP requests and expects their real
  // status. The webhook port is a free one with no listener, so the first try fails, and the pause
  // of 60000 ms keeps that message queued while the figures are read.
  [[nodiscard]] ServerOptions options() const {
    ServerOptions options;
    options.workDir = dir.path() / "site";
    options.env = {{"ORVANE_TLS_CERT", files.certificate.string()},
                   {"ORVANE_TLS_KEY", files.key.string()},
                   {"ORVANE_HTTPS_PORT", std::to_string(httpsPort)},
                   {"ORVANE_HTTP_REDIRECT", "off"},
                   {"ORVANE_OWNER_TOKEN_FILE", (dir.path() / "owner-token").string()},
                   {"ORVANE_ACCESS_LOG", (dir.path() / "access.log").string()},
                   {"ORVANE_NOTIFY_URL", "http://127.0.0.1:" + std::to_string(freePort()) + "/hook"},
                   {"ORVANE_NOTIFY_FIRST_RETRY_MS", "60000"},
                   {"ORVANE_CONTACT_HONEYPOT", "website"}};
    return options;
  }
};

TEST(Metrics, PromtoolFindsEveryFamilySound) {
  FullSite site;
  TestServer server(site.options());
  ASSERT_TRUE(server.waitForLog("TLS: ")) << server.log();
  ASSERT_EQ(httpRequest(server.port(), "POST", "/api/contact",
                        R"({"name":"Ana","email":"ana@example.org","message":"Hello"})")
                .status,
            200);
  // Waiting for the first failed try settles two figures checked below: at least one webhook
  // failure, and one message still in the queue.
  ASSERT_TRUE(server.waitForLog("not sent by webhook (try 1)")) << server.log();
  // The filled honeypot field makes this one spam. It is answered 200 like the first, so the
  // contact counter reaches 2 while the stored messages stay at 1.
  ASSERT_EQ(httpRequest(server.port(), "POST", "/api/contact",
                        R"({"name":"Bot","email":"bot@example.org","message":"Buy","website":"x"})")
                .status,
            200);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/missing").status, 404);
  EXPECT_EQ(orvane::testing::httpsRequest(site.httpsPort, site.certs / "ca.pem", "GET", "/").status, 200);
  // The check inside is an EXPECT because a fatal assertion needs a function that returns void,
  // and this lambda returns the body.
  const std::string scrape = [&] {
    const auto res = orvane::testing::httpsRequest(site.httpsPort, site.certs / "ca.pem", "GET", "/metrics", bearer(kToken));
    EXPECT_EQ(res.status, 200);
    return res.body;
  }();
  site.dir.write("scrape.txt", scrape);
  // promtool reads the scrape from standard input and its complaints are merged into the output.
  // Exactly "rc=0" thus means success without a single remark.
  const std::string checked =
      shellOutput("promtool check metrics < '" + (site.dir.path() / "scrape.txt").string() + "' 2>&1; echo \"rc=$?\"");
  EXPECT_EQ(checked, "rc=0\n") << scrape;

  // sampleOf looks for a newline before the series, so one is added for a sample that might stand
  // on the first line.
  const std::string text = "\n" + scrape;
  EXPECT_EQ(sampleOf(text, "orvane_http_requests_total{kind=\"contact\",class=\"2xx\"}"), 2.0) << scrape;
  EXPECT_EQ(sampleOf(text, "orvane_spam_total{reason=\"honeypot\"}"), 1.0);
  // The result is an optional, so comparing with 0.0 also demands that the series exists. A reason
  // that has not occurred yet must be listed with zero, not left out.
  EXPECT_EQ(sampleOf(text, "orvane_spam_total{reason=\"links\"}"), 0.0);
  EXPECT_EQ(sampleOf(text, "orvane_http_requests_total{kind=\"file\",class=\"4xx\"}"), 1.0);
  EXPECT_EQ(sampleOf(text, "orvane_http_requests_total{kind=\"file\",class=\"2xx\"}"), 1.0);
  // Two HTTPS requests were made, the page and the scrape itself. value_or(0) turns a missing
  // series into a failed comparison.
  EXPECT_GE(sampleOf(text, "orvane_tls_handshakes_total{result=\"full\"}").value_or(0), 2.0);
  EXPECT_GE(sampleOf(text, "orvane_connections_open{protocol=\"https\"}").value_or(0), 1.0);  // this very request
  // This asks whether the sample is present, not whether it is above zero: an optional holding 0.0
  // counts as true.
  EXPECT_TRUE(sampleOf(text, "orvane_connections_open{protocol=\"h2\"}"));
  const double expiry = sampleOf(text, "orvane_tls_certificate_expiry_seconds").value_or(0);
  EXPECT_GT(expiry, 86400.0);
  EXPECT_EQ(sampleOf(text, "orvane_messages_stored"), 1.0);
  EXPECT_EQ(sampleOf(text, "orvane_notify_queue_length{route=\"webhook\"}"), 1.0);
  EXPECT_GE(sampleOf(text, "orvane_notify_failures_total{route=\"webhook\"}").value_or(0), 1.0);
  EXPECT_EQ(sampleOf(text, "orvane_data_writes_failed_total{file=\"messages\"}"), 0.0);
  EXPECT_TRUE(sampleOf(text, "orvane_page_views_pending_rows"));
  EXPECT_TRUE(sampleOf(text, "orvane_start_time_seconds"));
  EXPECT_TRUE(sampleOf(text, "orvane_access_log_lines_dropped_total"));
  EXPECT_NE(scrape.find("orvane_build_info{version=\""), std::string::npos);
}

// Runs Prometheus on loopback for a test; stopped at the end.
class Prometheus {
 public:
  // The constructor writes the configuration and starts the process in the background, but does
  // not wait until it answers; that is left to waitFor.
  Prometheus(const ScratchDir& scratch, unsigned short target, const fs::path& tokenFile) : port_(freePort()) {
    const fs::path dir = scratch.path() / "prometheus";
    const fs::path config = dir / "prometheus.yml";
    // The indentation is part of the YAML. Scraping each second keeps the test short, and the
    // timeout is set along with it because it may not exceed the interval.
    std::string yml = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                      "scrape_configs:\n  - job_name: orvane\n    authorization:\n      type: Bearer\n"
                      "      credentials_file: " + tokenFile.string() + "\n"
                      "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(target) + "']\n";
    scratch.write("prometheus/prometheus.yml", yml);
    // Both output streams go to the log file, so the shell prints nothing but the process ID from
    // "echo $!".
    const std::string pid = shellOutput("prometheus --config.file='" + config.string() + "' --storage.tsdb.path='" +
                                        (dir / "tsdb").string() + "' --web.listen-address=127.0.0.1:" +
                                        std::to_string(port_) + " > '" + (dir / "prometheus.log").string() +
                                        "' 2>&1 & echo $!");
    pid_ = std::stoi(pid);
  }
  ~Prometheus() {
    ::kill(pid_, SIGTERM);
    // The process is the shell's child, not ours, so it cannot be waited for; signal 0 asks
    // whether it still exists. It has 100 polls of 50 ms, 5 s in all, to close its storage before
    // SIGKILL.
    for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    ::kill(pid_, SIGKILL);
  }
  // The destructor ends the process, so a copy would do so while the other object still needs it.
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  // The value of the query's first sample, or nothing (not up yet, no such series).
  std::optional<double> query(const std::string& promql) const {
    // With -G the encoded data becomes the query string, which lets PromQL's braces and double
    // quotes through. The expression stands in single quotes for the shell and so must not contain
    // one.
    const std::string answer = shellOutput("curl -sS --max-time 2 -G 'http://127.0.0.1:" + std::to_string(port_) +
                                           "/api/v1/query' --data-urlencode '" + "query=" + promql + "'");
    // A sample comes as a pair such as "value":[1700000000.5,"7"]. The search finds the comma and
    // quote before the 7, and the number begins two characters later. An empty result or a refused
    // connection has no such pair.
    const auto value = answer.find("\"value\":[");
    if (value == std::string::npos) return std::nullopt;
    const auto quote = answer.find(",\"", value);
    if (quote == std::string::npos) return std::nullopt;
    return std::stod(answer.substr(quote + 2, answer.find('"', quote + 2) - quote - 2));
  }

  // Waits until the query gives at least least, within the deadline.
  bool waitFor(const std::string& promql, double least, std::chrono::seconds deadline = 30s) const {
    // The steady clock keeps the deadline independent of changes to the system time. A query that
    // gives nothing is simply tried again, and one begun just before the end may overrun by curl's
    // 2 s.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (const auto got = query(promql); got && *got >= least) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

 private:
  unsigned short port_;
  int pid_ = -1;
};

TEST(Metrics, APrometheusScrapesThemAndSeesACounterMove) {
  ScratchDir dir;
  dir.write("site/index.html", "home\n");
  fs::create_directories(dir.path() / "site/data");
  dir.write("owner-token", kToken);
  ServerOptions options;
  options.workDir = dir.path() / "site";
  options.env = {{"ORVANE_OWNER_TOKEN_FILE", (dir.path() / "owner-token").string()}};
  TestServer server(options);
  // Declared after the server, so it is destroyed first: the scraper stops before its target, and
  // the directory both use goes last.
  Prometheus prometheus(dir, server.port(), dir.path() / "owner-token");
  // Prometheus itself sets "up" to 1 after a successful scrape and to 0 after a failed one, so
  // reaching 1 shows that the token was accepted.
  ASSERT_TRUE(prometheus.waitFor("up{job=\"orvane\"}", 1.0)) << readText(dir.path() / "prometheus/prometheus.log");
  const std::string series = "orvane_http_requests_total{job=\"orvane\",kind=\"file\",class=\"2xx\"}";
  // A counter is never below zero, so any sample will do: this waits for the series to appear and
  // gives "before" a real starting value.
  ASSERT_TRUE(prometheus.waitFor(series, 0.0));
  const double before = prometheus.query(series).value_or(0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(httpRequest(server.port(), "GET", "/").status, 200);
  EXPECT_TRUE(prometheus.waitFor(series, before + 5)) << prometheus.query(series).value_or(-1);
  EXPECT_TRUE(prometheus.waitFor("orvane_http_requests_total{kind=\"metrics\",class=\"2xx\"}", 1.0));
}

}  // namespace
