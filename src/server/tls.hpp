// TLS for the HTTPS port: the certificate and settings new handshakes use, reloaded while
// connections stay open. OpenSSL's headers stay in the .cpp files that need them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"

struct ssl_st;  // OpenSSL's SSL

namespace orvane::server {

// Where the certificate chain (PEM: the server's certificate first, then the intermediates) and
// its private key (PEM) are read from.
struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// Refuses a private key file that is missing, not a regular file, or readable by anyone but its
// owner. The error is the reason ("readable by group or others (mode 0644): ...").
[[nodiscard]] base::Outcome<void> checkPrivateKeyFile(const std::filesystem::path& key);

// The TLS context every new handshake starts from: TLS 1.2 and 1.3 with the intermediate cipher
// profile (ECDHE with AES-GCM or ChaCha20-Poly1305 for 1.2; the client's preference), session
// tickets whose keys rotate every 12 hours (the previous key still accepted), the one certificate
// for every server name, and ALPN "http/1.1" (with "h2" first when HTTP/2 is on). A reload builds a new context; the sessions of open
// connections keep the context they began with. Safe to use from any thread.
// What the HTTPS port's connections count, for the metrics; any thread.
struct TlsCounts {
  std::atomic<std::uint64_t> fullHandshakes{0};
  std::atomic<std::uint64_t> resumedHandshakes{0};
  std::atomic<std::uint64_t> failedHandshakes{0};  // the connection ended before its handshake did
  std::atomic<std::int64_t> http2Open{0};          // connections speaking HTTP/2 now
};

class TlsCertificates {
 public:
  // Reads the files (blocks on the disk). The error says which file and why. http2: ALPN offers h2.
  [[nodiscard]] static base::Outcome<std::unique_ptr<TlsCertificates>> open(
      CertificateFiles files, bool http2 = false);
  ~TlsCertificates();
  TlsCertificates(const TlsCertificates&) = delete;
  TlsCertificates& operator=(const TlsCertificates&) = delete;

  // Reads the files again; when they hold a certificate and its matching key, new handshakes use
  // them from now on. On failure the certificate in use stays and the error says why. Blocks on
  // the disk: call it off the event loops.
  [[nodiscard]] base::Outcome<void> reload();

  [[nodiscard]] const CertificateFiles& files() const;
  // When the certificate in use ends, in seconds since 1970 (0 when it could not be read).
  [[nodiscard]] std::int64_t notAfter() const;
  [[nodiscard]] TlsCounts& counts();

  // A server session for the accepted socket's descriptor, from the context in use now; the caller
  // frees it (SSL_free). nullptr when OpenSSL has no memory for it.
  [[nodiscard]] ssl_st* newSession(int descriptor);

 private:
  struct State;
  explicit TlsCertificates(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether this kernel can take over TLS records (its "tls" upper-layer protocol), so that files are
// sent with SSL_sendfile; otherwise they are read and written through the TLS session.
[[nodiscard]] bool kernelTlsAvailable();

}  // namespace orvane::server
