// HTTP/2 on the HTTPS port: chosen through ALPN only when turned on, the same answers as HTTP/1.1
// over TLS, page views once per stream, many streams on one connection, and clients that reset
// streams, close mid-answer or send too much leave the others served.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/receiver.hpp"
#include "support/scratch.hpp"
#include "support/test_server.hpp"
#include "support/tls_client.hpp"
#include "support/user_agents.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::countOf;
using orvane::testing::freePort;
using orvane::testing::readText;
using orvane::testing::ScratchDir;
using orvane::testing::ServerOptions;
using orvane::testing::shellOutput;
using orvane::testing::TestServer;
using orvane::testing::TlsClient;
using orvane::testing::TlsClientOptions;
using Clock = std::chrono::steady_clock;

// Debian's interpreter, which has Debian's h2 module.
constexpr const char* kPython = "/usr/bin/python3";

// A site served over HTTPS by a certificate of a test authority, with the plain port serving it too.
struct Http2Site {
  ScratchDir dir;
  fs::path certs = dir.path() / "certs";
  unsigned short httpsPort = freePort();
  orvane::testing::TlsFiles files;

  Http2Site() {
    dir.write("site/index.html", "<!doctype html><title>home</title>\n");
    std::string page;
    for (int i = 0; page.size() < 2048; ++i) page += "line " + std::to_string(i) + " of the page\n";
    page.resize(2048);
    dir.write("site/page.html", page);
    fs::create_directories(dir.path() / "site/data");
    fs::create_directories(certs);
    orvane::testing::makeTestAuthority(certs);
    files = orvane::testing::makeCertificate(certs, "server", "DNS:localhost,IP:127.0.0.1");
    fs::permissions(files.key, fs::perms::owner_read | fs::perms::owner_write);
  }

  [[nodiscard]] ServerOptions options(bool http2) const {
    ServerOptions options;
    options.workDir = dir.path() / "site";
    options.env = {{"ORVANE_TLS_CERT", files.certificate.string()},
                   {"ORVANE_TLS_KEY", files.key.string()},
                   {"ORVANE_HTTPS_PORT", std::to_string(httpsPort)},
                   {"ORVANE_HTTP_REDIRECT", "off"}};
    if (http2) options.env.emplace_back("ORVANE_HTTP2", "on");
    return options;
  }

  [[nodiscard]] fs::path authority() const { return certs / "ca.pem"; }
  [[nodiscard]] std::string url(const std::string& target) const {
    return "https://localhost:" + std::to_string(httpsPort) + target;
  }
};

void waitForHttps(const TestServer& server) { ASSERT_TRUE(server.waitForLog("TLS: ")) << server.log(); }


// An answer as curl saw it, with the fields that say something about the answer rather than about
// the connection that carried it.
struct Answer {
  std::string version;  // "2", "1.1"
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string trace;  // curl's complaints, if any
};

Answer fetch(const Http2Site& site, bool http2, const std::string& target, const std::string& extra = "") {
  ScratchDir out;
  const fs::path head = out.path() / "head";
  const fs::path body = out.path() / "body";
  Answer answer;
  answer.trace = shellOutput("curl -sS --max-time 30 --cacert " + site.authority().string() +
                               (http2 ? " --http2" : " --http1.1") + " -D " + head.string() + " -o " +
                               body.string() + " " + extra + " '" + site.url(target) + "'");
  const std::string headText = readText(head);
  std::size_t at = 0;
  bool first = true;
  while (at < headText.size()) {
    const std::size_t end = std::min(headText.find("\r\n", at), headText.size());
    const std::string line = headText.substr(at, end - at);
    at = end + 2;
    if (line.empty()) continue;
    if (first) {
      first = false;
      const auto space = line.find(' ');
      answer.version = line.substr(5, space - 5);
      answer.status = std::stoi(line.substr(space + 1, 3));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "date" || name == "connection" || name == "keep-alive" || name == "transfer-encoding") continue;
    answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  answer.body = readText(body);
  return answer;
}

TEST(Http2, AlpnChoosesH2OnlyWhenTurnedOn) {
  Http2Site site;
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    TestServer server(site.options(on));
    waitForHttps(server);
    TlsClient client(site.httpsPort, TlsClientOptions{.trusted = site.authority(), .alpn = "\x02h2\x08http/1.1"});
    ASSERT_TRUE(client.handshakeOk()) << client.failure();
    EXPECT_EQ(client.protocol(), on ? "h2" : "http/1.1");
    // curl asks for h2 and gets what the server offers.
    EXPECT_EQ(fetch(site, true, "/page.html").version, on ? "2" : "1.1");
  }
}

