// HTTPS beside the plain port: the handshake and its versions, the same answers as over plain
// HTTP, resumption, certificate reloads with connections kept open, the plain port's redirect,
// HSTS, and clients that misbehave on the TLS port.
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_commands.hpp"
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
using orvane::testing::httpsRequest;
using orvane::testing::HttpResponse;
using orvane::testing::parseResponse;
using orvane::testing::RawClient;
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

// Both certificates get these same names, so after a reload the tests can tell them apart only by
// the common name that peerName() returns. localhost is the name TlsClient asks for by default,
// and example.test is reached through curl's --resolve.
constexpr const char* kAltNames = "DNS:localhost,DNS:example.test,IP:127.0.0.1";

// A site, a test authority with two certificates signed by it ("first" in use, "second" ready to
// replace it), and the settings that serve the site over HTTPS with the first.
struct TlsSite {
  // Members are initialised in the order they stand here: the paths below are built from dir, then
  // from certs, so dir must stay first and certs ahead of the three files inside it.
  ScratchDir dir;
  fs::path certs = dir.path() / "certs";
  fs::path authority = certs / "ca.pem";
  fs::path certificate = certs / "server.pem";
  fs::path key = certs / "server.key";
  // Picked once per site, so that the server's setting in options() and every client in a test
  // name the same port.
  unsigned short httpsPort = freePort();

  // The order matters: the directories come before the files written into them, the authority
  // before the certificates it signs, and install() last, because it copies files that
  // makeCertificate has just produced.
  TlsSite() {
    dir.write("site/index.html", "<!doctype html><title>home</title>\n");
    dir.write("site/page.html", std::string(5000, 'p'));
    dir.write("site/.well-known/acme-challenge/token-1", "token-1.thumbprint");
    // The server runs with site as its working directory, and the page view test reads
    // data/pageviews.toon below it.
    fs::create_directories(dir.path() / "site/data");
    fs::create_directories(certs);
    orvane::testing::makeTestAuthority(certs);
    orvane::testing::makeCertificate(certs, "first", kAltNames);
    orvane::testing::makeCertificate(certs, "second", kAltNames);
    install("first");
  }

  // Puts the named certificate and key in place by writing new files and renaming them over the
  // served ones, as certbot and ACME clients do.
  void install(const std::string& name) const {
    // Two renames, certificate first: for a moment the new certificate stands beside the old key.
    // A server that watches the files can meet that state, and the reload tests still expect no
    // "not reloaded" line after an install.
    replace(certificate, readText(certs / (name + ".pem")));
    replace(key, readText(certs / (name + ".key")));
  }

  // The temporary file lies in the same directory as the target, so the rename stays within one
  // file system and swaps the file in one step: a reader gets the whole old content or the whole
  // new one, never a part.
  static void replace(const fs::path& path, const std::string& content) {
    const fs::path temporary = path.string() + ".new";
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
    // the file closed before it is given its mode and its final name.
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << content;
    // The mode is narrowed to 0600 before the rename, because the server refuses to start with a
    // key that others may read. Done afterwards, the key would stand at its served path for a
    // moment with whatever mode the umask left.
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(temporary, path);
  }

  // Gives a new ServerOptions at each call, so a test may change its copy freely. The settings in
  // extra come after the four fixed ones; the redirect is not among those four, so a test that
  // needs the plain port to serve the site must pass ORVANE_HTTP_REDIRECT=off itself.
  [[nodiscard]] ServerOptions options(std::vector<std::pair<std::string, std::string>> extra = {}) const {
    ServerOptions options;
    options.workDir = dir.path() / "site";
    // HTTP/1.1 over TLS: h2 is the business of http2_test.cpp.
    options.env = {{"ORVANE_TLS_CERT", certificate.string()},
                   {"ORVANE_TLS_KEY", key.string()},
                   {"ORVANE_HTTPS_PORT", std::to_string(httpsPort)},
                   {"ORVANE_HTTP2", "off"}};
    // extra was taken by value, so its strings can be moved out rather than copied.
    for (auto& setting : extra) options.env.push_back(std::move(setting));
    return options;
  }

  // Trusts the test authority and leaves the rest at its default: server name localhost, OpenSSL's
  // own version range, no ALPN and no session. Tests narrow the returned copy.
  [[nodiscard]] TlsClientOptions client() const { return TlsClientOptions{.trusted = authority}; }
};

// Waits until the HTTPS port is open (its line follows the opening).
void waitForHttps(const TestServer& server) { ASSERT_TRUE(server.waitForLog("TLS: ")) << server.log(); }

// A failed send gives a default HttpResponse, so callers need to check only the status. One answer
// is read and the connection stays open, so the function can be called again on the same client,
// as the reload tests do with the connection they keep.
HttpResponse roundTrip(TlsClient& client, std::string_view request) {
  if (!client.send(request)) return {};
  return client.receiveResponse();
}


// -sS hides the progress meter but still reports errors, and --max-time ends a transfer that
// hangs. The arguments are pasted into a command line as they are, so paths and URLs must not hold
// characters special to the shell.
std::string curl(const std::string& arguments) { return shellOutput("curl -sS --max-time 10 " + arguments); }

