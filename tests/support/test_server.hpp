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
};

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
  [[nodiscard]] std::filesystem::path logPath() const { return logDir_.path() / "server.log"; }

  std::optional<ScratchDir> ownDir_;
  ScratchDir logDir_;
  std::filesystem::path workDir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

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

// One request on its own connection ("Connection: close" and "Host" are added unless given).
HttpResponse httpRequest(unsigned short port, std::string_view method, std::string_view target,
                         std::string_view body = {},
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

// Sends the bytes as they are and returns everything received until the server closes (or the
// deadline passes).
std::string rawExchange(unsigned short port, std::string_view bytes,
                        std::chrono::milliseconds deadline = std::chrono::seconds(5));

// Parses one response from raw bytes (Content-Length, chunked, or until the end).
HttpResponse parseResponse(std::string raw, bool headRequest = false);

}  // namespace orvane::testing
