// HTTP/2 on the HTTPS port: chosen through ALPN unless turned off, the same answers as HTTP/1.1
// over TLS, page views once per stream, many streams on one connection, and clients that reset
// streams, close mid-answer or send too much leave the others served; the time limits of streams
// and connections.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <string_view>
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
using orvane::testing::shortened;
using orvane::testing::shortenTimeLimits;
using orvane::testing::shellOutput;
using orvane::testing::TestServer;
using orvane::testing::TlsClient;
using orvane::testing::TlsClientOptions;
using Clock = std::chrono::steady_clock;

// Debian's interpreter, which has Debian's h2 module.
constexpr const char* kPython = "/usr/bin/python3";

// A site served over HTTPS by a certificate of a test authority, with the plain port serving it too.
struct Http2Site {
  // Declared first because the members below are initialised in declaration order and certs is
  // built from dir.path().
  ScratchDir dir;
  fs::path certs = dir.path() / "certs";
  // Chosen once for each site, so options() and url() agree on the port, and a test that starts
  // one server after another on the same site reuses it.
  unsigned short httpsPort = freePort();
  orvane::testing::TlsFiles files;

  // Everything is on disk when the constructor returns, so a test can start a server from
  // options() straight away. The authority comes before the server certificate, and both go into
  // certs, where authority() finds the file that clients are told to trust.
  Http2Site() {
    dir.write("site/index.html", "<!doctype html><title>home</title>\n");
    std::string page;
    // The loop stops at the first whole line that reaches 2048 bytes or more. Ten lines of 19
    // bytes, ninety of 20 and three of 21 make 2053, and the resize below drops the last five. The
    // exact size matters: many tests expect 2048, both here and in what the Python clients print.
    for (int i = 0; page.size() < 2048; ++i) page += "line " + std::to_string(i) + " of the page\n";
    page.resize(2048);
    dir.write("site/page.html", page);
    // options() makes site the server's working directory, and EachStreamIsOnePageView reads
    // pageviews.toon from this data directory under it.
    fs::create_directories(dir.path() / "site/data");
    fs::create_directories(certs);
    orvane::testing::makeTestAuthority(certs);
    // The names must cover what clients check: url() and both Python clients verify the name
    // localhost, even though the Python clients connect to 127.0.0.1.
    files = orvane::testing::makeCertificate(certs, "server", "DNS:localhost,IP:127.0.0.1");
    // Replaces the key's permissions rather than adding to them, which leaves mode 0600: nothing
    // for group or others.
    fs::permissions(files.key, fs::perms::owner_read | fs::perms::owner_write);
  }

  // http2: as by default (h2 offered), or with ORVANE_HTTP2=off.
  [[nodiscard]] ServerOptions options(bool http2) const {
    ServerOptions options;
    options.workDir = dir.path() / "site";
    options.env = {{"ORVANE_TLS_CERT", files.certificate.string()},
                   {"ORVANE_TLS_KEY", files.key.string()},
                   {"ORVANE_HTTPS_PORT", std::to_string(httpsPort)},
                   {"ORVANE_HTTP_REDIRECT", "off"}};
    // With http2 true the variable is left out instead of being set to on, so those tests run on
    // the server's own default. AlpnChoosesH2UnlessTurnedOff relies on this to append a value of
    // its own without a second entry for the same name.
    if (!http2) options.env.emplace_back("ORVANE_HTTP2", "off");
    return options;
  }

  [[nodiscard]] fs::path authority() const { return certs / "ca.pem"; }
  // The host must be localhost to match the certificate. The target is appended as it stands, and
  // callers put the result between single quotes in a shell command, so it must not contain one
  // itself.
  [[nodiscard]] std::string url(const std::string& target) const {
    return "https://localhost:" + std::to_string(httpsPort) + target;
  }
};

// Call this before the first client starts, since a connection made before the HTTPS port is open
// would fail. It returns void because ASSERT_TRUE leaves its function with a plain return; on a
// timeout the test is marked failed and the server's log is printed.
void waitForHttps(const TestServer& server) { ASSERT_TRUE(server.waitForLog("TLS: ")) << server.log(); }


// An answer as curl saw it, with the fields that say something about the answer rather than about
// the connection that carried it.
struct Answer {
  std::string version;  // "2", "1.1"
  // Stays 0 when no status line was read, for instance when curl could not connect, so comparing
  // it with a real status fails and trace tells why.
  int status = 0;
  // Being a map, it compares without regard to the order in which the fields were sent; a name
  // that comes twice keeps its last value.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string trace;  // curl's complaints, if any
};

