// Host validation for the ping and traceroute endpoints.
#include "tools/host.hpp"

#include <array>

#include "text/host_name.hpp"
#include "text/white_space.hpp"

namespace orvane::tools {

namespace {

// The host pattern ^[a-zA-Z0-9.\-]{1,253}$ matched against a whole text: 1 to 253 characters, each
// an ASCII letter, digit, dot or hyphen. A language this plain needs no regular-expression engine:
// the pattern is a table of the allowed bytes and a length range, made at compile time and only read
// afterwards, so every request may match against it at once.
class HostPattern {
 public:
  constexpr HostPattern() {
    for (int c = 0; c < 256; ++c) {
      const char byte = static_cast<char>(c);
      allowed_[static_cast<std::size_t>(c)] = text::isLabelCharacter(byte) || byte == '.';
    }
  }

  [[nodiscard]] constexpr bool matches(std::string_view text) const {
    if (text.empty() || text.size() > kMaxLength) return false;
    for (const char c : text) {
      if (!allowed_[static_cast<unsigned char>(c)]) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kMaxLength = text::kMaxHostNameLength;
  std::array<bool, 256> allowed_{};
};

constexpr HostPattern hostPattern;

static_assert(hostPattern.matches("a") && hostPattern.matches("example-1.COM") && !hostPattern.matches("") &&
              !hostPattern.matches("a_b") && !hostPattern.matches("a\nb"));

}  // namespace

std::string_view hostErrorText(HostError error, const lang::Texts& texts) {
  switch (error) {
    case HostError::Required:
      return texts[lang::Text::HostRequired];
    case HostError::Invalid:
      return texts[lang::Text::HostInvalid];
  }
  return texts[lang::Text::HostInvalid];
}

boost::system::result<std::string, HostError> sanitizeHost(std::string_view text) {
  const std::string_view host = text::trim(text);
  if (host.empty()) return HostError::Required;
  if (!hostPattern.matches(host)) return HostError::Invalid;
  if (host.front() == '-') return HostError::Invalid;
  return std::string(host);
}

}  // namespace orvane::tools
