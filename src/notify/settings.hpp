// The owner's settings beyond PORT (notification, spam guard, owner token, dot files, compression),
// read from the environment at start-up.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "notify/owner_token.hpp"

namespace orvane::notify {

// Where a webhook goes, taken apart from an http:// or https:// URL.
struct WebhookTarget {
  bool tls = false;
  std::string host;    // a name or an IP address, without brackets
  std::string port;    // decimal; 80 or 443 when the URL names none
  std::string target;  // path and query, "/" when the URL has none
  std::string hostHeader;  // the URL's authority as the Host field carries it
};

enum class WebhookFormat { Json, Text };

// At most `count` messages from one client address within `window`.
struct ContactLimit {
  unsigned count = 0;
  std::chrono::minutes window{0};
};

struct Settings {
  std::optional<WebhookTarget> webhook;
  WebhookFormat format = WebhookFormat::Json;
  std::optional<std::string> mailTo;
  std::optional<ContactLimit> contactLimit;
  std::string honeypot;  // empty: no honeypot
  // Set: the messages and the statistics answer only requests that carry the owner's token.
  std::optional<OwnerToken> ownerToken;
  // With an owner token, the statistics stay open to everyone all the same.
  bool publicStats = false;
  // ORVANE_DOT_FILES=hide: paths through files and directories whose names begin with a dot are
  // answered as missing and left out of listings (".well-known" excepted).
  bool hideDotFiles = false;
  bool compression = false;  // text answers compressed with brotli or gzip for clients that accept it
  // The pause after a first failed delivery; each further failure doubles it, up to a day.
  std::chrono::milliseconds firstRetry{std::chrono::seconds(30)};

  [[nodiscard]] bool notifies() const { return webhook || mailTo; }
};

// Reads every setting through lookup (nullptr or "" for an unset variable). The error names the
// variable and what is wrong with its value. The owner's token is read from the file that
// ORVANE_OWNER_TOKEN_FILE names or, without it, from "owner-token" in CREDENTIALS_DIRECTORY when
// systemd passed one there (blocks on the disk: for start-up).
[[nodiscard]] boost::system::result<Settings, std::string> readSettings(
    const std::function<const char*(const char*)>& lookup);

// Takes an http or https URL apart; no user name or password, no fragment.
[[nodiscard]] boost::system::result<WebhookTarget, std::string> parseWebhookUrl(std::string_view url);

// "N/MINUTES" with N from 1 to kMaxContactLimit and MINUTES from 1 to a week.
[[nodiscard]] boost::system::result<ContactLimit, std::string> parseContactLimit(std::string_view text);

// Each client's last accepted messages are kept, so the count is bounded to keep memory bounded.
inline constexpr unsigned kMaxContactLimit = 100;

}  // namespace orvane::notify
