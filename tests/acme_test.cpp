// Automatic certificates against a real test authority: Debian's pebble, with pebble-challtestsrv
// answering its name look-ups with 127.0.0.1, so that it validates the challenges on the server's
// plain port. Each test runs its own authority on free loopback ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/receiver.hpp"
#include "support/scratch.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::testing::freePort;
using orvane::testing::httpRequest;
using orvane::testing::RawClient;
using orvane::testing::ScratchDir;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;

// Full paths, because execv does not search PATH; installed() tests the same two.
constexpr const char* kPebble = "/usr/bin/pebble";
constexpr const char* kChallengeServer = "/usr/bin/pebble-challtestsrv";
// The order matters: the first name is expected as the certificate's subject, and the log lines
// below list both in this order.
constexpr const char* kDomains = "orvane.test,www.orvane.test";
// Issuing takes a few seconds; a sanitizer build on a busy machine much longer.
constexpr std::chrono::seconds kIssueTime{90};

bool portAnswers(unsigned short port) { return RawClient(port).connected(); }

// A program of the test, started with extra environment and its output in a file; killed at the end.
class Child {
 public:
  // Forks, and in the new process sends both output streams to logFile, adds env to the inherited
  // environment and runs argv[0]. If execv returns, the process leaves through _exit with 127, so
  // that it does not run the test program's exit handlers.
  Child(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env,
        const fs::path& logFile) {
    pid_ = ::fork();
    // Taken by the parent, which gets the child's id, and also after a failed fork, where pid_ is
    // -1 and stop() has nothing to do.
    if (pid_ != 0) return;
    const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // execv wants a null-terminated array of writable pointers. They point into argv, which stays
    // alive until the program is replaced.
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void stop() {
    // Makes a second call harmless, and keeps kill away from -1, which would signal every process
    // the user may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // Positive only while there is a child to kill and reap.
  pid_t pid_ = -1;
};

// What a command printed on its standard output; empty when it failed.
std::string output(const std::string& command) {
  std::string text;
  // The command runs in a shell, so pipes and redirections work in it and paths need quoted(). Its
  // standard error is not captured.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  std::array<char, 4096> block{};
  while (const std::size_t n = std::fread(block.data(), 1, block.size(), pipe)) text.append(block.data(), n);
  // pclose gives the command's wait status, so text printed before a failure is dropped. For a
  // pipeline the shell reports the status of the last command.
  return ::pclose(pipe) == 0 ? text : std::string();
}

// Keeps spaces and $ literal for the shell. The path itself must hold no single quote, since none
// is escaped.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Looks at a link itself and not at its target. A missing path gives 0, which fails the
// comparisons with 0600 and 0700; the mask also keeps the setuid, setgid and sticky bits, so 01700
// would not pass for 0700.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A port bound on the loopback address and held, not listening, until it is let go: while held,
// neither another test's port choice nor an outgoing connection's local port can take it, and a
// connection to it is refused as to a closed port.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no loopback port to hold");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { letGo(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  [[nodiscard]] unsigned short port() const { return port_; }
  void letGo() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  unsigned short port_ = 0;
};

// A test authority: pebble on its own ports with a listener certificate made here, and the name
// server it asks. Its ports are held from the start, and let go only as the programs start, since
// a test may give the server the authority's address long before it starts it. A port taken in
// that last moment makes the programs start again on new ones, unless the server already has it.
class Authority {
 public:
  struct Options {
    unsigned short validationPort = 0;  // where it fetches the challenge answers
    std::string nonceReject = "0";      // percent of good nonces refused as bad
  };

  explicit Authority(Options options) : options_(std::move(options)) {
    orvane::testing::makeTestAuthority(dir_.path());
    listener_ = orvane::testing::makeCertificate(dir_.path(), "pebble", "DNS:localhost,IP:127.0.0.1");
  }

  static bool installed() { return ::access(kPebble, X_OK) == 0 && ::access(kChallengeServer, X_OK) == 0; }

