// Reading the owner's token and comparing a presented one with it.
#include "notify/owner_token.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <boost/system/error_code.hpp>

#include "base/outcome.hpp"
#include "base/system_error.hpp"
#include "storage/file_io.hpp"

namespace orvane::notify {

namespace {

// Wipes what it holds when it goes: the token's text must not linger in freed memory.
struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

base::Outcome<OwnerToken> OwnerToken::fromText(std::string_view text) {
  if (text.size() < kMinTokenLength || text.size() > kMaxTokenLength) {
    return fmt::format("the token must be {} to {} characters long; it has {}", kMinTokenLength, kMaxTokenLength,
                       text.size());
  }
  for (char c : text) {
    if (c <= 0x20 || c >= 0x7F) {
      return std::string("the token may hold only printable ASCII characters, without blanks");
    }
  }
  OwnerToken token;
  token.digest_ = sha256(text);
  return token;
}

base::Outcome<OwnerToken> OwnerToken::fromFile(const std::filesystem::path& path) {
  auto fd = storage::openRegularFile(path);
  if (!fd) return "cannot read the token file: " + fd.error().message();
  // A line end more than the longest token, and one byte to tell a longer file.
  constexpr std::size_t kMostRead = kMaxTokenLength + 3;
  WipedText content;
  content.text.resize(kMostRead);
  std::size_t filled = 0;
  while (filled < kMostRead) {
    const ssize_t n = ::read(fd->get(), content.text.data() + filled, kMostRead - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return "cannot read the token file: " +
             base::lastError().message();
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled == kMostRead) {
    return fmt::format("the token must be {} to {} characters long; the file holds more", kMinTokenLength,
                       kMaxTokenLength);
  }
  std::string_view text(content.text.data(), filled);
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return fromText(text);
}

bool OwnerToken::matches(std::string_view presented) const {
  const auto digest = sha256(presented);
  return CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

std::string OwnerToken::derive(std::string_view purpose) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), digest_.data(), static_cast<int>(digest_.size()), reinterpret_cast<const unsigned char*>(purpose.data()),
       purpose.size(), mac.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

}  // namespace orvane::notify
