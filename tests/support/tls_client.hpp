// A blocking TLS client for the HTTPS tests: handshake with chosen versions, ALPN and a session to
// resume, then raw bytes or whole answers over the session.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/test_server.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace orvane::testing {

struct TlsClientOptions {
  std::filesystem::path trusted{};   // the certificate (or authority) the server's must chain to
  std::string serverName = "localhost";
  int minVersion = 0;                // TLS1_2_VERSION and the like; 0: OpenSSL's default
  int maxVersion = 0;
  std::string alpn{};                // in wire form ("\x02h2\x08http/1.1"); empty: none offered
  std::string tls12Ciphers{};        // empty: OpenSSL's default
  SSL_SESSION* resume = nullptr;     // a session of an earlier connection to resume
};

// A session kept from one connection to resume in another.
struct SessionFree {
  void operator()(SSL_SESSION* session) const;
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

class TlsClient {
 public:
  // Connects to 127.0.0.1:port and makes the handshake; handshakeOk() tells how it went.
  TlsClient(unsigned short port, const TlsClientOptions& options);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  [[nodiscard]] bool handshakeOk() const { return ok_; }
  // OpenSSL's reason when the handshake failed.
  [[nodiscard]] const std::string& failure() const { return failure_; }
  [[nodiscard]] std::string version() const;   // "TLSv1.3"
  [[nodiscard]] std::string cipher() const;
  [[nodiscard]] std::string protocol() const;  // the ALPN protocol chosen, or ""
  [[nodiscard]] bool resumed() const;
  // The server certificate's subject common name.
  [[nodiscard]] std::string peerName() const;
  // The session to resume later (after an answer was read, so a TLS 1.3 ticket has arrived).
  [[nodiscard]] SessionPtr session() const;

  bool send(std::string_view bytes);
  // One answer read from the session (Content-Length or chunked framing); the connection stays
  // open. An answer with status 0 when none came whole within the deadline.
  HttpResponse receiveResponse(bool headRequest = false, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Everything until the server ends the session or closes (or the deadline passes).
  std::string receiveAll(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Reads up to count bytes (fewer when the peer closes first).
  std::size_t receive(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Closes with a reset (SO_LINGER of zero), without close_notify.
  void reset();
  // Sends close_notify and leaves the connection open.
  void closeNotify();

 private:
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string failure_;
  std::string pending_;  // bytes read past the last answer
};

// One request over a fresh TLS connection ("Connection: close" and "Host: localhost" added unless
// given); status 0 when the handshake failed.
HttpResponse httpsRequest(unsigned short port, const std::filesystem::path& trusted, std::string_view method,
                          std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace orvane::testing