// Runs curl once, on a connection of its own, with the head and the body going to separate files
// in a scratch directory that is gone on return. The head is then parsed and the body taken byte
// for byte. target is put between single quotes, but extra goes into the command unquoted so that
// it can hold several arguments; callers quote inside it where needed, as with the Range header.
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
    // The min handles a last line without CRLF. With a bare npos, end + 2 would wrap round to 1
    // and the scan would start again near the beginning; capped at the size, it steps past the end
    // and the loop stops.
    const std::size_t end = std::min(headText.find("\r\n", at), headText.size());
    const std::string line = headText.substr(at, end - at);
    at = end + 2;
    if (line.empty()) continue;
    if (first) {
      first = false;
      // The version runs from just after "HTTP/" to the first space, and the status is the three
      // digits after it. "HTTP/1.1 200 OK" has its space at 8, giving "1.1" and 200; "HTTP/2 200"
      // has it at 6, giving "2" and 200.
      const auto space = line.find(' ');
      answer.version = line.substr(5, space - 5);
      answer.status = std::stoi(line.substr(space + 1, 3));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // HTTP/2 sends field names in lower case while HTTP/1.1 allows any case, so the two can be
    // compared only after this. The lambda takes unsigned char because tolower is undefined for
    // negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // The date can differ between two requests a moment apart, and HTTP/2 forbids the other three,
    // so keeping them would make equal answers look different.
    if (name == "date" || name == "connection" || name == "keep-alive" || name == "transfer-encoding") continue;
    answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  answer.body = readText(body);
  return answer;
}

