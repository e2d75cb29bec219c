// Test support: the real binary as a child process and a small blocking HTTP client.
#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "server/event_loops.hpp"

#ifndef ORVANE_BINARY
#error "ORVANE_BINARY must name the built server"
#endif

namespace orvane::testing {

namespace fs = std::filesystem;

namespace {

// Runs the built server as a child process and talks to it over blocking loopback sockets. The
// TestServer constructor calls launch until one start holds; launch forks, prepares descriptors
// and environment, execs, then polls until the child itself owns the listening port. pid_ is the
// state the process methods share: positive while a child is still to be reaped, and set to -1
// once it is, so that no later call signals or waits for a stale number. httpRequest builds a
// request, sends it with rawExchange and hands the bytes to parseResponse, while RawClient leaves
// each step of a connection to the test.
int connectTo(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because std::tolower is undefined for a negative char, which bytes
    // above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

#ifndef ORVANE_TIME_LIMIT_DIVISOR
#define ORVANE_TIME_LIMIT_DIVISOR 1
#endif

// Passes the child the divisor that shortened() applies to the test's own waits. With a divisor of
// 1 nothing is added to the environment.
void shortenTimeLimits(ServerOptions& options) {
  if (ORVANE_TIME_LIMIT_DIVISOR > 1) {
    options.env.emplace_back("ORVANE_TIME_LIMIT_DIVISOR", std::to_string(ORVANE_TIME_LIMIT_DIVISOR));
  }
}

// Integer division: 1000 ms with a divisor of 3 gives 333 ms, and a limit smaller than the divisor
// becomes 0.
std::chrono::milliseconds shortened(std::chrono::milliseconds limit) { return limit / ORVANE_TIME_LIMIT_DIVISOR; }

void dealLoopsInTurn(ServerOptions& options) { options.env.emplace_back("ORVANE_LOOPS_IN_TURN", "1"); }

// The child inherits this process's affinity, so it counts the same cores.
unsigned eventLoopCount() { return server::coresAvailable(); }

unsigned connectionsPerLoop() { return server::kLoopFill; }

unsigned short freePort() {
  // The system may give a port it gave a moment ago once it is free again: a test that asks for two
  // ports before it binds either (a server's two listeners) must get two.
  static std::mutex givenLock;
  static std::set<unsigned short> given;
  const std::lock_guard lock(givenLock);
  for (;;) {
    // The port stays zero in the address, so bind lets the kernel pick a free one and getsockname
    // reads it back. The socket is closed before returning so that the caller can bind the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    const unsigned short port = ntohs(addr.sin_port);
    // A port already in the set is not inserted again, and the loop asks for another. The set only
    // covers this process; other processes may still take the port.
    if (given.insert(port).second) return port;
  }
}

namespace {

// The socket inodes that listen on the loopback or wildcard port, IPv4 and IPv6.
std::set<std::string> listeningInodes(unsigned short port) {
  std::set<std::string> inodes;
  char portHex[8];
  // The kernel's table writes the port as four upper-case hex digits after the address, so 8080 is
  // looked for as ":1F90". The colon keeps the match to the whole port field.
  std::snprintf(portHex, sizeof portHex, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // An unreadable table gives an empty text, so it simply adds no inodes.
    std::istringstream lines(readText(table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is LISTEN; established connections on the same local port have other states and
      // are passed over.
      if (state == "0A" && local.ends_with(portHex)) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether the process itself listens on the port (and not another one that took it first).
bool listensOn(pid_t pid, unsigned short port) {
  const auto inodes = listeningInodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  // If the process is gone or its directory cannot be opened, ec is set, the loop does not run and
  // the answer is false.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string target = fs::read_symlink(it->path(), ec).string();
    // A descriptor may be closed between the listing and the reading of its link. The error must
    // be cleared, or the loop condition would end the search early.
    if (ec) {
      ec.clear();
      continue;
    }
    // The link reads like "socket:[12345]". Of its 14 characters, 8 are the prefix and 1 the
    // closing bracket, so substr(8, 5) leaves the inode "12345".
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

}  // namespace

TestServer::TestServer(ServerOptions options) {
  if (options.workDir.empty()) {
    workDir_ = ownDir_.emplace().path();
  } else {
    workDir_ = options.workDir;
  }
  // A port chosen here was free a moment ago, but a test running beside this one may take it before
  // the server binds it: the server then stops at once, and it starts again on another port.
  constexpr int kStarts = 5;
  for (int start = 0; start < kStarts; ++start) {
    // False means only that the chosen port was taken; any other failed start throws and ends the
    // attempts at once.
    if (launch(options)) return;
  }
  throw std::runtime_error("every port chosen for the server was taken before it bound it; log:\n" + log());
}

bool TestServer::launch(const ServerOptions& options) {
  std::string portText = options.port;
  if (portText.empty()) {
    port_ = freePort();
    portText = std::to_string(port_);
  } else {
    // The child gets the text unchanged; the number is for this process's own connections. A port
    // given by the test is never swapped for another.
    port_ = static_cast<unsigned short>(std::atoi(portText.c_str()));
  }
  const fs::path logPath = this->logPath();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Truncating gives each start an empty log, so the search for a bind failure below cannot find
    // one left by an earlier attempt.
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ::dup2(logFd, STDERR_FILENO);
    const int nullFd = ::open("/dev/null", O_RDWR);
    ::dup2(nullFd, STDIN_FILENO);
    ::dup2(nullFd, STDOUT_FILENO);
    // _exit ends the forked copy without running the test program's exit handlers or flushing its
    // copied stdio buffers.
    if (::chdir(workDir_.c_str()) != 0) ::_exit(127);
    ::setenv("PORT", portText.c_str(), 1);
    // Set after PORT, so an entry of that name replaces it.
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (!options.passedSockets.empty()) {
      // Moved above the numbers they go to first, so that none is overwritten before it is moved;
      // dup2 leaves the copies open across exec.
      std::vector<int> moved;
      // With passed sockets {4, 3}, copying 4 straight to 3 would close the second socket before
      // its turn. Both get copies numbered 100 or higher first.
      for (const int fd : options.passedSockets) moved.push_back(::fcntl(fd, F_DUPFD, 100));
      // The socket activation convention starts at descriptor 3. The process id survives exec, so
      // the LISTEN_PID set below is the server's own.
      for (std::size_t i = 0; i < moved.size(); ++i) {
        if (moved[i] < 0 || ::dup2(moved[i], 3 + static_cast<int>(i)) < 0) ::_exit(127);
      }
      ::setenv("LISTEN_FDS", std::to_string(moved.size()).c_str(), 1);
      ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
      if (!options.passedNames.empty()) ::setenv("LISTEN_FDNAMES", options.passedNames.c_str(), 1);
    }
    // Comes after the sockets are moved, since F_DUPFD fails when its minimum of 100 is not below
    // the limit. Zero keeps the inherited limit.
    if (options.descriptorLimit > 0) {
      const rlimit limit{options.descriptorLimit, options.descriptorLimit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    }
    ::execl(ORVANE_BINARY, ORVANE_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Without the wait, a port taken by someone else goes unnoticed here and no new start follows.
  if (!options.waitUntilReady) return true;
  // Generous: a sanitizer build on a busy machine reads a large data file twenty times slower.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool accepted = false;  // something accepted on the port
  while (std::chrono::steady_clock::now() < deadline) {
    // Accepting is not enough: another test's server may hold the port.
    const int fd = connectTo(port_);
    if (fd >= 0) {
      ::close(fd);
      accepted = true;
      if (listensOn(pid_, port_)) return true;
    }
    // Looked at without reaping it: a server that is meant to end soon (at a crash point) and
    // accepted before may be waited for by the test.
    siginfo_t ended{};
    // WNOHANG also returns 0 while the child still runs, leaving si_pid at zero, so the process id
    // must be compared as well.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid_) {
      const std::string text = log();
      const std::string taken = ":" + std::to_string(port_) + ": bind: address already in use";
      const bool portTaken = options.port.empty() && text.find(taken) != std::string::npos;
      // The child is left unreaped and pid_ unchanged, so stop or waitExit can still collect its
      // exit status.
      if (accepted && !portTaken) return true;
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      if (portTaken) return false;
      throw std::runtime_error("server exited during start-up; log:\n" + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The destructor does not run for a constructor that throws: the child must not outlive the test.
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("server did not accept connections in time; log:\n" + log());
}

TestServer::~TestServer() {
  // The check matters beyond tidiness: kill with -1 would signal every process this user may
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string TestServer::log() const { return readText(logPath()); }

bool TestServer::waitForLog(std::string_view text, std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The log is read at least once, even with a zero deadline; the read after the loop catches text
  // written during the last sleep.
  do {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return log().find(text) != std::string::npos;
}

// Gives the raw wait status, to be taken apart with WIFEXITED and its kin, or -1 without a child.
// It waits without a deadline, so a signal the server ignores blocks the test.
int TestServer::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

// Returns -1 both without a child and when the deadline passes. In the second case pid_ is kept,
// so the destructor or stop still ends the process.
int TestServer::waitExit(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The directory stays the caller's and must outlive the server started with these options.
ServerOptions servingFrom(const ScratchDir& dir) {
  ServerOptions options;
  options.workDir = dir.path();
  return options;
}

void expectCors(const HttpResponse& res) {
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Content-Type");
}

// The first of several equal names wins. An absent header and an empty one both give "", which
// hasHeader tells apart.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameIgnoringCase(key, name)) return value;
  }
  return {};
}

bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& field : headers) {
    if (sameIgnoringCase(field.first, name)) return true;
  }
  return false;
}

HttpResponse parseResponse(std::string raw, bool headRequest) {
  HttpResponse res;
  res.raw = std::move(raw);
  const std::size_t end = res.raw.find("\r\n\r\n");
  // Without a complete head only raw is filled in.
  if (end == std::string::npos) return res;
  std::istringstream head(res.raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  res.statusLine = line;
  // In "HTTP/1.1 200" the code starts at index 9 and the text is 12 characters long, the least
  // that holds a full code.
  if (line.size() >= 12) res.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    res.headers.emplace_back(line.substr(0, colon), value);
  }
  std::string rest = res.raw.substr(end + 4);
  // These answers carry no body by definition; any bytes that follow the head remain visible in
  // raw.
  if (headRequest || res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200)) return res;
  if (sameIgnoringCase(res.header("Transfer-Encoding"), "chunked")) {
    std::size_t pos = 0;
    while (pos < rest.size()) {
      const std::size_t lineEnd = rest.find("\r\n", pos);
      if (lineEnd == std::string::npos) break;
      const std::size_t size = std::stoul(rest.substr(pos, lineEnd - pos), nullptr, 16);
      if (size == 0) break;
      res.body.append(rest, lineEnd + 2, size);
      // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3 and the next
      // size line is at 1 + 2 + 5 + 2 = 10. A chunk cut short yields the bytes that came.
      pos = lineEnd + 2 + size + 2;
    }
  } else if (res.hasHeader("Content-Length")) {
    res.body = rest.substr(0, std::stoul(res.header("Content-Length")));
  } else {
    res.body = rest;
  }
  return res;
}

std::string rawExchange(unsigned short port, std::string_view bytes, std::chrono::milliseconds deadline) {
  const int fd = connectTo(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A server may answer and close before it has read everything, so a failed send still goes on
    // to read the answer. MSG_NOSIGNAL keeps such a send from killing the test with SIGPIPE.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[65536];
  for (;;) {
    // The deadline spans the whole answer, not each read. Bytes received before it passes are
    // returned, just as after a normal close.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A failed connect does not throw: fd_ is then -1 and sending returns false.
RawClient::RawClient(unsigned short port) : fd_(connectTo(port)) {}

RawClient::~RawClient() { close(); }

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// Reads into out (when given) until count bytes, the end of the stream or the deadline; gives
// whether the end of the stream was seen.
bool readFor(int fd, std::size_t count, std::chrono::milliseconds deadline, std::size_t& got, std::string* out) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[65536];
  while (got < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset connection counts as the end of the stream, like an orderly close.
    if (n <= 0) return true;
    got += static_cast<std::size_t>(n);
    if (out != nullptr) out->append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

}  // namespace

std::size_t RawClient::receive(std::size_t count, std::chrono::milliseconds deadline) {
  std::size_t got = 0;
  readFor(fd_, count, deadline, got, nullptr);
  // May exceed count, because each read takes whatever has arrived, up to 64 KiB.
  return got;
}

std::string RawClient::receiveAll(std::chrono::milliseconds deadline) {
  std::string out;
  std::size_t got = 0;
  readFor(fd_, std::string::npos, deadline, got, &out);
  return out;
}

bool RawClient::peerCloses(std::chrono::milliseconds deadline) {
  std::size_t got = 0;
  // Data that still arrives is read and dropped; the count of npos is out of reach, so only the
  // end of the stream or the deadline stops it.
  return readFor(fd_, std::string::npos, deadline, got, nullptr);
}

// Closes one direction only: the peer sees the end of the request, and its answer can still be
// received.
void RawClient::shutdownSending() { ::shutdown(fd_, SHUT_WR); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, as when the destructor runs after close or reset; the old
  // number may by then belong to another descriptor.
  fd_ = -1;
}

void RawClient::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
  // end.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

HttpResponse httpRequest(unsigned short port, std::string_view method, std::string_view target, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool hasHost = false, hasConnection = false, hasLength = false;
  for (const auto& [name, value] : headers) {
    hasHost |= sameIgnoringCase(name, "Host");
    hasConnection |= sameIgnoringCase(name, "Connection");
    // A caller that names Transfer-Encoding gets no Content-Length and must pass a body already in
    // that coding.
    hasLength |= sameIgnoringCase(name, "Content-Length") || sameIgnoringCase(name, "Transfer-Encoding");
    request.append(name).append(": ").append(value).append("\r\n");
  }
  if (!hasHost) request.append("Host: 127.0.0.1:" + std::to_string(port) + "\r\n");
  // rawExchange reads until the server closes, so a caller that asks for keep-alive may wait the
  // full 30 seconds.
  if (!hasConnection) request.append("Connection: close\r\n");
  if (!hasLength && !body.empty()) request.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  request.append("\r\n").append(body);
  return parseResponse(rawExchange(port, request, std::chrono::seconds(30)), method == "HEAD");
}

fs::path serverBinary() { return ORVANE_BINARY; }

CommandResult runServerCommand(const fs::path& workDir, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env) {
  // Output goes to files, not pipes, so a command that writes a lot cannot block on a full pipe.
  // The directory goes when this function returns, so both files are read before that.
  ScratchDir outputs;
  const fs::path outPath = outputs.path() / "out";
  const fs::path errPath = outputs.path() / "err";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int nullFd = ::open("/dev/null", O_RDONLY);
    if (outFd < 0 || errFd < 0 || nullFd < 0) ::_exit(127);
    ::dup2(nullFd, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    if (::chdir(workDir.c_str()) != 0) ::_exit(127);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(ORVANE_BINARY)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(ORVANE_BINARY, argv.data());
    ::_exit(127);
  }
  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A command ended by a signal, or killed at the deadline below, leaves result.status at its
      // initial value.
      if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.out = readText(outPath);
  result.err = readText(errPath);
  return result;
}

}  // namespace orvane::testing