  // Starts both programs and waits until the authority answers.
  void start() {
    constexpr int kStarts = 5;
    for (int start = 0; start < kStarts; ++start) {
      if (launch()) return;
      ASSERT_FALSE(addressGiven_) << "the authority's port was taken after the server was given it:\n" << log();
      names_.reset();
      pebble_.reset();
      listen_ = std::make_unique<HeldPort>();
      management_ = std::make_unique<HeldPort>();
      dns_ = std::make_unique<HeldPort>();
      namesManagement_ = std::make_unique<HeldPort>();
    }
    FAIL() << "every port chosen for the authority was taken before it bound it:\n" << log();
  }

  [[nodiscard]] std::string directory() const {
    addressGiven_ = true;
    return "https://127.0.0.1:" + std::to_string(listen_->port()) + "/dir";
  }
  [[nodiscard]] fs::path trust() const { return dir_.path() / "ca.pem"; }
  [[nodiscard]] unsigned short httpsPort() const { return https_.port(); }
  [[nodiscard]] std::string log() const {
    return orvane::testing::readText(dir_.path() / "pebble.log") +
           orvane::testing::readText(dir_.path() / "challtestsrv.log");
  }

  // The root that this run of the authority issues under (it makes a new one at each start).
  [[nodiscard]] fs::path root() const {
    const fs::path root = dir_.path() / "root.pem";
    output("curl -sf --cacert " + quoted(trust()) + " -o " + quoted(root) +
           " https://127.0.0.1:" + std::to_string(management_->port()) + "/roots/0");
    return root;
  }

  // The server's settings for this authority.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> serverEnv() const {
    https_.letGo();  // the server binds it
    return {{"ORVANE_ACME_DOMAINS", kDomains},      {"ORVANE_ACME_EMAIL", "owner@example.org"},
            {"ORVANE_ACME_DIRECTORY", directory()}, {"ORVANE_ACME_CA_FILE", trust().string()},
            {"ORVANE_ACME_FIRST_RETRY_MS", "300"},  {"ORVANE_HTTPS_PORT", std::to_string(https_.port())}};
  }

 private:
  // Starts both programs on the held ports; false when one of them found its port taken.
  bool launch() {
    std::filesystem::remove(dir_.path() / "pebble.log");
    std::filesystem::remove(dir_.path() / "challtestsrv.log");
    std::ofstream(dir_.path() / "pebble.json")
        << R"({"pebble":{"listenAddress":"127.0.0.1:)" << listen_->port()
        << R"(","managementListenAddress":"127.0.0.1:)" << management_->port() << R"(","certificate":")"
        << listener_.certificate.string() << R"(","privateKey":")" << listener_.key.string() << R"(","httpPort":)"
        << options_.validationPort << R"(,"tlsPort":)" << unusedTlsPort_
        << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
    const std::string dns = "127.0.0.1:" + std::to_string(dns_->port());
    for (HeldPort* held : {listen_.get(), management_.get(), dns_.get(), namesManagement_.get()}) held->letGo();
    names_ = std::make_unique<Child>(
        std::vector<std::string>{kChallengeServer, "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01", dns,
                                 "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
                                 "127.0.0.1:" + std::to_string(namesManagement_->port())},
        std::vector<std::pair<std::string, std::string>>{}, dir_.path() / "challtestsrv.log");
    pebble_ = std::make_unique<Child>(
        std::vector<std::string>{kPebble, "-config", (dir_.path() / "pebble.json").string(), "-dnsserver", dns},
        std::vector<std::pair<std::string, std::string>>{{"PEBBLE_VA_NOSLEEP", "1"},
                                                         {"PEBBLE_WFE_NONCEREJECT", options_.nonceReject}},
        dir_.path() / "pebble.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(portAnswers(listen_->port()) && portAnswers(management_->port())) &&
           std::chrono::steady_clock::now() < deadline) {
      if (log().find("address already in use") != std::string::npos) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return log().find("address already in use") == std::string::npos;
  }

  Options options_;
  ScratchDir dir_;
  orvane::testing::TlsFiles listener_;
  std::unique_ptr<HeldPort> listen_ = std::make_unique<HeldPort>();
  std::unique_ptr<HeldPort> management_ = std::make_unique<HeldPort>();
  std::unique_ptr<HeldPort> dns_ = std::make_unique<HeldPort>();
  std::unique_ptr<HeldPort> namesManagement_ = std::make_unique<HeldPort>();
  mutable HeldPort https_;  // the server's HTTPS port, held until the server is given it
  // Where it would check tls-alpn-01 answers, which these tests never ask for.
  const unsigned short unusedTlsPort_ = freePort();
  mutable bool addressGiven_ = false;
  std::unique_ptr<Child> names_;
  std::unique_ptr<Child> pebble_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body itself.