TEST(Http2, AlpnChoosesH2UnlessTurnedOff) {
  Http2Site site;
  for (const char* setting : {"", "on", "off"}) {
    SCOPED_TRACE(setting);
    const bool on = std::string_view(setting) != "off";
    // options(true) leaves ORVANE_HTTP2 unset, so the line below is the only place that sets it,
    // and an empty setting leaves it unset. The server lives for one round of the loop, which lets
    // the next round use the same port.
    auto options = site.options(true);
    if (*setting != '\0') options.env.emplace_back("ORVANE_HTTP2", setting);
    TestServer server(options);
    waitForHttps(server);
    // ALPN names are each preceded by a length byte: 2 for h2 and 8 for http/1.1. The client
    // offers both in every round, so what changes the outcome is the server's setting and not the
    // offer.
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
    // The two version checks show that curl really spoke both protocols; without them a fallback
    // to HTTP/1.1 would compare that protocol with itself and pass. The status is compared only
    // between the two, so the missing file needs no expected value here.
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
  // This is 10 MiB, 10 × 1048576. Since the contents are random, the size is what shows that
  // nothing was cut off or sent twice.
  EXPECT_EQ(speedH2.body.size(), 10485760u);
  EXPECT_EQ(speedH1.body.size(), 10485760u);

  const Answer health = fetch(site, true, "/api/health");
  EXPECT_EQ(health.status, 200);
  // Only the fields are compared with HTTP/1.1; the body is checked on its own for the success
  // flag.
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
  // A count of one, not merely a match, so a message stored twice would fail.
  EXPECT_EQ(countOf(listed.body, "over h2"), 1u) << listed.body;
  const Answer listedH1 = fetch(site, false, "/api/messages");
  EXPECT_EQ(listed.headers, listedH1.headers);
  // The two listings can be compared byte for byte because nothing is posted between them.
  EXPECT_EQ(listed.body, listedH1.body);
  // Waits for the line instead of reading the log once, since the client may have its answer
  // before the line is written.
  EXPECT_TRUE(server.waitForLog("[POST] /api/contact 127.0.0.1:")) << server.log();
}

TEST(Http2, EachStreamIsOnePageView) {
  Http2Site site;
  TestServer server(site.options(true));
  waitForHttps(server);
  // Five streams on one connection, as a browser sends them.
  std::string urls;
  for (int i = 0; i < 5; ++i) urls += " '" + site.url("/page.html") + "'";
  // Each URL needs its own -o, so there are five of them; a body without one would go to standard
  // output and end up in trace. Both the URLs and the user agent are quoted against the shell.
  const std::string trace = shellOutput("curl -sS --no-progress-meter --max-time 30 --http2 --parallel --parallel-immediate -o /dev/null -o "
                                          "/dev/null -o /dev/null -o /dev/null -o /dev/null --cacert " +
                                          site.authority().string() + " -A '" + orvane::testing::kChromeOnWindows +
                                          "'" + urls);
  // -sS hides the progress meter but keeps error messages, which begin with "curl:", so finding
  // none means that no transfer failed.
  EXPECT_EQ(trace.find("curl:"), std::string::npos) << trace;
  const fs::path views = site.dir.path() / "site/data/pageviews.toon";
  const auto deadline = Clock::now() + 15s;
  while (countOf(readText(views), "/page.html") < 5 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // The loop above ends as soon as five views are there, or at its deadline. The extra pause gives
  // a surplus sixth one time to appear, so the exact counts below catch a view counted twice as
  // well as one that is missing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(countOf(readText(views), "/page.html"), 5u) << readText(views);
  EXPECT_EQ(countOf(server.log(), "[GET] /page.html 127.0.0.1:"), 5u) << server.log();
}

TEST(Http2, ManyStreamsOnOneConnectionAreAllAnswered) {
  Http2Site site;
  TestServer server(site.options(true));
  waitForHttps(server);
  // One connection (-c 1) carries 400 requests with up to 100 streams open at once (-m 100), so
  // streams must finish and make room for later ones.
  const std::string out = shellOutput("h2load -n 400 -c 1 -m 100 '" + site.url("/page.html") + "'");
  EXPECT_NE(out.find("400 total, 400 started, 400 done, 400 succeeded"), std::string::npos) << out;
  // h2load also counts 3xx answers as succeeded, so this second check is what rules out redirects.
  EXPECT_NE(out.find("status codes: 400 2xx"), std::string::npos) << out;
  // Large answers at once, each within its window.
  const std::string large = shellOutput("h2load -n 8 -c 1 -m 8 '" + site.url("/api/tools/speedtest") + "'");
  // Eight answers of 10 MiB are 80 MiB sharing one connection's flow control; all eight succeed
  // only if none is left waiting for good behind the others.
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

// Runs a client script with the site's port and authority, then the arguments; gives what it printed.
std::string runClient(const Http2Site& site, const char* script, const std::string& arguments) {
  // Holds the script until shellOutput has collected its output, and is removed afterwards.
  ScratchDir scratch;
  scratch.write("client.py", script);
  // The port and the authority become argv[1] and argv[2]. The arguments are not quoted, so the
  // shell splits them at spaces: "upload announced" arrives as argv[3] and argv[4], and "hang-up
  // body reset" as three.
  return shellOutput(std::string(kPython) + " " + (scratch.path() / "client.py").string() + " " +
                     std::to_string(site.httpsPort) + " " + site.authority().string() + " " + arguments);
}

std::string h2Client(const Http2Site& site, const std::string& mode) { return runClient(site, kClient, mode); }

// Conn.read() takes one frame, a 9-byte header whose first three bytes are the payload length and
// then the payload, records what it says, and acknowledges SETTINGS and PING. It gives each DATA
// length back to both the stream's and the connection's window, or long answers would stall. A
// header block changes the hpack encoder's state, so blocks must be sent in the order block() made
// them. until() gives False when the connection ends first; a mode then prints None where a value
// is lacking, which the tests see as different text.
constexpr const char* kFrameClient = R"PY(
# A client that writes HTTP/2 frames itself (hpack for the header blocks): argv[1] the port, argv[2]
# the authority, argv[3] what to do, then that mode's own arguments.
import select, socket, ssl, struct, sys, time
import hpack

port, authority, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
DATA, HEADERS, RST, SETTINGS, PING, GOAWAY, WINDOW, CONT = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS = 1, 4
PREFACE = b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'

def connect():
    context = ssl.create_default_context(cafile=authority)
    context.set_alpn_protocols(['h2'])
    tls = context.wrap_socket(socket.create_connection(('127.0.0.1', port), timeout=200), server_hostname='localhost')
    assert tls.selected_alpn_protocol() == 'h2'
    return tls

def frame(kind, flags, sid, payload=b''):
    return struct.pack('>I', len(payload))[1:] + bytes([kind, flags]) + struct.pack('>I', sid) + payload

def settings(pairs=()):
    return frame(SETTINGS, 0, 0, b''.join(struct.pack('>HI', k, v) for k, v in pairs))

class Conn:
    def __init__(self, tls):
        self.tls, self.buf, self.enc, self.dec = tls, b'', hpack.Encoder(), hpack.Decoder()
        self.status, self.body, self.ended, self.reset, self.goaway = {}, {}, set(), {}, None
        self.window = 65535
        self.windows = {}
        self.pings = 0
    def send(self, data):
        self.tls.sendall(data)
    def block(self, method, path, extra=()):
        return self.enc.encode([(':method', method), (':scheme', 'https'), (':authority', 'localhost'), (':path', path)] + list(extra))
    def request(self, sid, method, path, extra=(), end=True):
        self.send(frame(HEADERS, END_HEADERS | (END_STREAM if end else 0), sid, self.block(method, path, extra)))
    # One frame, or None when the connection ended (or nothing came within the timeout).
    def read(self, timeout=None):
        self.tls.settimeout(timeout if timeout is not None else 200)
        try:
            while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], 'big'):
                data = self.tls.recv(65536)
                if not data:
                    return None
                self.buf += data
        except (socket.timeout, ConnectionError, ssl.SSLError, OSError):
            return None
        length = int.from_bytes(self.buf[:3], 'big')
        kind, flags, sid = self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], 'big') & 0x7fffffff
        payload, self.buf = self.buf[9:9 + length], self.buf[9 + length:]
        if kind == HEADERS:
            fields = dict((k.decode() if isinstance(k, bytes) else k, v) for k, v in self.dec.decode(payload))
            if ':status' in fields:
                self.status[sid] = str(fields[':status'])
        elif kind == DATA:
            self.body[sid] = self.body.get(sid, 0) + length
            if length:
                self.send(frame(WINDOW, 0, 0, struct.pack('>I', length)) + frame(WINDOW, 0, sid, struct.pack('>I', length)))
        elif kind == RST:
            self.reset[sid] = int.from_bytes(payload[:4], 'big')
        elif kind == GOAWAY:
            self.goaway = int.from_bytes(payload[4:8], 'big')
        elif kind == SETTINGS and not flags & 1:
            self.send(frame(SETTINGS, 1, 0))
        elif kind == PING and not flags & 1:
            self.send(frame(PING, 1, 0, payload))
        elif kind == PING:
            self.pings += 1
        elif kind == WINDOW and sid == 0:
            self.window += int.from_bytes(payload[:4], 'big')
        elif kind == WINDOW:
            self.windows[sid] = self.windows.get(sid, 0) + int.from_bytes(payload[:4], 'big')
        if kind in (HEADERS, DATA) and flags & END_STREAM:
            self.ended.add(sid)
        return kind, flags, sid, payload
    # Reads what has come already, without waiting.
    def drain(self):
        while self.tls.pending() or select.select([self.tls], [], [], 0)[0]:
            if self.read(5) is None:
                return False
        return True
    # Reads until done() or the connection ends; False when it ended first.
    def until(self, done, timeout=None):
        while not done():
            if self.read(timeout) is None:
                return False
        return True

