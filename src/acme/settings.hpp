// The values of the automatic-certificate settings (read in app/settings.cpp) and how their texts are
// taken apart.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"

namespace orvane::acme {

inline constexpr std::string_view kLetsEncryptDirectory = "https://acme-v02.api.letsencrypt.org/directory";

struct AcmeSettings {
  // The names the certificate is for; the first is its subject. Empty: no automatic certificate.
  std::vector<std::string> domains;
  std::string email;  // empty: the account has no contact
  std::string directory = std::string(kLetsEncryptDirectory);
  // The PEM file of the authorities trusted for the directory's HTTPS; empty: the system's.
  std::filesystem::path trustedRoots;
  // A certificate is renewed this long before it expires.
  std::chrono::days renewBefore{30};
  // The pause after a first failed attempt; each further failure doubles it, up to a day.
  std::chrono::milliseconds firstRetry{std::chrono::minutes(1)};

  [[nodiscard]] bool enabled() const { return !domains.empty(); }
};

// "example.org,www.example.org": names separated by commas (blanks around them allowed), each a
// host name of letters, digits and hyphens in dot-separated labels, given once; kept in order and
// in lower case. The error says which name is refused and why.
[[nodiscard]] base::Outcome<std::vector<std::string>> parseDomains(std::string_view text);

// Days before expiry: a whole number from 1 to 3650.
[[nodiscard]] base::Outcome<std::chrono::days> parseRenewBefore(std::string_view text);

}  // namespace orvane::acme