#define SKIP_WITHOUT_PEBBLE()                                                   \
  if (!Authority::installed())                                                  \
  GTEST_SKIP() << "pebble and pebble-challtestsrv are not installed (Debian's " \
                  "package pebble; scripts/install-deps installs it)"

// The pair in use, as a start finds it.
struct StoredPair {
  fs::path directory;
  std::string serial;  // empty when the pair is unusable
  std::string names;   // the leaf's subject alternative names, as openssl prints them
  bool keyMatches = false;
};

// Follows the link data/acme/current to the pair's folder and asks openssl about the files there.
// With no link yet, the serial stays empty and keyMatches false.
StoredPair storedPair(const fs::path& workDir) {
  StoredPair pair;
  std::error_code ec;
  const fs::path acme = workDir / "data" / "acme";
  pair.directory = acme / fs::read_symlink(acme / "current", ec);
  if (ec) return pair;
  const fs::path chain = pair.directory / "certificate.pem";
  const fs::path key = pair.directory / "key.pem";
  pair.serial = output("openssl x509 -noout -serial -in " + quoted(chain));
  pair.names = output("openssl x509 -noout -ext subjectAltName -in " + quoted(chain));
  const std::string certificateKey = output("openssl x509 -noout -pubkey -in " + quoted(chain));
  // Compares the public key in the certificate with the one derived from the private key. The
  // check for empty is needed because two failed commands would both give an empty string and so
  // look like a match.
  pair.keyMatches = !certificateKey.empty() && certificateKey == output("openssl pkey -pubout -in " + quoted(key));
  return pair;
}

// The pair names the test domains, its chain leads to the authority's root and its key is its own,
// readable by the owner alone.
void expectValidPair(const StoredPair& pair, const Authority& authority) {
  EXPECT_FALSE(pair.serial.empty());
  EXPECT_NE(pair.names.find("DNS:orvane.test, DNS:www.orvane.test"), std::string::npos) << pair.names;
  EXPECT_TRUE(pair.keyMatches);
  const fs::path chain = pair.directory / "certificate.pem";
  // The chain file is given twice: its first certificate is the one verified, and the file as
  // -untrusted supplies the intermediates up to the root. openssl prints the path followed by ":
  // OK".
  EXPECT_EQ(output("openssl verify -CAfile " + quoted(authority.root()) + " -untrusted " + quoted(chain) + " " +
                   quoted(chain)),
            chain.string() + ": OK\n");
  EXPECT_EQ(output("openssl x509 -noout -subject -in " + quoted(chain)), "subject=CN = orvane.test\n");
  EXPECT_EQ(modeOf(pair.directory / "key.pem"), 0600u);
  EXPECT_EQ(modeOf(pair.directory / "certificate.pem"), 0600u);
  // The account key lies beside the pair folders, not in one, so replacing a pair leaves it alone.
  EXPECT_EQ(modeOf(pair.directory.parent_path() / "account.key"), 0600u);
  EXPECT_EQ(modeOf(pair.directory.parent_path()), 0700u);
}