def opened(extra_settings=()):
    tls = connect()
    c = Conn(tls)
    c.send(PREFACE + settings(extra_settings))
    return c

start = time.monotonic()
def since():
    return int(time.monotonic() - start + 0.5)

if mode == 'header-limit':
    # An answered stream, then a header block that never ends: the stream is reset at the header
    # limit and the connection ends with GOAWAY.
    c = opened()
    c.request(1, 'GET', '/page.html')
    c.until(lambda: 1 in c.ended)
    start = time.monotonic()
    c.send(frame(HEADERS, END_STREAM, 3, c.block('GET', '/page.html')))
    c.until(lambda: 3 in c.reset)
    print('answered', c.status.get(1), c.body.get(1), 'reset', c.reset.get(3), 'after', since())
    c.until(lambda: c.goaway is not None)
    print('goaway', c.goaway)
elif mode == 'body-limit':
    c = opened()
    c.request(1, 'POST', '/api/contact', [('content-type', 'application/json')], end=False)
    c.send(frame(DATA, 0, 1, b'{"name":'))
    c.request(3, 'GET', '/page.html')
    c.until(lambda: 3 in c.ended)
    print('answered', c.status.get(3), c.body.get(3))
    c.until(lambda: 1 in c.reset)
    print('reset', c.reset.get(1), 'after', since())
    c.request(5, 'GET', '/api/health')
    c.until(lambda: 5 in c.ended)
    print('then', c.status.get(5))
elif mode == 'idle':
    c = opened()
    c.request(1, 'GET', '/page.html')
    c.until(lambda: 1 in c.ended)
    start = time.monotonic()
    c.until(lambda: c.goaway is not None)
    print('goaway', c.goaway, 'after', since())
elif mode == 'window-shut':
    # No window for any stream but the one it opens by hand: the shut one is reset at the write limit.
    c = opened([(4, 0)])
    c.request(1, 'GET', '/page.html')
    c.request(3, 'GET', '/page.html')
    c.send(frame(WINDOW, 0, 3, struct.pack('>I', 65535)))
    c.until(lambda: 3 in c.ended)
    print('answered', c.status.get(3), c.body.get(3))
    c.until(lambda: 1 in c.reset)
    print('reset', c.reset.get(1), 'after', since(), 'body', c.body.get(1, 0))
elif mode == 'preface-dribble':
    tls = connect()
    for byte in PREFACE + settings():
        try:
            tls.sendall(bytes([byte]))
        except OSError:
            break
        tls.settimeout(1)
        try:
            if tls.recv(65536) == b'':
                break
        except socket.timeout:
            pass
        except (OSError, ssl.SSLError):
            break
    print('dropped after', since())
