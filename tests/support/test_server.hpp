// Starting the real orvane binary in a scratch directory and talking HTTP to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/scratch.hpp"

namespace orvane::testing {

struct ServerOptions {
  std::filesystem::path workDir;  // empty: a scratch directory of the server's own
  std::string port;               // empty: a free loopback port is chosen
  std::vector<std::pair<std::string, std::string>> env;  // extra environment
  bool waitUntilReady = true;
  unsigned descriptorLimit = 0;  // the server's RLIMIT_NOFILE (soft and hard); 0: inherited
  // Listening sockets handed over as a socket unit of systemd hands them (descriptors from 3 on,
  // LISTEN_FDS, LISTEN_PID, and LISTEN_FDNAMES when names is not empty). port must then name the
  // plain one's port.
  std::vector<int> passedSockets;
  std::string passedNames;
};

// For the tests that wait out a time limit of the server (the header, body, idle and write limits of
// a connection): asks the server to divide them by the divisor of this build, 1 (the real limits) in
// the release test build, 10 in the sanitizer build. A server of a release build ignores it.
void shortenTimeLimits(ServerOptions& options);
// The limit as a server given shortenTimeLimits applies it.
[[nodiscard]] std::chrono::milliseconds shortened(std::chrono::milliseconds limit);

// For the tests of what each event loop keeps (its open-file cache): asks the server to deal new
// connections to its loops in turn, so that eventLoopCount() connections in a row reach every loop.
// The server otherwise fills its loops one after another.
void dealLoopsInTurn(ServerOptions& options);
// How many event loops a server started by this process runs: one per core it may use.
[[nodiscard]] unsigned eventLoopCount();
// How many plain connections the server gives one loop before it uses the next: so many times
// eventLoopCount() connections open at once reach every loop.
[[nodiscard]] unsigned connectionsPerLoop();

// Options for a server that serves the directory (its working directory).
[[nodiscard]] ServerOptions servingFrom(const ScratchDir& dir);

// The built binary running as a child process; stderr goes to a file readable with log().
class TestServer {
 public:
  explicit TestServer(ServerOptions options = {});
  ~TestServer();  // kills the process if it still runs
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] const std::filesystem::path& workDir() const { return workDir_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Everything the server has logged so far.
  [[nodiscard]] std::string log() const;
  // Waits until the log holds the text (true) or the deadline passes (false).
  bool waitForLog(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
  // Sends the signal and waits for the exit; returns the wait status (decode with WIFEXITED etc.).
  int stop(int signal);
  // Waits for the process to end by itself; returns the wait status, or -1 on timeout.
  int waitExit(std::chrono::milliseconds deadline);

 private:
  // Starts the server once; false when it stopped because a port chosen for it was taken meanwhile.
  bool launch(const ServerOptions& options);
  [[nodiscard]] std::filesystem::path logPath() const { return logDir_.path() / "server.log"; }

  std::optional<ScratchDir> ownDir_;
  ScratchDir logDir_;
  std::filesystem::path workDir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

// The path of the built server binary.
[[nodiscard]] std::filesystem::path serverBinary();

// What one run of the binary that ends by itself (--help, --check) gave.
struct CommandResult {
  int status = -1;  // the exit status; -1 when it did not exit normally within a minute
  std::string out;  // standard output
  std::string err;  // standard error
};
// Runs the binary with args in workDir, the environment this process has with env added.
[[nodiscard]] CommandResult runServerCommand(const std::filesystem::path& workDir, const std::vector<std::string>& args,
                                             const std::vector<std::pair<std::string, std::string>>& env = {});

// Whether the texts are equal without regard to ASCII letter case (header names).
[[nodiscard]] bool sameIgnoringCase(std::string_view a, std::string_view b);

// A port that was free a moment ago on 127.0.0.1.
unsigned short freePort();

struct HttpResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // every byte received
  // The first value of the header (case-insensitive name), or "" when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool hasHeader(std::string_view name) const;
};

// Checks (as test expectations) that the answer carries the CORS headers every answer has.
void expectCors(const HttpResponse& res);

// One request on its own connection ("Connection: close" and "Host" are added unless given).
HttpResponse httpRequest(unsigned short port, std::string_view method, std::string_view target,
                         std::string_view body = {},
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

// Sends the bytes as they are and returns everything received until the server closes (or the
// deadline passes).
std::string rawExchange(unsigned short port, std::string_view bytes,
                        std::chrono::milliseconds deadline = std::chrono::seconds(5));

// A client connection for the unlucky moments: send part of a request, read some of the answer,
// half-close, close or reset at any point. The destructor closes what is still open.
class RawClient {
 public:
  explicit RawClient(unsigned short port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads until at least count bytes arrived, the peer closed, or the deadline passed; gives the
  // number of bytes read.
  std::size_t receive(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Everything until the peer closes (or the deadline passes).
  std::string receiveAll(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Whether the peer has closed its side (a read gives the end of the stream) within the deadline;
  // bytes still arriving first are read and dropped.
  bool peerCloses(std::chrono::milliseconds deadline);
  void shutdownSending();
  void close();
  // Closes with a reset (SO_LINGER of zero) instead of an orderly end.
  void reset();

 private:
  int fd_ = -1;
};

// Parses one response from raw bytes (Content-Length, chunked, or until the end).
HttpResponse parseResponse(std::string raw, bool headRequest = false);

}  // namespace orvane::testing
