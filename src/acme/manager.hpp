// The keeper of the automatic certificate: at start it reads the stored one (or orders one), renews
// it ahead of its end, retries failures with growing pauses, and hands every new certificate to
// whoever serves it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "acme/settings.hpp"
#include "acme/store.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace orvane::acme {

class ChallengeTokens;

// Called on the manager's loop with each new certificate once it is stored and in use (the one
// found stored at start is already in use: it is not announced).
using CertificateInstalled = std::function<void(const StoredCertificate&)>;

class CertificateManager {
 public:
  // Keeps its files in dir (the data directory's acme/), works on loop and writes on blocking, both of
  // which must outlive the work it starts. Throws when the trusted roots cannot be read (start-up).
  CertificateManager(AcmeSettings settings, std::filesystem::path dir, boost::asio::io_context& loop,
                     boost::asio::thread_pool& blocking, CertificateInstalled installed);
  ~CertificateManager();
  CertificateManager(const CertificateManager&) = delete;
  CertificateManager& operator=(const CertificateManager&) = delete;

  // The tokens of the challenges in progress, for the responder on the plain port.
  [[nodiscard]] std::shared_ptr<const ChallengeTokens> tokens() const;
  // Begins the work: reading the store, then ordering and renewing. Any thread.
  void start();
  // Ends the work at its next wait (an exchange in flight is cut short). On the manager's loop.
  void stop();

  // For the metrics, any thread: the orders begun and those that failed.
  struct Attempts {
    std::uint64_t begun = 0;
    std::uint64_t failed = 0;
  };
  [[nodiscard]] Attempts counts() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane::acme