elif mode == 'upload':
    # 10 MiB to the contact form, within the windows the server gives, until it says no.
    announce = sys.argv[4] == 'announced'
    c = opened()
    total = 10 << 20
    extra = [('content-type', 'application/json')] + ([('content-length', str(total))] if announce else [])
    c.request(1, 'POST', '/api/contact', extra, end=False)
    sent, window = 0, 65535
    while sent < total and 1 not in c.reset and c.goaway is None:
        n = min(16384, total - sent, c.window, window + c.windows.get(1, 0))
        if n <= 0:
            if c.read(20) is None:
                break
            continue
        c.send(frame(DATA, END_STREAM if sent + n == total else 0, 1, b'x' * n))
        sent, c.window, window = sent + n, c.window - n, window - n
        if not c.drain():
            break
    c.until(lambda: 1 in c.reset or 1 in c.ended, 20)
    print('status', c.status.get(1), 'reset', c.reset.get(1), 'stopped early', sent < total // 2)
    c.request(3, 'GET', '/api/health')
    c.until(lambda: 3 in c.ended, 20)
    print('then', c.status.get(3))
elif mode == 'rapid-reset':
    # Streams opened and reset at once, fifty at a time, each batch followed by a PING whose answer
    # says the server has read it.
    c = opened()
    sid, batches = 1, 0
    while batches < 200 and c.goaway is None:
        batch = b''
        for _ in range(50):
            batch += frame(HEADERS, END_HEADERS | END_STREAM, sid, c.block('GET', '/page.html')) + frame(RST, 0, sid, struct.pack('>I', 8))
            sid += 2
        try:
            c.send(batch + frame(PING, 0, 0, struct.pack('>Q', batches)))
        except OSError:
            break
        batches += 1
        pings = c.pings
        if not c.until(lambda: c.pings > pings or c.goaway is not None, 20):
            break
    print('goaway', c.goaway, 'after', batches * 50, 'streams')
elif mode == 'hang-up':
    moment, how = sys.argv[4], sys.argv[5]
    def leave(tls):
        if how == 'reset':
            tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        tls.close()
    if moment == 'preface':
        tls = connect()
        tls.sendall(PREFACE[:10])
        leave(tls)
    else:
        c = opened()
        if moment == 'headers':
            f = frame(HEADERS, END_HEADERS | END_STREAM, 1, c.block('GET', '/page.html'))
            c.send(f[:len(f) // 2])
        elif moment == 'body':
            c.request(1, 'POST', '/api/contact', [('content-type', 'application/json'), ('content-length', '100')], end=False)
            c.send(frame(DATA, 0, 1, b'{"name":"Ana",'))
        elif moment == 'handler':
            c.request(1, 'GET', '/api/tools/ping?host=127.0.0.1')
            time.sleep(0.5)
        elif moment == 'answer':
            c.request(1, 'GET', '/api/tools/speedtest')
            c.until(lambda: c.body.get(1, 0) > 100000, 20)
        leave(c.tls)
    print('left')
)PY";

// arguments starts with the mode, followed by that mode's own words where it takes any, separated
// by spaces.
std::string frameClient(const Http2Site& site, const std::string& arguments) {
  return runClient(site, kFrameClient, arguments);
}

// The whole seconds a mode printed after the word "after" (-1 when it printed none).
int secondsAfter(const std::string& out) {
  // Takes the first " after " in the output and skips its seven characters; atoi then stops at the
  // first character that is not a digit. "reset 8 after 60 body 0" gives 60.
  const std::size_t at = out.find(" after ");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
}

// The time limits of the streams and of the connection, each met by a client of its own at once
// (the longest, the idle limit, takes two minutes); meanwhile other visitors are served. RST_STREAM
// codes: 8 CANCEL; GOAWAY 0 NO_ERROR.
TEST(Http2, TimeLimitsResetTheirStreamsAndEndIdleConnectionsWhileOthersAreServed) {
  Http2Site site;
  auto options = site.options(true);
  // Must come before the server starts, because the limits travel in its options. The pauses and
  // expected limits below go through shortened(), so they shrink along with them; changing only
  // one side breaks the timing checks.
  shortenTimeLimits(options);
  TestServer server(options);
  waitForHttps(server);
  struct Case {
    const char* mode;
    std::string expected;  // "{s}" where the seconds after the limit's start stand
    int seconds;           // the limit (before shortenTimeLimits)
  };
  const std::vector<Case> cases = {
      // A header block that never ends: its stream is reset at the header limit, after the stream
      // before it was answered; nothing else can come on that connection, which ends.
      {"header-limit", "answered 200 2048 reset 8 after {s}\ngoaway 0\n", 30},
      // A body that never ends: reset at the body limit; the others on the connection are answered,
      // before and after.
      {"body-limit", "answered 200 2048\nreset 8 after {s}\nthen 200\n", 60},
      // An answer whose window never opens: reset at the write limit, the stream beside it answered.
      {"window-shut", "answered 200 2048\nreset 8 after {s} body 0\n", 60},
      // Idle after its answer: GOAWAY at the idle limit.
      {"idle", "goaway 0 after {s}\n", 120},
      // The preface and SETTINGS a byte a second: dropped at the header limit.
      {"preface-dribble", "dropped after {s}\n", 30},
  };
  // Declared after site, so it is destroyed first. The destructor of a future from std::async
  // waits for its thread, so site outlives the clients that use it by reference, even when the
  // test ends early.
  std::vector<std::future<std::string>> runs;
  for (const auto& c : cases) {
    // launch::async gives each client a thread of its own at once, so the limits run side by side
    // and the test lasts about as long as the longest one, not their sum. mode is copied into the
    // lambda and points to a string literal, so the thread does not depend on the loop variable.
    runs.push_back(std::async(std::launch::async, [&site, mode = c.mode] { return frameClient(site, mode); }));
  }
  // Before shortening, these fetches come after about 20, 40, 60 and 80 seconds, around the limits
  // of 30 and 60, so they are made while some clients are still hanging and others are being cut
  // off.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(shortened(20s));
    const Answer page = fetch(site, true, "/page.html");
    EXPECT_EQ(page.status, 200) << page.trace;
    EXPECT_EQ(page.body.size(), 2048u);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].mode);
    // Waits for this client to finish. The results are taken in the order of the cases, whichever
    // ends first.
    const std::string out = runs[i].get();
    const int seconds = secondsAfter(out);
    // Cast down to whole seconds because the scripts print whole seconds, while a shortened limit
    // may be finer.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(shortened(std::chrono::seconds(cases[i].seconds)));
    // The script rounds to the nearest second and its clock does not start at the same instant as
    // the server's, hence one second of leeway below and three above: a limit of 30 accepts 29 to
    // 33. The -1 for output without a time falls below the range for any limit of a second or
    // more.
    EXPECT_GE(seconds, limit.count() - 1) << out;
    EXPECT_LE(seconds, limit.count() + 3) << out;
    std::string expected = cases[i].expected;
    // The measured time is put into the expected text, so the comparison below is about everything
    // except the time, which was judged above. Each case must contain "{s}": without it find gives
    // npos and replace throws.
    expected.replace(expected.find("{s}"), 3, std::to_string(seconds));
    EXPECT_EQ(out, expected);
  }

  EXPECT_EQ(fetch(site, true, "/page.html").status, 200);
  // Ending a stream or a connection at its limit is normal operation and must not be logged as an
  // error.
  EXPECT_EQ(server.log().find("connection ended by an error"), std::string::npos) << server.log();
}