// The body of the page over HTTPS, the server's certificate checked against the authority's root
// for the name orvane.test; empty when the handshake or the request fails.
std::string overHttps(const Authority& authority, const std::string& path) {
  const std::string port = std::to_string(authority.httpsPort());
  // --resolve sends the name to the loopback address without a look-up, while the handshake and
  // the certificate check still use orvane.test.
  return output("curl -sf --cacert " + quoted(authority.root()) + " --resolve orvane.test:" + port +
                ":127.0.0.1 https://orvane.test:" + port + path);
}

// The site folder is also the working directory, under which data/acme is kept. Servers started in
// turn on the same site therefore find the pair the earlier one stored.
ServerOptions serving(const ScratchDir& site, unsigned short port,
                      std::vector<std::pair<std::string, std::string>> env) {
  ServerOptions options;
  options.workDir = site.path();
  options.port = std::to_string(port);
  options.env = std::move(env);
  return options;
}

// Three servers run in turn over one site folder: the first obtains a pair, the second must reuse
// it without an order, and the third is made to renew it. Each block ends its server before the
// next takes the same ports.
TEST(AcmeCertificates, IssuedStoredKeptOverARestartAndRenewedWhenForced) {
  SKIP_WITHOUT_PEBBLE();
  ScratchDir site;
  site.write("index.html", "<p>home</p>\n");
  site.write(".well-known/acme-challenge/webroot-token", "from the site folder\n");
  const unsigned short port = freePort();
  // pebble fetches the challenge answers from the very port the server gets as its plain port;
  // with different ports validation would fail.
  Authority authority({.validationPort = port});
  authority.start();

  StoredPair first;
  {
    TestServer server(serving(site, port, authority.serverEnv()));
    ASSERT_TRUE(server.waitForLog("[ACME] Certificate for orvane.test, www.orvane.test obtained in ", kIssueTime))
        << server.log() << authority.log();
    first = storedPair(site.path());
    expectValidPair(first, authority);
    EXPECT_TRUE(server.waitForLog("[ACME] Renewal of the certificate for orvane.test, www.orvane.test due "));
    ASSERT_TRUE(server.waitForLog("TLS certificate reloaded (a new certificate was obtained)")) << server.log();
    EXPECT_EQ(overHttps(authority, "/"), "<p>home</p>\n");
    EXPECT_EQ(httpRequest(server.port(), "GET", "/").status, 301) << "the plain port sends visitors to HTTPS";
    // Other tokens are the site's files, as a webroot client would leave them.
    const auto webroot = httpRequest(server.port(), "GET", "/.well-known/acme-challenge/webroot-token");
    EXPECT_EQ(webroot.status, 200);
    EXPECT_EQ(webroot.body, "from the site folder\n");
    EXPECT_EQ(httpRequest(server.port(), "GET", "/.well-known/acme-challenge/unknown").status, 404);
    const std::string log = server.log();
    // PEM blocks open with this word, so its absence covers keys and certificates alike.
    EXPECT_EQ(log.find("BEGIN"), std::string::npos) << "no key or certificate in the log";
  }
  {
    TestServer server(serving(site, port, authority.serverEnv()));
    ASSERT_TRUE(server.waitForLog("[ACME] Renewal of the certificate for orvane.test, www.orvane.test due "))
        << server.log();
    EXPECT_NE(server.log().find("[ACME] Certificate for orvane.test, www.orvane.test in use from "), std::string::npos);
    // No order was placed, so the equal serial below comes from reuse and not from a second issue.
    EXPECT_EQ(server.log().find("Ordering"), std::string::npos) << server.log();
    EXPECT_EQ(storedPair(site.path()).serial, first.serial);
    EXPECT_EQ(overHttps(authority, "/"), "<p>home</p>\n") << "the stored certificate is served from the start";
  }
  auto forced = authority.serverEnv();
  // Asks for renewal 3650 days before expiry, more than the issued certificate has left, so the
  // stored pair is due as soon as the server starts.
  forced.emplace_back("ORVANE_ACME_RENEW_DAYS", "3650");
  {
    TestServer server(serving(site, port, forced));
    ASSERT_TRUE(server.waitForLog("[ACME] Certificate for orvane.test, www.orvane.test obtained in ", kIssueTime))
        << server.log() << authority.log();
    const StoredPair renewed = storedPair(site.path());
    expectValidPair(renewed, authority);
    EXPECT_NE(renewed.serial, first.serial);
    EXPECT_FALSE(fs::exists(first.directory)) << "the pair replaced is removed";
    ASSERT_TRUE(server.waitForLog("TLS certificate reloaded (a new certificate was obtained)")) << server.log();
    // The empty input ends s_client after the handshake. The serial is printed by the same openssl
    // option as in storedPair(), so the two texts compare directly.
    const std::string served = output("openssl s_client -connect 127.0.0.1:" + std::to_string(authority.httpsPort()) +
                                      " -servername orvane.test </dev/null 2>/dev/null | openssl x509 -noout -serial");
    EXPECT_EQ(served, renewed.serial) << "new handshakes get the renewed certificate";
    // Not renewed again at once, although the certificate is still within the days asked for.
    EXPECT_TRUE(server.waitForLog("[ACME] Renewal of the certificate for orvane.test, www.orvane.test due "));
  }
}

