// The owner's token: read once at start; only requests that carry it may read the messages and statistics.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"

namespace orvane::notify {

inline constexpr std::size_t kMinTokenLength = 24;
inline constexpr std::size_t kMaxTokenLength = 1024;

// A token as the server keeps it: its SHA-256 digest only, so the token's text is held nowhere once
// it has been read.
class OwnerToken {
 public:
  // The token in the file: its whole content less one line end (LF or CR LF), from kMinTokenLength
  // to kMaxTokenLength printable ASCII characters without blanks. The error says what is wrong and
  // never quotes the content. Blocks on the disk: for start-up.
  [[nodiscard]] static base::Outcome<OwnerToken> fromFile(const std::filesystem::path& path);
  // The token given as text (tests), with the same checks.
  [[nodiscard]] static base::Outcome<OwnerToken> fromText(std::string_view text);

  // Whether presented is the token. Its time depends on presented's length only, never on how much
  // of it matches: both sides are compared as digests, in constant time.
  [[nodiscard]] bool matches(std::string_view presented) const;

  // A secret for one purpose that only the token's holder could make: HMAC-SHA256 of purpose keyed
  // by the token's digest, in lower-case hexadecimal (64 characters). Neither the token nor its
  // digest can be learnt from it.
  [[nodiscard]] std::string derive(std::string_view purpose) const;

 private:
  OwnerToken() = default;
  std::array<unsigned char, 32> digest_{};
};

}  // namespace orvane::notify