// A client that leaves at an unlucky moment, closing or resetting its connection: mid-preface,
// mid-HEADERS, mid-body of a POST, while its stream's handler runs, and mid-answer. The server goes
// on answering and logs each request it began once.
TEST(Http2, HangUpsAtUnluckyMomentsLeaveTheServerAnswering) {
  Http2Site site;
  TestServer server(site.options(true));
  waitForHttps(server);
  // Five moments in two ways make ten connections, so each moment happens twice; the counts of 2
  // after the loops come from that.
  for (const char* moment : {"preface", "headers", "body", "handler", "answer"}) {
    for (const char* how : {"close", "reset"}) {
      SCOPED_TRACE(std::string(moment) + " " + how);
      // The script prints "left" as its last act, so any other output means that it failed before
      // it could hang up at the chosen moment.
      EXPECT_EQ(frameClient(site, std::string("hang-up ") + moment + " " + how), "left\n");
      // Asked over a new connection after every hang-up, so a failure points to the moment and the
      // way named by SCOPED_TRACE.
      const Answer health = fetch(site, true, "/api/health");
      EXPECT_EQ(health.status, 200) << health.trace;
    }
  }
  const auto deadline = Clock::now() + 15s;
  // The client leaves half a second after asking for the ping, so its handler may still be running
  // and its log line may come later than the hang-up. The pause after the loop lets a request
  // logged twice show itself.
  while (countOf(server.log(), "[GET] /api/tools/ping?host=127.0.0.1 ") < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(countOf(server.log(), "[GET] /api/tools/ping?host=127.0.0.1 "), 2u) << server.log();
  EXPECT_EQ(countOf(server.log(), "[GET] /api/tools/speedtest "), 2u) << server.log();
  // The mid-HEADERS client sends only the first half of its frame, so no request for the page is
  // ever complete.
  EXPECT_EQ(countOf(server.log(), "[GET] /page.html "), 0u) << server.log();
  // The client sends 14 of the 100 body bytes it announced, so the post never becomes a whole
  // request and must not be logged.
  EXPECT_EQ(countOf(server.log(), "/api/contact"), 0u) << server.log();
  EXPECT_EQ(server.log().find("connection ended by an error"), std::string::npos) << server.log();
  // Signal 0 delivers nothing and only asks whether the process exists; 0 means that it does.
  EXPECT_EQ(::kill(server.pid(), 0), 0);
}

// 10 MiB to the contact form, with its length announced or not: 413 once the body limit is passed
// (at once when announced), then the stream is reset (NO_ERROR) so the client stops sending, and
// the connection goes on serving.
TEST(Http2, AnUploadOverTheLimitIsRefusedAndStoppedWhileTheConnectionGoesOn) {
  Http2Site site;
  TestServer server(site.options(true));
  waitForHttps(server);
  // The word becomes the script's argv[4]. "announced" adds a content-length field of 10 MiB; with
  // "streamed" the server can learn the size only by counting what arrives.
  for (const char* how : {"announced", "streamed"}) {
    SCOPED_TRACE(how);
    // "stopped early True" means that fewer than 5242880 bytes, half the upload, had been sent
    // when the client stopped. The final 200 answers a health request on stream 3 of the same
    // connection, which shows that only the upload's stream was ended.
    EXPECT_EQ(frameClient(site, std::string("upload ") + how), "status 413 reset 0 stopped early True\nthen 200\n");
  }
  // The listing holds no entry, so neither refused upload was stored in part.
  EXPECT_EQ(fetch(site, true, "/api/messages").body.find("\"id\""), std::string::npos);
}

// A client that opens streams and resets them at once, as fast as it can, loses its connection
// (nghttp2's limit on resets: GOAWAY 2) after about a thousand; another connection meanwhile is
// served whole, and the reset streams cost no handler.
TEST(Http2, RapidResetsEndTheirConnectionWhileAnotherIsServed) {
  Http2Site site;
  TestServer server(site.options(true));
  waitForHttps(server);
  // Runs beside the h2load below, which keeps this thread busy until it is done. site is captured
  // by reference and outlives the future, whose destructor waits for the client.
  auto rapid = std::async(std::launch::async, [&site] { return frameClient(site, "rapid-reset"); });
  // Asks for /api/health and not the page, so that its 2000 requests do not enter the count of
  // page requests further down.
  const std::string other = shellOutput("h2load -n 2000 -c 1 -m 10 '" + site.url("/api/health") + "'");
  const std::string out = rapid.get();
  // "goaway 2 after " is 15 characters long, so the number of streams starts at offset 15.
  EXPECT_EQ(out.substr(0, 15), "goaway 2 after ") << out;
  const int streams = std::atoi(out.c_str() + 15);
  // The script counts in batches of 50 and includes the one during which it was stopped, so 1000
  // to 1200 means 20 to 24 batches. It would give up by itself after 200 batches, or 10000
  // streams, and then print None as the code.
  EXPECT_GE(streams, 1000) << out;
  EXPECT_LE(streams, 1200) << out;
  EXPECT_NE(other.find("2000 total, 2000 started, 2000 done, 2000 succeeded"), std::string::npos) << other;
  // Over a thousand page requests were opened, so fewer than 100 log lines show that nearly all
  // were dropped before a handler ran; a few may get through before their reset is read. The fetch
  // below comes after this count so as not to add to it.
  EXPECT_LT(countOf(server.log(), "[GET] /page.html "), 100u);
  EXPECT_EQ(fetch(site, true, "/page.html").status, 200);
}

// Clients that ask for answers and never let them through: argv[1] the port, argv[2] the authority,
// argv[3] the server's process id, then the connections, the streams (or pipelined requests) on
// each, "h2" or "h1", the initial window of each stream (h2), and the seconds they hold. Prints the
// server's resident memory above what it was at first, at its most while they hold and after they
// have closed (waiting up to 10 s for it to come within 16 MiB), and how many connections were sent
// GOAWAY and with which codes.
constexpr const char* kStallClient = R"PY(
import select, socket, ssl, struct, sys, time
import hpack

port, authority, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
connections, streams, mode, window, seconds = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], int(sys.argv[7]), float(sys.argv[8])
PREFACE = b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'

