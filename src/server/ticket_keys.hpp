// The keys that seal session tickets: a current key for new tickets and the one before it, still
// accepted, so a ticket stays usable for one to two rotation periods.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace orvane::server {

struct TicketKey {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> cipherKey{};  // AES-256-CBC
  std::array<unsigned char, 32> macKey{};     // HMAC-SHA256
};

class TicketKeys {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::hours kRotation{12};

  // A found key, and whether it is the current one (a ticket sealed with the previous key is
  // accepted and replaced by a new one).
  struct Found {
    TicketKey key;
    bool current = false;
  };

  explicit TicketKeys(std::chrono::seconds rotation = kRotation);

  // The key that seals new tickets at now, after the rotation that is due. Any thread.
  [[nodiscard]] TicketKey forSealing(Clock::time_point now);
  // The key a ticket with this name was sealed with, if it is still accepted at now. Any thread.
  [[nodiscard]] std::optional<Found> find(const unsigned char* name, Clock::time_point now);

 private:
  void rotateIfDue(Clock::time_point now);

  std::mutex mutex_;
  std::chrono::seconds rotation_;
  TicketKey current_;
  std::optional<TicketKey> previous_;
  Clock::time_point madeAt_;
};

}  // namespace orvane::server