// The answer without the header whose value changes from second to second.
std::string withoutDate(const HttpResponse& res) {
  // Headers are written in the order received and with their spelling kept, so two answers that
  // differ only in header order or letter case do not compare equal.
  std::string out = res.statusLine + "\n";
  for (const auto& [name, value] : res.headers) {
    if (name != "Date") out += name + ": " + value + "\n";
  }
  return out + res.body;
}

TEST(Https, CurlGetsTheSiteWithTheCertificateOfTheSettings) {
  TlsSite site;
  TestServer server(site.options({{"ORVANE_HTTP_REDIRECT", "off"}}));
  waitForHttps(server);
  const std::string url = "https://localhost:" + std::to_string(site.httpsPort);
  // --cacert makes curl check the chain against the test authority and the name in the URL against
  // the certificate, so getting the page at all proves both.
  EXPECT_EQ(curl("--cacert " + site.authority.string() + " " + url + "/"), "<!doctype html><title>home</title>\n");
  // Any server name is given the one certificate (its names cover example.test).
  EXPECT_EQ(curl("--cacert " + site.authority.string() + " --resolve example.test:" + std::to_string(site.httpsPort) +
                 ":127.0.0.1 https://example.test:" + std::to_string(site.httpsPort) + "/page.html"),
            std::string(5000, 'p'));
  EXPECT_TRUE(server.waitForLog("[GET] /page.html 127.0.0.1:")) << server.log();
  // The start lines name the port, the certificate and how files are sent.
  EXPECT_TRUE(server.waitForLog("\xF0\x9F\x94\x92 HTTPS on https://localhost:" + std::to_string(site.httpsPort) +
                                " with " + site.certificate.string() + "\n"));
}

// The raw bytes Python's ssl module gets over HTTPS, with the CA as the only trust.
std::string pythonHttps(unsigned short port, const fs::path& authority, const std::string& request) {
  // The script reads until recv returns nothing, so the request must make the server close the
  // connection; otherwise it waits for the 10 second timeout. The default context checks both the
  // chain and the name localhost.
  const std::string script =
      "import socket, ssl, sys\n"
      "context = ssl.create_default_context(cafile=sys.argv[2])\n"
      "with socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10) as raw:\n"
      "    with context.wrap_socket(raw, server_hostname='localhost') as tls:\n"
      "        tls.sendall(sys.stdin.buffer.read())\n"
      "        out = b''\n"
      "        while True:\n"
      "            piece = tls.recv(65536)\n"
      "            if not piece: break\n"
      "            out += piece\n"
      "sys.stdout.buffer.write(out)\n";
  // The request goes through a file on standard input, which keeps its CR LF pairs and blank line
  // clear of the shell's quoting.
  ScratchDir scratch;
  scratch.write("get.py", script);
  scratch.write("request", request);
  return shellOutput("python3 " + (scratch.path() / "get.py").string() + " " + std::to_string(port) + " " +
                       authority.string() + " < " + (scratch.path() / "request").string());
}

// The bytes without the Date line.
std::string withoutDateLine(std::string raw) {
  // The match begins at the line break before Date and ends at the break after it; the second
  // search starts at + 2 to step over the first break. In "A: 1\r\nDate: x\r\nB: 2" the match is
  // at 4 and the next break at 13, so 9 characters go and "A: 1\r\nB: 2" is left. Bytes without a
  // Date line come back unchanged.
  const auto at = raw.find("\r\nDate: ");
  if (at != std::string::npos) raw.erase(at, raw.find("\r\n", at + 2) - at);
  return raw;
}

