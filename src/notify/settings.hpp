// The values of the notification and spam-guard settings and how their texts are taken apart (the
// settings themselves are read in app/settings.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"
#include "http_client/url.hpp"

namespace orvane::notify {

// Where a webhook goes.
using WebhookTarget = http_client::HttpUrl;

enum class WebhookFormat { Json, Text };

// At most `count` messages from one client address within `window`.
struct ContactLimit {
  unsigned count = 0;
  std::chrono::minutes window{0};
};

// The settings that turn the two routes on (the notifier's log lines name them too).
inline constexpr const char* kWebhookSetting = "ORVANE_NOTIFY_URL";
inline constexpr const char* kMailSetting = "ORVANE_NOTIFY_MAIL";

// Where the owner hears of new messages: by webhook, by mail, both or neither.
struct DeliverySettings {
  std::optional<WebhookTarget> webhook;
  WebhookFormat format = WebhookFormat::Json;
  std::optional<std::string> mailTo;
  // The pause after a first failed delivery; each further failure doubles it, up to a day.
  std::chrono::milliseconds firstRetry{std::chrono::seconds(30)};

  [[nodiscard]] bool notifies() const { return webhook || mailTo; }
};

// The contact form's guard against floods and robots; both parts off by default.
struct ContactGuardSettings {
  std::optional<ContactLimit> limit;
  std::string honeypot;  // empty: no honeypot
  // ORVANE_CONTACT_FORM_TOKEN=on: a message must carry a signed time stamp that the form asked for
  // (GET /api/contact/token) at least 3 seconds and at most a day before.
  bool formToken = false;
  // ORVANE_CONTACT_MAX_LINKS=N: a message whose text holds more links is spam.
  std::optional<unsigned> maxLinks;
};

// The largest ORVANE_CONTACT_MAX_LINKS.
inline constexpr unsigned kMaxLinksSetting = 1000;

// "N/MINUTES" with N from 1 to kMaxContactLimit and MINUTES from 1 to a week.
[[nodiscard]] base::Outcome<ContactLimit> parseContactLimit(std::string_view text);

// A first retry pause: whole milliseconds from 1 to a day.
[[nodiscard]] std::optional<std::chrono::milliseconds> parseRetryPause(std::string_view text);

// Each client's last accepted messages are kept, so the count is bounded to keep memory bounded.
inline constexpr unsigned kMaxContactLimit = 100;

}  // namespace orvane::notify
