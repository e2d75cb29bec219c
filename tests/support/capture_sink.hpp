// An answer's destination for tests that run a handler in-process: it keeps the bytes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/error.hpp>

#include "server/http.hpp"

namespace orvane::testing {

// Keeps every byte a ResponseWriter sends, in order; a file sent is read at the given offset.
// With failing set, every write fails as on a connection the peer has left.
class CaptureSink final : public server::ResponseSink {
 public:
  explicit CaptureSink(bool failing = false) : failing_(failing) {}

  server::net::awaitable<server::error_code> writeBytes(std::span<const server::net::const_buffer> buffers,
                                                        bool) override {
    if (failing_) co_return server::error_code(server::net::error::broken_pipe);
    for (const auto& buffer : buffers) bytes_.append(static_cast<const char*>(buffer.data()), buffer.size());
    co_return server::error_code{};
  }

  server::net::awaitable<server::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    if (failing_) co_return server::error_code(server::net::error::broken_pipe);
    std::string piece(count, '\0');
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(count)) co_return server::error_code(server::net::error::eof);
    bytes_ += piece;
    co_return server::error_code{};
  }

  [[nodiscard]] const std::string& bytes() const { return bytes_; }

 private:
  bool failing_;
  std::string bytes_;
};

}  // namespace orvane::testing
