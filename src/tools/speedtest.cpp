// The download speed test: 10 MiB of fresh random bytes, so that nothing on the way can compress
// or cache them and the visitor's page can time a real transfer.
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <openssl/rand.h>

#include "tools/handlers.hpp"

namespace orvane::tools {

namespace {

constexpr std::size_t kTotalBytes = 10 * 1024 * 1024;
constexpr std::size_t kChunkSize = 64 * 1024;

// Fills bytes from OpenSSL's DRBG (seeded by the kernel), falling back to the kernel's own
// generator; false only when neither can give random bytes.
bool fillRandom(std::span<unsigned char> bytes) {
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) return true;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

server::net::awaitable<void> handleSpeedtestDownload(server::Request&, server::ResponseWriter& w) {
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Content-Length", std::to_string(kTotalBytes));
  w.header().set("Cache-Control", "no-store");
  if (w.isHead()) {
    co_await w.stream({});  // the status line and headers; a HEAD answer carries no body
    co_return;
  }

  std::unique_ptr<unsigned char[]> buffer;
  std::size_t sent = 0;
  while (sent < kTotalBytes) {
    if (!w.hasRoom()) {
      // A client whose window is shut holds nothing of ours: the buffer is made again once it opens.
      buffer.reset();
      if (co_await w.waitForRoom()) co_return;
    }
    if (!buffer) buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunkSize);
    const std::size_t length = std::min(kChunkSize, kTotalBytes - sent);
    const std::span<unsigned char> chunk(buffer.get(), length);
    // Stale bytes must never pass for random ones: a short body tells the client the test failed.
    if (!fillRandom(chunk)) co_return;
    if (co_await w.stream(std::span<const char>(reinterpret_cast<const char*>(chunk.data()), length))) co_return;
    sent += length;
  }
}

}  // namespace orvane::tools