def rss():
    for line in open('/proc/%d/status' % pid):
        if line.startswith('VmRSS:'):
            return int(line.split()[1]) / 1024.0

def frame(kind, flags, sid, payload=b''):
    return struct.pack('>I', len(payload))[1:] + bytes([kind, flags]) + struct.pack('>I', sid) + payload

idle = rss()
conns, bufs, acked, goaways = [], {}, set(), {}
for _ in range(connections):
    if mode == 'h2':
        context = ssl.create_default_context(cafile=authority)
        context.set_alpn_protocols(['h2'])
        c = context.wrap_socket(socket.create_connection(('127.0.0.1', port), timeout=30), server_hostname='localhost')
        enc = hpack.Encoder()
        out = PREFACE + frame(4, 0, 0, struct.pack('>HI', 4, window))
        for k in range(streams):
            block = enc.encode([(':method', 'GET'), (':scheme', 'https'), (':authority', 'localhost'), (':path', '/api/tools/speedtest')])
            out += frame(1, 5, 1 + 2 * k, block)
        c.sendall(out)
    else:
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.connect(('127.0.0.1', port))
        c.sendall(b'GET /api/tools/speedtest HTTP/1.1\r\nHost: x\r\n\r\n' * streams)
    conns.append(c)
    bufs[c] = b''

peak = idle
end = time.monotonic() + seconds
while time.monotonic() < end:
    if mode == 'h2':
        # Frames are read (HEADERS, SETTINGS, GOAWAY), never a WINDOW_UPDATE sent.
        ready, _, _ = select.select(conns, [], [], 0.2)
        for c in ready:
            try:
                data = c.recv(65536)
            except (OSError, ssl.SSLError):
                data = b''
            if not data:
                conns.remove(c)
                continue
            bufs[c] += data
            while len(bufs[c]) >= 9 and len(bufs[c]) >= 9 + int.from_bytes(bufs[c][:3], 'big'):
                length, kind = int.from_bytes(bufs[c][:3], 'big'), bufs[c][3]
                payload, bufs[c] = bufs[c][9:9 + length], bufs[c][9 + length:]
                if kind == 7:
                    goaways[c] = int.from_bytes(payload[4:8], 'big')
            if c not in acked:
                acked.add(c)
                c.sendall(frame(4, 1, 0))
    else:
        time.sleep(0.2)
    peak = max(peak, rss())