TEST(Http2, AnswersEqualThoseOfHttp11OverTls) {
  Http2Site site;
  TestServer server(site.options(true));
  waitForHttps(server);
  // Static files, a range, HEAD and a missing file: every field and byte alike.
  const std::vector<std::pair<std::string, std::string>> exact = {
      {"/page.html", ""}, {"/", ""}, {"/missing.html", ""}, {"/page.html", "-H 'Range: bytes=10-19'"},
      {"/page.html", "-I"}};
  for (const auto& [target, extra] : exact) {
    SCOPED_TRACE(target + " " + extra);
    const Answer h1 = fetch(site, false, target, extra);
    const Answer h2 = fetch(site, true, target, extra);
    EXPECT_EQ(h1.version, "1.1") << h1.trace;
    EXPECT_EQ(h2.version, "2") << h2.trace;
    EXPECT_EQ(h2.status, h1.status);
    EXPECT_EQ(h2.headers, h1.headers);
    // curl -I writes the head itself where the body would go.
    if (extra != "-I") {
      EXPECT_EQ(h2.body, h1.body);
    }
  }
  // The speed test's bytes are random: their number and kind are alike.
  const Answer speedH1 = fetch(site, false, "/api/tools/speedtest");
  const Answer speedH2 = fetch(site, true, "/api/tools/speedtest");
  EXPECT_EQ(speedH2.status, 200);
  EXPECT_EQ(speedH2.headers, speedH1.headers);
  EXPECT_EQ(speedH2.body.size(), 10485760u);
  EXPECT_EQ(speedH1.body.size(), 10485760u);

  const Answer health = fetch(site, true, "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers, fetch(site, false, "/api/health").headers);
  EXPECT_NE(health.body.find("\"success\":true"), std::string::npos) << health.body;

  // A message sent over h2 is stored once and listed alike by both.
  const std::string posted = fetch(site, true, "/api/contact",
                                   "-H 'Content-Type: application/json' --data-binary "
                                   "'{\"name\":\"Ana\",\"email\":\"ana@example.org\",\"message\":\"over h2\"}'")
                                 .body;
  EXPECT_NE(posted.find("\"success\":true"), std::string::npos) << posted;
  const Answer listed = fetch(site, true, "/api/messages");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(countOf(listed.body, "over h2"), 1u) << listed.body;
  const Answer listedH1 = fetch(site, false, "/api/messages");
  EXPECT_EQ(listed.headers, listedH1.headers);
  EXPECT_EQ(listed.body, listedH1.body);
  EXPECT_TRUE(server.waitForLog("[POST] /api/contact 127.0.0.1:")) << server.log();
}

TEST(Http2, EachStreamIsOnePageView) {
  Http2Site site;
  TestServer server(site.options(true));
  waitForHttps(server);
  // Five streams on one connection, as a browser sends them.
  std::string urls;
  for (int i = 0; i < 5; ++i) urls += " '" + site.url("/page.html") + "'";
  const std::string trace = shellOutput("curl -sS --no-progress-meter --max-time 30 --http2 --parallel --parallel-immediate -o /dev/null -o "
                                          "/dev/null -o /dev/null -o /dev/null -o /dev/null --cacert " +
                                          site.authority().string() + " -A '" + orvane::testing::kChromeOnWindows +
                                          "'" + urls);
  EXPECT_EQ(trace.find("curl:"), std::string::npos) << trace;
  const fs::path views = site.dir.path() / "site/data/pageviews.toon";
  const auto deadline = Clock::now() + 15s;
  while (countOf(readText(views), "/page.html") < 5 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(countOf(readText(views), "/page.html"), 5u) << readText(views);
  EXPECT_EQ(countOf(server.log(), "[GET] /page.html 127.0.0.1:"), 5u) << server.log();
}

TEST(Http2, ManyStreamsOnOneConnectionAreAllAnswered) {
  Http2Site site;
  TestServer server(site.options(true));
  waitForHttps(server);
  const std::string out = shellOutput("h2load -n 400 -c 1 -m 100 '" + site.url("/page.html") + "'");
  EXPECT_NE(out.find("400 total, 400 started, 400 done, 400 succeeded"), std::string::npos) << out;
  EXPECT_NE(out.find("status codes: 400 2xx"), std::string::npos) << out;
  // Large answers at once, each within its window.
  const std::string large = shellOutput("h2load -n 8 -c 1 -m 8 '" + site.url("/api/tools/speedtest") + "'");
  EXPECT_NE(large.find("8 total, 8 started, 8 done, 8 succeeded"), std::string::npos) << large;
}

// A client on Debian's h2 module: argv[1] the port, argv[2] the authority, argv[3] what to do.
constexpr const char* kClient = R"PY(
import socket, ssl, sys
import h2.connection, h2.events, h2.config

port, authority, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.create_default_context(cafile=authority)
context.set_alpn_protocols(['h2'])
tls = context.wrap_socket(socket.create_connection(('127.0.0.1', port), timeout=20), server_hostname='localhost')
assert tls.selected_alpn_protocol() == 'h2'
conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, validate_outbound_headers=False, normalize_outbound_headers=False))
conn.initiate_connection()