TEST(AcmeCertificates, RefusedNoncesAreSentAgain) {
  SKIP_WITHOUT_PEBBLE();
  ScratchDir site;
  const unsigned short port = freePort();
  // Refuses about four good nonces in ten, so an issue with its many signed requests is very
  // likely to meet some.
  Authority authority({.validationPort = port, .nonceReject = "40"});
  authority.start();
  TestServer server(serving(site, port, authority.serverEnv()));
  ASSERT_TRUE(server.waitForLog("[ACME] Certificate for orvane.test, www.orvane.test obtained in ", kIssueTime))
      << server.log() << authority.log();
  expectValidPair(storedPair(site.path()), authority);
  // A failed try would log this text. Its absence shows that refused nonces were dealt with inside
  // the first try and not by the retry after a failure.
  EXPECT_EQ(server.log().find("No certificate"), std::string::npos) << server.log();
}

TEST(AcmeCertificates, AnAuthorityDownAtStartIsRetriedWhileThePlainPortServes) {
  SKIP_WITHOUT_PEBBLE();
  ScratchDir site;
  site.write("index.html", "<p>home</p>\n");
  const unsigned short port = freePort();
  Authority authority({.validationPort = port});
  TestServer server(serving(site, port, authority.serverEnv()));
  const std::string refused =
      "[ACME] No certificate for orvane.test, www.orvane.test (try 1): directory: " + authority.directory() +
      ": connect 127.0.0.1:";
  ASSERT_TRUE(server.waitForLog(refused)) << server.log();
  EXPECT_TRUE(server.waitForLog("Connection refused; next try in 300ms")) << server.log();
  EXPECT_TRUE(server.waitForLog("(try 2): directory: ")) << server.log();
  EXPECT_EQ(httpRequest(server.port(), "GET", "/").status, 301);
  // Meanwhile HTTPS serves a stand-in the server signed itself.
  EXPECT_EQ(output("openssl x509 -noout -issuer -in " + quoted(storedPair(site.path()).directory / "certificate.pem")),
            "issuer=CN = orvane.test\n");

  authority.start();
  ASSERT_TRUE(server.waitForLog("[ACME] Certificate for orvane.test, www.orvane.test obtained in ", kIssueTime))
      << server.log() << authority.log();
  expectValidPair(storedPair(site.path()), authority);
  ASSERT_TRUE(server.waitForLog("TLS certificate reloaded (a new certificate was obtained)")) << server.log();
  EXPECT_EQ(overHttps(authority, "/"), "<p>home</p>\n");
}

