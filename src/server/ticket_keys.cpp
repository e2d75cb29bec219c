// Session ticket keys and their rotation.
#include "server/ticket_keys.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace orvane::server {

namespace {

TicketKey freshKey() {
  TicketKey key;
  if (RAND_bytes(key.name.data(), static_cast<int>(key.name.size())) != 1 ||
      RAND_bytes(key.cipherKey.data(), static_cast<int>(key.cipherKey.size())) != 1 ||
      RAND_bytes(key.macKey.data(), static_cast<int>(key.macKey.size())) != 1) {
    // Without random bytes no key is safe to use; OpenSSL then refuses to issue the ticket.
    throw std::runtime_error("no random bytes for a session ticket key");
  }
  return key;
}

}  // namespace

TicketKeys::TicketKeys(std::chrono::seconds rotation) : rotation_(rotation), current_(freshKey()), madeAt_(Clock::now()) {}

void TicketKeys::rotateIfDue(Clock::time_point now) {
  if (now - madeAt_ < rotation_) return;
  // After two periods or more without a ticket, the previous key is as old as the current one.
  previous_.reset();
  if (now - madeAt_ < 2 * rotation_) previous_ = current_;
  current_ = freshKey();
  madeAt_ = now;
}

TicketKey TicketKeys::forSealing(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  rotateIfDue(now);
  return current_;
}

std::optional<TicketKeys::Found> TicketKeys::find(const unsigned char* name, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  rotateIfDue(now);
  if (std::equal(current_.name.begin(), current_.name.end(), name)) return Found{current_, true};
  if (previous_ && std::equal(previous_->name.begin(), previous_->name.end(), name)) return Found{*previous_, false};
  return std::nullopt;
}

}  // namespace orvane::server