def get(path, extra=()):
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(':method', 'GET'), (':scheme', 'https'), (':authority', 'localhost'), (':path', path)] + list(extra), end_stream=True)
    return sid

status, sizes, ended, reset = {}, {}, set(), set()
def pump(until):
    while not until():
        tls.sendall(conn.data_to_send())
        data = tls.recv(65536)
        if not data:
            return False
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                status[event.stream_id] = dict(event.headers)[b':status'].decode()
            elif isinstance(event, h2.events.DataReceived):
                sizes[event.stream_id] = sizes.get(event.stream_id, 0) + len(event.data)
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                ended.add(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                reset.add(event.stream_id)
            elif isinstance(event, h2.events.ConnectionTerminated):
                return False
    tls.sendall(conn.data_to_send())
    return True

if mode == 'reset':
    big = get('/api/tools/speedtest')
    pump(lambda: sizes.get(big, 0) > 0)
    conn.reset_stream(big)
    pages = [get('/page.html') for _ in range(20)]
    pump(lambda: all(p in ended for p in pages))
    print('pages', sorted(set((status[p], sizes.get(p, 0)) for p in pages)))
elif mode == 'close':
    big = get('/api/tools/speedtest')
    pump(lambda: sizes.get(big, 0) > 100000)
    tls.close()
    print('closed')
elif mode == 'big-headers':
    fat = [('x-fat-%d' % i, 'f' * 30000) for i in range(3)]
    sid = get('/page.html', fat)
    pump(lambda: sid in ended or sid in reset)
    print('status', status.get(sid, 'reset'))
    page = get('/page.html')
    pump(lambda: page in ended)
    print('then', status[page], sizes.get(page, 0))
elif mode == 'too-many':
    sids = [get('/page.html') for _ in range(150)]
    alive = pump(lambda: len(ended) + len(reset) >= 150)
    print('refused' if reset or not alive else 'all answered')
)PY";

std::string h2Client(const Http2Site& site, const std::string& mode) {
  ScratchDir scratch;
  scratch.write("client.py", kClient);
  return shellOutput(std::string(kPython) + " " + (scratch.path() / "client.py").string() + " " +
                       std::to_string(site.httpsPort) + " " + site.authority().string() + " " + mode);
}

TEST(Http2, MisbehavingClientsLeaveTheOthersServed) {
  Http2Site site;
  TestServer server(site.options(true));
  waitForHttps(server);
  // A stream reset mid-answer: the others on its connection are answered whole.
  EXPECT_EQ(h2Client(site, "reset"), "pages [('200', 2048)]\n");
  // A connection closed mid-answer.
  EXPECT_EQ(h2Client(site, "close"), "closed\n");
  // A header block over the limit is refused; the connection goes on.
  EXPECT_EQ(h2Client(site, "big-headers"), "status 431\nthen 200 2048\n");
  // More streams than allowed at once.
  EXPECT_EQ(h2Client(site, "too-many"), "refused\n");
  const Answer after = fetch(site, true, "/page.html");
  EXPECT_EQ(after.status, 200) << after.trace;
  EXPECT_EQ(after.body.size(), 2048u);
  EXPECT_EQ(::kill(server.pid(), 0), 0);
}

}  // namespace