TEST(AcmeCertificates, AFailedValidationIsLoggedWithTheAuthoritysReasonAndRetried) {
  SKIP_WITHOUT_PEBBLE();
  ScratchDir site;
  // The authority looks for the answers on a port where nothing listens.
  Authority authority({.validationPort = freePort()});
  authority.start();
  // A port of its own, not the one given to the authority, so the challenge answers are never
  // where pebble looks for them.
  TestServer server(serving(site, freePort(), authority.serverEnv()));
  // The authority's reason, whichever name it tried first.
  ASSERT_TRUE(server.waitForLog("[ACME] No certificate for orvane.test, www.orvane.test (try 1): authorization for ",
                                kIssueTime))
      << server.log() << authority.log();
  EXPECT_TRUE(server.waitForLog(" is invalid: urn:ietf:params:acme:error:connection: ")) << server.log();
  // Lower case, as pebble words it in its reason; the test above sees the system's own "Connection
  // refused".
  EXPECT_TRUE(server.waitForLog("connection refused; next try in 300ms")) << server.log();
  // Given the long limit because the second try goes through an order and a validation again
  // before it fails.
  EXPECT_TRUE(server.waitForLog("(try 2): authorization for ", kIssueTime)) << server.log();
  EXPECT_EQ(output("openssl x509 -noout -issuer -in " + quoted(storedPair(site.path()).directory / "certificate.pem")),
            "issuer=CN = orvane.test\n")
      << "the stand-in stays in use";
}

// A stop (SIGKILL) after the new pair is written but before it is put in use, and one right after:
// either way the next start finds one complete pair, and the other is removed.
TEST(AcmeCertificates, AStopWhileStoringLeavesOneCompletePair) {
  SKIP_WITHOUT_PEBBLE();
#ifndef ORVANE_FAILPOINTS
  GTEST_SKIP() << "needs a build with ORVANE_FAILPOINTS";
#endif
  ScratchDir site;
  const unsigned short port = freePort();
  Authority authority({.validationPort = port});
  authority.start();
  StoredPair before;
  {
    // An ordinary run without a failpoint first, so that there is a complete pair for the renewals
    // below to replace.
    TestServer server(serving(site, port, authority.serverEnv()));
    ASSERT_TRUE(server.waitForLog("[ACME] Certificate for orvane.test, www.orvane.test obtained in ", kIssueTime))
        << server.log() << authority.log();
    before = storedPair(site.path());
  }
  // Killed after writing but before switching, the old serial must still be in use; killed after
  // switching, the new one.
  const struct {
    const char* step;
    bool newPairInUse;
  } cases[] = {{"acme-pair-written", false}, {"acme-pair-switched", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    auto env = authority.serverEnv();
    // Without a forced renewal the stored pair would be kept and the failpoint never reached.
    env.emplace_back("ORVANE_ACME_RENEW_DAYS", "3650");
    env.emplace_back("ORVANE_FAILPOINT", c.step);
    TestServer killed(serving(site, port, env));
    const int status = killed.waitExit(kIssueTime);
    // Death by SIGKILL shows that the failpoint was reached; a normal exit or another signal fails
    // the case.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << killed.log();
    const StoredPair after = storedPair(site.path());
    EXPECT_TRUE(after.keyMatches);
    EXPECT_EQ(after.serial != before.serial, c.newPairInUse);

    // Started without the forced renewal and the failpoint, so it has to work with what the killed
    // server left on disk.
    TestServer restarted(serving(site, port, authority.serverEnv()));
    ASSERT_TRUE(restarted.waitForLog("[ACME] Renewal of the certificate for orvane.test, www.orvane.test due "))
        << restarted.log();
    expectValidPair(storedPair(site.path()), authority);
    std::size_t pairs = 0;
    // Only the pair folders start with cert-; the current link and account.key in the same folder
    // are not counted.
    for (const auto& entry : fs::directory_iterator(site.path() / "data" / "acme")) {
      pairs += entry.path().filename().string().starts_with("cert-") ? 1 : 0;
    }
    EXPECT_EQ(pairs, 1u) << "the pair not in use is removed at start";
    before = storedPair(site.path());
  }
}

}  // namespace
