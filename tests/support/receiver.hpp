// A local webhook receiver for tests: plain HTTP or TLS on a loopback port, recording every request
// and answering with a status the test chooses, or with raw bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace orvane::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int answeredStatus = 0;
  [[nodiscard]] std::string header(std::string_view name) const;  // "" when absent
};

struct TlsFiles {
  std::filesystem::path certificate;  // PEM chain
  std::filesystem::path key;
};

class Receiver {
 public:
  // Listens on 127.0.0.1:port (0: a free one), with TLS when files are given.
  explicit Receiver(std::optional<TlsFiles> tls = std::nullopt, unsigned short port = 0);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }
  // The status of every answer from now on (200 at first).
  void answerWith(int status);
  // Every answer from now on is these bytes exactly, sent a byte at a time before the connection is
  // closed (for answers of odd shapes, or none at all); recorded with status 0.
  void answerRaw(std::string bytes);
  // Every request read so far, in arrival order.
  [[nodiscard]] std::vector<ReceivedRequest> requests() const;
  // Waits until `count` requests were answered with a 2xx status (true), or the deadline passes.
  bool waitForDelivered(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Connections whose TLS handshake failed.
  [[nodiscard]] int failedHandshakes() const;

 private:
  void serve();
  void serveOne(int fd);

  SSL_CTX* tls_ = nullptr;
  int listenFd_ = -1;
  unsigned short port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedRequest> requests_;
  int status_ = 200;
  std::optional<std::string> raw_;
  int failedHandshakes_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// A test authority made with the openssl command: dir/ca.pem (to trust through SSL_CERT_FILE) and
// its key. Throws when openssl fails.
void makeTestAuthority(const std::filesystem::path& dir);
// A certificate and key in dir (NAME.pem, NAME.key) for the subjectAltName given
// ("DNS:localhost,IP:127.0.0.1"), signed by the authority of makeTestAuthority, or by itself.
TlsFiles makeCertificate(const std::filesystem::path& dir, const std::string& name, const std::string& altNames,
                         bool selfSigned = false);

}  // namespace orvane::testing