TEST(Https, PythonGetsTheSameBytesAsThePlainPort) {
  TlsSite site;
  // The redirect must be off: the plain port would otherwise answer these requests with a redirect
  // and there would be nothing to compare.
  TestServer server(site.options({{"ORVANE_HTTP_REDIRECT", "off"}}));
  waitForHttps(server);
  // Each request ends its connection, two by Connection: close and the last by being HTTP/1.0,
  // since the Python reader stops only at the end of the stream.
  for (const char* request : {"GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                              "GET /missing HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                              "HEAD / HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    const std::string secure = pythonHttps(site.httpsPort, site.authority, request);
    const std::string plain = orvane::testing::rawExchange(server.port(), request);
    // Two empty results would compare equal, so the plain answer is first shown to hold something.
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(withoutDateLine(secure), withoutDateLine(plain));
  }
}

// Every answer is the one plain HTTP gives, byte for byte but for the date; the access line and
// the page view are those of any request.
TEST(Https, AnswersEqualThoseOfThePlainPort) {
  TlsSite site;
  TestServer server(site.options({{"ORVANE_HTTP_REDIRECT", "off"}}));
  waitForHttps(server);
  const char* targets[] = {"/",          "/page.html",  "/missing", "/api/health?x=1", "/a/../page.html",
                           "/api/stats", "/api/contact"};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const auto plain = httpRequest(server.port(), "GET", target);
    const auto secure = httpsRequest(site.httpsPort, site.authority, "GET", target);
    ASSERT_NE(secure.status, 0);
    if (std::string_view(target).starts_with("/api/")) {
      EXPECT_EQ(secure.status, plain.status);
      EXPECT_EQ(secure.header("Content-Type"), plain.header("Content-Type"));
    } else {
      EXPECT_EQ(withoutDate(secure), withoutDate(plain));
    }
  }
  // A range, HEAD and a POST with a body.
  const std::vector<std::pair<std::string, std::string>> range = {{"Range", "bytes=10-19"}};
  EXPECT_EQ(withoutDate(httpsRequest(site.httpsPort, site.authority, "GET", "/page.html", range)),
            withoutDate(httpRequest(server.port(), "GET", "/page.html", {}, range)));
  EXPECT_EQ(withoutDate(httpsRequest(site.httpsPort, site.authority, "HEAD", "/page.html")),
            withoutDate(httpRequest(server.port(), "HEAD", "/page.html")));
  TlsClient client(site.httpsPort, site.client());
  ASSERT_TRUE(client.handshakeOk()) << client.failure();
  const std::string message = R"({"name":"Ana","email":"ana@example.org","message":"over https"})";
  const auto posted = roundTrip(client, "POST /api/contact HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                                       "application/json\r\nContent-Length: " +
                                           std::to_string(message.size()) + "\r\n\r\n" + message);
  EXPECT_EQ(posted.status, 200) << posted.raw;
  EXPECT_NE(posted.body.find("\"success\":true"), std::string::npos) << posted.raw;
  EXPECT_TRUE(server.waitForLog("[POST] /api/contact 127.0.0.1:"));
  const auto deadline = Clock::now() + 15s;
  // The views go to the file in batches: the first may hold only one of them.
  while (countOf(readText(site.dir.path() / "site/data/pageviews.toon"), "/page.html") < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(countOf(readText(site.dir.path() / "site/data/pageviews.toon"), "/page.html"), 2u);
}

// The framing of the plain port over TLS: bodies in pieces, 100-continue, pipelining, refusals.
TEST(Https, RequestsArriveInPiecesPipelinedOrRefusedAsOnThePlainPort) {
  TlsSite site;
  TestServer server(site.options());
  waitForHttps(server);
  TlsClient client(site.httpsPort, site.client());
  ASSERT_TRUE(client.handshakeOk()) << client.failure();
  const std::string message = R"({"name":"Ana","email":"ana@example.org","message":"in pieces"})";
  ASSERT_TRUE(client.send("POST /api/contact HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(message.size()) + "\r\n\r\n"));
  // The pauses give the server time to read the head, the first ten bytes of the body and the rest
  // separately, so it has to put the body together from several reads.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send(message.substr(0, 10)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send(message.substr(10)));
  EXPECT_EQ(client.receiveResponse().status, 200);

  ASSERT_TRUE(client.send("POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                          "Expect: 100-continue\r\n\r\n"));
  // A 100 Continue has neither a body nor a length, so it is read as the answer to a HEAD would
  // be; otherwise the reader would look for a body that never comes. The final answer is read
  // separately after the chunks are sent.
  const auto proceed = client.receiveResponse(true);
  EXPECT_EQ(proceed.statusLine, "HTTP/1.1 100 Continue");
  // One chunk of three bytes and then the zero chunk that ends the body. The server must consume
  // it exactly, as the next requests follow on the same connection.
  ASSERT_TRUE(client.send("3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(client.receiveResponse().status, 404);

  // Both requests leave in one send, and the answers must come back in the order asked. The two
  // statuses differ, 404 and then 301, so swapped answers would be noticed.
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\nGET /api//b HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(client.receiveResponse().status, 404);
  EXPECT_EQ(client.receiveResponse().status, 301);

  // Only the head is sent: the refusal has to come from the announced length, without waiting for
  // the body. receiveAll then reads to the end of the session, which fits the Connection: close
  // expected below. This must be the last use of client.
  ASSERT_TRUE(client.send("POST /api/contact HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000\r\n\r\n"));
  const auto refused = parseResponse(client.receiveAll());
  EXPECT_EQ(refused.statusLine, "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_EQ(refused.header("Connection"), "close");

  // A body cut short by the client's close: nothing answered, nothing logged but the access lines.
  TlsClient cut(site.httpsPort, site.client());
  ASSERT_TRUE(cut.handshakeOk());
  // Three of the hundred announced bytes, then a reset. The health request that follows shows the
  // server still answering before its log is searched.
  ASSERT_TRUE(cut.send("POST /api/contact HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nabc"));
  cut.reset();
  EXPECT_EQ(httpsRequest(site.httpsPort, site.authority, "GET", "/api/health").status, 200);
  EXPECT_EQ(server.log().find("connection ended by an error"), std::string::npos) << server.log();
}

// The handshakes are made on the loops in turn and the HTTP/1.1 connections then move to the loop
// that serves their requests: many at once, each kept for several requests (half of the first ones
// sent in two pieces), some leaving right after their handshake; all are served with their bytes
// intact and nothing is logged.
TEST(Https, ConnectionsMovedAfterTheirHandshakeAreServedWholeAndKept) {
  TlsSite site;
  TestServer server(site.options());
  waitForHttps(server);
  const std::string page(5000, 'p');
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<TlsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TlsClient>(site.httpsPort, site.client()));
    ASSERT_TRUE(clients.back()->handshakeOk()) << i << ": " << clients.back()->failure();
    if (i % 8 == 7) clients.back()->reset();  // gone before its first request
  }
  for (int i = 0; i < kClients; ++i) {
    if (i % 8 == 7) continue;
    ASSERT_TRUE(clients[i]->send(i % 2 == 0 ? "GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n" : "GET /page.ht"));
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE(testing::Message() << "client " << i << ", request " << round);
      if (i % 8 == 7) continue;
      if (round > 0 || i % 2 == 1) {
        ASSERT_TRUE(clients[i]->send(round == 0 ? "ml HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                                : "GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      }
      const auto res = clients[i]->receiveResponse();
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, page);
    }
  }
  // A request sent in the same write as the client's last handshake bytes is read into the session
  // with them, before the connection moves: it is answered on the new loop without waiting for the
  // socket to bring more. Python's TLS over memory buffers holds the client's Finished back to send
  // them together.
  const std::string together = R"(
import socket, ssl, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
context = ssl.create_default_context(cafile=sys.argv[3])
whole = 0
for _ in range(count):
    with socket.create_connection(('127.0.0.1', port), timeout=10) as raw:
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing, server_hostname='localhost')
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                raw.sendall(outgoing.read())
                incoming.write(raw.recv(65536))
        tls.write(b'GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n')
        raw.sendall(outgoing.read())
        answer = b''
        while len(answer) < 5000 or b'\r\n\r\n' not in answer or len(answer.split(b'\r\n\r\n', 1)[1]) < 5000:
            try:
                answer += tls.read(65536)
            except ssl.SSLWantReadError:
                piece = raw.recv(65536)
                if not piece:
                    break
                incoming.write(piece)
        head, _, body = answer.partition(b'\r\n\r\n')
        whole += head.startswith(b'HTTP/1.1 200 ') and body == b'p' * 5000
print(whole)
)";
  ScratchDir scratch;
  scratch.write("together.py", together);
  EXPECT_EQ(shellOutput("python3 " + (scratch.path() / "together.py").string() + " " + std::to_string(site.httpsPort) +
                        " 20 " + site.authority.string()),
            "20\n");
  EXPECT_EQ(httpsRequest(site.httpsPort, site.authority, "GET", "/api/health").status, 200);
  EXPECT_EQ(server.log().find("connection ended by an error"), std::string::npos) << server.log();
}

TEST(Https, SpeaksTls12And13OnlyWithForwardSecretAeadCiphersAndAlpnHttp11) {
  TlsSite site;
  TestServer server(site.options());
  waitForHttps(server);
  {
    auto options = site.client();
    // With both bounds set, the client offers nothing newer than TLS 1.1, so the server cannot
    // settle on a version it accepts.
    options.minVersion = TLS1_VERSION;
    options.maxVersion = TLS1_1_VERSION;
    TlsClient old(site.httpsPort, options);
    EXPECT_FALSE(old.handshakeOk());
  }
  {
    auto options = site.client();
    options.maxVersion = TLS1_2_VERSION;
    // In the wire form each name follows a byte with its length: 1 + 2 for h2 and 1 + 8 for
    // http/1.1 make the 12 given here. With both offered, the server must pass over h2, since the
    // site's settings turn it off.
    options.alpn = std::string("\x02h2\x08http/1.1", 12);
    TlsClient client(site.httpsPort, options);
    ASSERT_TRUE(client.handshakeOk()) << client.failure();
    EXPECT_EQ(client.version(), "TLSv1.2");
    // In OpenSSL's TLS 1.2 cipher names this prefix marks an ephemeral key exchange, which is what
    // gives forward secrecy.
    EXPECT_EQ(client.cipher().substr(0, 6), "ECDHE-");
    EXPECT_EQ(client.protocol(), "http/1.1");
    EXPECT_EQ(roundTrip(client, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
  }
  {
    // The client's preference is followed.
    auto options = site.client();
    options.maxVersion = TLS1_2_VERSION;
    // The client puts ChaCha20 first, so a server that followed an order of its own with AES first
    // would fail the check below. Both suites need a certificate with an ECDSA key, so the test
    // certificates must keep that kind.
    options.tls12Ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256";
    TlsClient client(site.httpsPort, options);
    ASSERT_TRUE(client.handshakeOk()) << client.failure();
    EXPECT_EQ(client.cipher(), "ECDHE-ECDSA-CHACHA20-POLY1305");
  }
  {
    // No forward secrecy, or no AEAD: refused.
    auto options = site.client();
    // The cap is needed for the list below to matter: TLS 1.3 has cipher suites of its own that
    // this list does not govern, so the handshake could succeed with one of those.
    options.maxVersion = TLS1_2_VERSION;
    // The first two have forward secrecy but use CBC with a separate MAC; the third is AEAD but
    // has no ephemeral key exchange. Each fails one half of the rule.
    options.tls12Ciphers = "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:AES128-GCM-SHA256";
    TlsClient client(site.httpsPort, options);
    EXPECT_FALSE(client.handshakeOk());
  }
  {
    auto options = site.client();
    options.alpn = std::string("\x02h2", 3);
    TlsClient client(site.httpsPort, options);
    ASSERT_TRUE(client.handshakeOk()) << client.failure();
    EXPECT_EQ(client.version(), "TLSv1.3");
    EXPECT_EQ(client.protocol(), "");  // h2 is not spoken; the client may go on with HTTP/1.1
    EXPECT_EQ(roundTrip(client, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
  }
}

// The bytes of the session's ticket.
std::string ticketOf(const SSL_SESSION* session) {
  // The call hands out a pointer into the session, which keeps ownership. The bytes are copied
  // with their length, as a ticket may contain zero bytes, and the copy stays valid after the
  // session is freed.
  const unsigned char* ticket = nullptr;
  std::size_t length = 0;
  SSL_SESSION_get0_ticket(session, &ticket, &length);
  return {reinterpret_cast<const char*>(ticket), length};
}

// A client that reconnects again and again resumes every time. A TLS 1.3 ticket is meant for one
// use (browsers drop it once they resumed with it), so each resumed connection brings a new one.
TEST(Https, SessionsAreResumedWithTickets) {
  TlsSite site;
  TestServer server(site.options());
  waitForHttps(server);
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    auto options = site.client();
    options.maxVersion = version;
    orvane::testing::SessionPtr session;
    // Connection 0 has no session to offer and makes a full handshake; 1 to 3 each offer the
    // session left by the one before, so a session that came from a resumption must itself be
    // resumable.
    for (int connection = 0; connection < 4; ++connection) {
      SCOPED_TRACE(connection);
      const std::string used = session ? ticketOf(session.get()) : std::string();
      // Only a borrowed pointer: session keeps ownership and is replaced at the end of the round,
      // after the handshake that used it.
      options.resume = session.get();
      TlsClient client(site.httpsPort, options);
      ASSERT_TRUE(client.handshakeOk()) << client.failure();
      EXPECT_EQ(client.resumed(), connection > 0);
      EXPECT_EQ(roundTrip(client, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
      auto next = client.session();
      ASSERT_TRUE(next);
      // Asked of TLS 1.3 alone, as a TLS 1.2 server may let a client go on with the ticket it has.
      // EXPECT_TRUE on the comparison keeps raw ticket bytes out of the failure message.
      if (version == TLS1_3_VERSION && connection > 0) {
        EXPECT_TRUE(ticketOf(next.get()) != used) << "the resumed connection brought no ticket of its own";
      }
      session = std::move(next);
    }
  }
}

// The new certificate serves new connections; a connection opened before keeps answering.
void expectReloadKeepsConnections(bool bySignal) {
  TlsSite site;
  TestServer server(site.options());
  waitForHttps(server);
  // Opened and used before the certificate changes, so it is an established connection with a
  // request behind it when the reload comes.
  TlsClient kept(site.httpsPort, site.client());
  ASSERT_TRUE(kept.handshakeOk()) << kept.failure();
  EXPECT_EQ(kept.peerName(), "first");
  EXPECT_EQ(roundTrip(kept, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);

  site.install("second");
  // The files have changed in both cases; the signal only makes the server look at once. That is
  // why the log must also give the right reason, checked below.
  if (bySignal) ::kill(server.pid(), SIGHUP);
  // The new connection may be opened only after this line appears, or it could still be given the
  // first certificate.
  ASSERT_TRUE(server.waitForLog("TLS certificate reloaded (")) << server.log();
  EXPECT_NE(server.log().find(bySignal ? "reloaded (SIGHUP)" : "reloaded (the files changed)"), std::string::npos)
      << server.log();

  TlsClient fresh(site.httpsPort, site.client());
  ASSERT_TRUE(fresh.handshakeOk()) << fresh.failure();
  EXPECT_EQ(fresh.peerName(), "second");
  EXPECT_EQ(roundTrip(fresh, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
  // The older connection must deliver a whole 5000 byte body after the swap, not merely stay open.
  const auto after = roundTrip(kept, "GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, std::string(5000, 'p'));
  EXPECT_EQ(server.log().find("not reloaded"), std::string::npos) << server.log();
}

TEST(Https, SighupReloadsTheCertificateWithoutDroppingConnections) { expectReloadKeepsConnections(true); }

TEST(Https, ReplacingTheFilesReloadsTheCertificateWithoutDroppingConnections) {
  expectReloadKeepsConnections(false);
}

TEST(Https, AFailedReloadKeepsTheCertificateInUseAndIsLoggedOnce) {
  TlsSite site;
  TestServer server(site.options());
  waitForHttps(server);
  TlsClient kept(site.httpsPort, site.client());
  ASSERT_TRUE(kept.handshakeOk()) << kept.failure();

  // Not a certificate at all: refused, and asked again, not logged again.
  TlsSite::replace(site.certificate, "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  // Only the certificate is replaced; the key stays the first one's. The expected text stops
  // before OpenSSL's own reason, so its wording does not matter here.
  ASSERT_TRUE(server.waitForLog("TLS certificate not reloaded (the files changed), the one in use stays: " +
                                site.certificate.string() + ": no certificate chain read: "))
      << server.log();
  ::kill(server.pid(), SIGHUP);
  // Nothing can be waited for when no line is expected, so the test allows a second in which a
  // repeated message would show up, then counts.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(countOf(server.log(), "not reloaded"), 1u) << server.log();
  {
    TlsClient fresh(site.httpsPort, site.client());
    ASSERT_TRUE(fresh.handshakeOk()) << fresh.failure();
    EXPECT_EQ(fresh.peerName(), "first");
  }
  // A certificate whose key is another one's: refused with its own reason.
  TlsSite::replace(site.certificate, readText(site.certs / "second.pem"));
  ASSERT_TRUE(server.waitForLog(site.key.string() + ": private key refused: key values mismatch\n")) << server.log();
  // A different reason is logged anew: one line for the unreadable file and one for the mismatched
  // key.
  EXPECT_EQ(countOf(server.log(), "not reloaded"), 2u) << server.log();
  {
    TlsClient fresh(site.httpsPort, site.client());
    ASSERT_TRUE(fresh.handshakeOk()) << fresh.failure();
    EXPECT_EQ(fresh.peerName(), "first");
  }
  EXPECT_EQ(roundTrip(kept, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
  // Set right again, it is taken.
  site.install("second");
  // install() replaced both files, so the certificate and key match again and the server recovers
  // without a restart.
  ASSERT_TRUE(server.waitForLog("TLS certificate reloaded (")) << server.log();
  TlsClient fresh(site.httpsPort, site.client());
  ASSERT_TRUE(fresh.handshakeOk()) << fresh.failure();
  EXPECT_EQ(fresh.peerName(), "second");
}

TEST(Https, AKeyReadableByOthersOrABrokenCertificateEndsTheStart) {
  TlsSite site;
  // The server started with the site's settings exits 1 with the line.
  auto expectRefusedStart = [&site](const std::string& line) {
    auto options = site.options();
    // This server never becomes ready, so the constructor must not wait for it; waitExit below
    // does the waiting.
    options.waitUntilReady = false;
    TestServer server(options);
    const int status = server.waitExit(10s);
    // A failed ASSERT leaves only this lambda, so the cases after it still run.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(server.log().find(line), std::string::npos) << server.log();
  };
  // Owner read and write plus read for others gives the 0604 named in the message. The certificate
  // is still good here, so only the key's mode can be the cause.
  fs::permissions(site.key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  expectRefusedStart("Settings error: ORVANE_TLS_KEY=\"" + site.key.string() +
                     "\": readable by group or others (mode 0604): make it readable by its owner alone (chmod 600)\n");
  // The mode is put right first, so that the cases from here on fail for the certificate or the
  // pairing and not for the mode.
  fs::permissions(site.key, fs::perms::owner_read | fs::perms::owner_write);
  TlsSite::replace(site.certificate, "not a certificate\n");
  expectRefusedStart("TLS set-up failed: " + site.certificate.string() + ": no certificate chain read: ");
  // A sound certificate of the same authority, but server.key still belongs to the first one.
  TlsSite::replace(site.certificate, readText(site.certs / "second.pem"));
  expectRefusedStart("TLS set-up failed: " + site.key.string() + ": private key refused: key values mismatch\n");
  fs::remove(site.certificate);
  expectRefusedStart("TLS set-up failed: " + site.certificate.string() +
                     ": no certificate chain read: No such file or directory\n");
}

TEST(Https, ThePlainPortRedirectsEverythingButTheAcmeChallenge) {
  TlsSite site;
  TestServer server(site.options());
  waitForHttps(server);
  const std::string port = std::to_string(site.httpsPort);
  const struct {
    const char* host;
    const char* target;
    std::string location;  // empty: 400
  } cases[] = {
      {"example.org", "/", "https://example.org:" + port + "/"},
      {"example.org:8080", "/blog/a%20b.html?x=1&y=2", "https://example.org:" + port + "/blog/a%20b.html?x=1&y=2"},
      {"[::1]:80", "/api/health", "https://[::1]:" + port + "/api/health"},
      {"127.0.0.1", "/index.html", "https://127.0.0.1:" + port + "/index.html"},
      {"bad host", "/", ""},
      {"evil.example/x", "/", ""},
      {"example.org:http", "/", ""},
  };
  // The redirect keeps the host and the target as sent, query included, and puts the HTTPS port in
  // place of the one in Host: example.org:8080 becomes example.org with the site's HTTPS port. An
  // IPv6 address keeps its brackets. A space, a slash or a port that is not a number makes the
  // Host invalid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto res = httpRequest(server.port(), "GET", c.target, {}, {{"Host", c.host}});
    if (c.location.empty()) {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, "400 Bad Request: no valid Host for the https address\n");
    } else {
      EXPECT_EQ(res.status, 301);
      EXPECT_EQ(res.header("Location"), c.location);
      std::string escaped = c.location;
      // The search goes on one past each replaced character; starting at the same place would find
      // the & of the new "&amp;" for ever. So x=1&y=2 becomes x=1&amp;y=2 in the body, while the
      // Location header keeps the bare &.
      for (auto at = escaped.find('&'); at != std::string::npos; at = escaped.find('&', at + 1)) {
        escaped.replace(at, 1, "&amp;");
      }
      EXPECT_EQ(res.body, "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n");
    }
  }
  // HTTP/1.0 without a Host: nothing to redirect to.
  EXPECT_EQ(parseResponse(orvane::testing::rawExchange(server.port(), "GET / HTTP/1.0\r\n\r\n")).status, 400);
  // The challenge path is served from the site, and only that path.
  const auto challenge = httpRequest(server.port(), "GET", "/.well-known/acme-challenge/token-1");
  EXPECT_EQ(challenge.status, 200);
  EXPECT_EQ(challenge.body, "token-1.thumbprint");
  // A missing token is answered 404 on the plain port rather than redirected, while a neighbour
  // under /.well-known is redirected like any other path.
  EXPECT_EQ(httpRequest(server.port(), "GET", "/.well-known/acme-challenge/none").status, 404);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/.well-known/other").status, 301);
  EXPECT_TRUE(server.waitForLog("[GET] /.well-known/acme-challenge/token-1 127.0.0.1:"));
}

TEST(Https, WithTheRedirectOffThePlainPortServesTheWholeSite) {
  TlsSite site;
  TestServer server(site.options({{"ORVANE_HTTP_REDIRECT", "off"}, {"ORVANE_HSTS", "on"}}));
  waitForHttps(server);
  const auto plain = httpRequest(server.port(), "GET", "/page.html");
  EXPECT_EQ(plain.status, 200);
  // The setting is on, yet the header must stay off plain HTTP: browsers heed it only over a
  // secure connection.
  EXPECT_FALSE(plain.hasHeader("Strict-Transport-Security"));
  const auto secure = httpsRequest(site.httpsPort, site.authority, "GET", "/page.html");
  EXPECT_EQ(secure.status, 200);
  // max-age counts seconds: 63072000 is 730 days of 86400. The 404 below must carry it too, so the
  // header does not depend on the page being found.
  EXPECT_EQ(secure.header("Strict-Transport-Security"), "max-age=63072000");
  const auto missing = httpsRequest(site.httpsPort, site.authority, "GET", "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Strict-Transport-Security"), "max-age=63072000");
  EXPECT_EQ(server.log().find("redirects to HTTPS"), std::string::npos);
}

TEST(Https, HstsIsOffUnlessAsked) {
  TlsSite site;
  TestServer server(site.options());
  waitForHttps(server);
  EXPECT_FALSE(httpsRequest(site.httpsPort, site.authority, "GET", "/").hasHeader("Strict-Transport-Security"));
  // This answer is the redirect, which must not carry the header either.
  EXPECT_FALSE(httpRequest(server.port(), "GET", "/").hasHeader("Strict-Transport-Security"));
}

// Clients that close or reset at the unlucky moment, or speak plain HTTP to the TLS port: each
// costs its own connection alone.
TEST(Https, MisbehavingClientsOnTheTlsPortEndOnlyTheirOwnConnections) {
  TlsSite site;
  // 8 << 20 is 8388608 bytes, large enough that most of the answer is still to come when a client
  // leaves after reading 100000.
  site.dir.write("site/big.bin", std::string(8 << 20, 'b'));
  TestServer server(site.options());
  waitForHttps(server);
  {
    // Half a ClientHello, then gone.
    RawClient client(site.httpsPort);
    // The length is given because the bytes contain zeros, at which a plain C string would end.
    ASSERT_TRUE(client.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
    client.close();
  }
  {
    RawClient client(site.httpsPort);
    ASSERT_TRUE(client.send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
    client.reset();
  }
  {
    // Plain HTTP to the TLS port: no answer in plain text, and the connection is closed.
    const std::string got =
        orvane::testing::rawExchange(site.httpsPort, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 5s);
    EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos);
  }
  {
    // Reset in the middle of a large answer, and closed in the middle of another.
    TlsClient client(site.httpsPort, site.client());
    ASSERT_TRUE(client.handshakeOk()) << client.failure();
    ASSERT_TRUE(client.send("GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // At least one byte must have arrived, or the reset would hit a request not yet being answered
    // instead of an answer under way.
    EXPECT_GT(client.receive(100000), 0u);
    client.reset();
  }
  {
    TlsClient client(site.httpsPort, site.client());
    ASSERT_TRUE(client.handshakeOk()) << client.failure();
    ASSERT_TRUE(client.send("GET /api/tools/speedtest HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_GT(client.receive(300000), 0u);
  }
  {
    // A handshake made, then nothing: closed at the idle limit, but meanwhile others are served.
    TlsClient idle(site.httpsPort, site.client());
    ASSERT_TRUE(idle.handshakeOk());
    // idle is still in scope, so its connection stays open while the whole 8 MiB file is sent to
    // another client.
    const auto res = httpsRequest(site.httpsPort, site.authority, "GET", "/big.bin");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.size(), std::size_t{8 << 20});
  }
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/health", {}, {{"Host", "x"}}).status, 301);
  EXPECT_EQ(httpsRequest(site.httpsPort, site.authority, "GET", "/api/health").status, 200);
  EXPECT_EQ(server.log().find("connection ended by an error"), std::string::npos) << server.log();
  // Signal 0 delivers nothing and only checks that the process can be signalled, so a result of 0
  // means the server's process is still there.
  EXPECT_EQ(::kill(server.pid(), 0), 0);
}

// A visitor who leaves a running command, by close_notify (the connection left open) or by a
// reset, stops the command as on the plain port.
TEST(Https, LeavingARunningCommandStopsIt) {
  TlsSite site;
  orvane::testing::FakeCommands bin;
  bin.add("uname", "echo $$ >> pids; /bin/sleep 30; echo done >> events");
  bin.add("uptime", "echo up");
  TestServer server(site.options({bin.pathAhead()}));
  waitForHttps(server);
  const auto pids = server.workDir() / "pids";
  for (const bool politely : {true, false}) {
    SCOPED_TRACE(politely);
    // The pids file is kept between the two rounds, so each start is recognised by one more entry
    // than before.
    const std::size_t before = orvane::testing::readPids(pids).size();
    TlsClient client(site.httpsPort, site.client());
    ASSERT_TRUE(client.handshakeOk()) << client.failure();
    ASSERT_TRUE(client.send("GET /api/tools/whoami HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const auto deadline = Clock::now() + 10s;
    // The client must not leave before the command runs, or there would be nothing to stop and the
    // round would prove nothing.
    while (orvane::testing::readPids(pids).size() == before && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const auto started = orvane::testing::readPids(pids);
    ASSERT_EQ(started.size(), before + 1);
    if (politely) {
      client.closeNotify();
    } else {
      client.reset();
    }
    EXPECT_TRUE(orvane::testing::becomesGone(started.back()));
  }
  // In neither round did the command get past its sleep: it was stopped, not left to finish.
  EXPECT_EQ(readText(server.workDir() / "events"), "");
  EXPECT_EQ(httpsRequest(site.httpsPort, site.authority, "GET", "/api/health").status, 200);
  EXPECT_EQ(server.log().find("connection ended by an error"), std::string::npos) << server.log();
}

TEST(Https, AHandshakeSentAByteASecondIsDroppedAtTheHeaderLimitWhileOthersAreServed) {
  TlsSite site;
  auto options = site.options();
  // Goes together with shortened(30s) below: the server's limits and the time the test expects
  // have to be scaled alike.
  shortenTimeLimits(options);
  TestServer server(options);
  waitForHttps(server);
  const auto limit = shortened(30s);
  RawClient slow(site.httpsPort);
  ASSERT_TRUE(slow.connected());
  // A ClientHello that announces more bytes than it will ever get.
  const std::string hello = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(200, 'r');
  const auto first = Clock::now();
  bool closed = false;
  // The hello has 11 + 200 = 211 bytes and goes out at about one a second, so with a limit of 30
  // seconds or less the time bound of the loop ends it long before the bytes run out.
  for (std::size_t sent = 0; sent < hello.size() && Clock::now() - first < limit + 15s; ++sent) {
    // Waiting up to a second for the close also sets the pace. A failed send counts as a close as
    // well, since the server may have gone between two bytes.
    if (!slow.send(hello.substr(sent, 1)) || slow.peerCloses(1s)) {
      closed = true;
      break;
    }
    // Asked once, after the second byte, while the slow handshake is surely still open.
    if (sent == 1) {
      EXPECT_EQ(httpsRequest(site.httpsPort, site.authority, "GET", "/api/health").status, 200);
    }
  }
  const auto held = Clock::now() - first;
  EXPECT_TRUE(closed);
  // The lower bound rules out a server that drops the client early. The upper one shows that the
  // limit runs from the start of the connection: if each byte renewed it, the client would never
  // be dropped.
  EXPECT_GE(held, limit - 1s);
  EXPECT_LE(held, limit + 3s);
  EXPECT_EQ(httpsRequest(site.httpsPort, site.authority, "GET", "/api/health").status, 200);
}

// Connections that never finish their handshake stand with those waiting for a request: when the
// descriptors run short, the longest waiting are closed and new clients are still answered.
TEST(Https, UnfinishedHandshakesGiveWayWhenDescriptorsRunShort) {
  TlsSite site;
  auto options = site.options();
  options.descriptorLimit = 128;
  TestServer server(options);
  waitForHttps(server);
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 200; ++i) {
    auto client = std::make_unique<RawClient>(i % 2 == 0 ? site.httpsPort : server.port());
    ASSERT_TRUE(client->connected()) << i;
    crowd.push_back(std::move(client));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(httpsRequest(site.httpsPort, site.authority, "GET", "/api/health").status, 200) << server.log();
  }
  EXPECT_TRUE(server.waitForLog("http: descriptors are running short: closed ")) << server.log();
}

}  // namespace