for c in list(bufs):
    c.close()
after = rss()
deadline = time.monotonic() + 10
while time.monotonic() < deadline and after - idle > 16:
    time.sleep(0.2)
    after = rss()
print('held', int(peak - idle + 0.5), 'after', int(after - idle + 0.5), 'goaway', len(goaways), sorted(set(goaways.values())))
)PY";

struct Stalled {
  int held = -1;   // MiB above the idle server at the most
  int after = -1;  // MiB above it once they closed
  std::string goaway;  // "COUNT [CODES]"
  std::string out;
};

[[maybe_unused]] Stalled stall(const Http2Site& site, pid_t pid, unsigned short port, const std::string& arguments) {
  ScratchDir scratch;
  scratch.write("client.py", kStallClient);
  Stalled result;
  result.out = shellOutput(std::string(kPython) + " " + (scratch.path() / "client.py").string() + " " +
                           std::to_string(port) + " " + site.authority().string() + " " + std::to_string(pid) + " " +
                           arguments);
  if (std::sscanf(result.out.c_str(), "held %d after %d", &result.held, &result.after) != 2) return result;
  const std::size_t at = result.out.find("goaway ");
  if (at != std::string::npos) result.goaway = result.out.substr(at + 7, result.out.find('\n', at) - at - 7);
  return result;
}

// Answers that cannot move (the client's windows stay shut, or it reads nothing) held memory
// without bound: 100 connections of 100 speed tests each at a window of 0 held 2 GB, and kept it
// after they closed. Now they hold at most 64 MiB more than the idle server and give it back; a
// connection whose answers stand still while others wait for room is sent GOAWAY
// (ENHANCE_YOUR_CALM, 11), and meanwhile another client downloads the whole speed test.
TEST(Http2, AnswersThatCannotMoveHoldBoundedMemoryAndGiveItBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory hides the server's";
#else
  Http2Site site;
  TestServer server(site.options(true));
  waitForHttps(server);
  EXPECT_EQ(fetch(site, true, "/api/tools/speedtest").body.size(), 10485760u);
  const struct {
    const char* name;
    bool plain;
    std::string arguments;
    bool othersWait;  // more is asked for than the process's room: the stalled are sent GOAWAY
  } cases[] = {
      {"h2, windows shut from the start", false, "100 100 h2 0 6", false},
      // Each connection holds five pieces of 64 KiB (the four handlers that may wait, and one
      // more): 120 of them ask for more than the 32 MiB the process gives.
      {"h2, windows of one byte", false, "120 100 h2 1 6", true},
      {"HTTP/1.1, a client that never reads", true, "100 100 h1 0 6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::future<Answer> other;
    if (c.othersWait) {
      other = std::async(std::launch::async, [&site] {
        std::this_thread::sleep_for(3s);
        return fetch(site, true, "/api/tools/speedtest");
      });
    }
    const Stalled stalled = stall(site, server.pid(), c.plain ? server.port() : site.httpsPort, c.arguments);
    EXPECT_GE(stalled.held, 0) << stalled.out;
    EXPECT_LE(stalled.held, 64) << stalled.out;
    EXPECT_LE(stalled.after, 16) << stalled.out;
    if (c.plain) continue;
    if (c.othersWait) {
      // Those whose answers stood still while others waited: many, each with ENHANCE_YOUR_CALM.
      EXPECT_GE(std::atoi(stalled.goaway.c_str()), 10) << stalled.out;
      EXPECT_NE(stalled.goaway.find(" [11]"), std::string::npos) << stalled.out;
      const Answer answer = other.get();
      EXPECT_EQ(answer.status, 200) << answer.trace;
      EXPECT_EQ(answer.body.size(), 10485760u) << answer.trace;
    } else {
      EXPECT_EQ(stalled.goaway, "0 []") << stalled.out;
    }
  }
  EXPECT_EQ(fetch(site, true, "/api/tools/speedtest").body.size(), 10485760u);
  EXPECT_EQ(server.log().find("connection ended by an error"), std::string::npos) << server.log();
#endif
}

// One server faces all four clients in turn, so harm done by one shows up in the next or in the
// last fetch. "reset" prints a set, so its single pair means that all 20 pages came whole and
// alike. "big-headers" sends three fields of 30000 bytes, about 90000 in all. "too-many" opens 150
// streams before it reads anything and prints "refused" if at least one is reset or the connection
// ends.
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
  // A new connection from a well-behaved client, after all four have finished, must still get the
  // whole page.
  const Answer after = fetch(site, true, "/page.html");
  EXPECT_EQ(after.status, 200) << after.trace;
  EXPECT_EQ(after.body.size(), 2048u);
  EXPECT_EQ(::kill(server.pid(), 0), 0);
}

}  // namespace
