// Reading the notification and spam-guard settings.
#include "notify/settings.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "notify/mail_text.hpp"
#include "server/http.hpp"

namespace orvane::notify {

namespace {

// The decimal number that is the whole text, within [low, high].
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t low, std::uint64_t high) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return server::equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The name of the owner's token among the credentials systemd passes (LoadCredential=owner-token:...).
constexpr const char* kOwnerTokenCredential = "owner-token";

// The members of a contact body that the message itself fills; a honeypot cannot be one of them.
constexpr std::string_view kMessageMembers[] = {"id", "name", "email", "subject", "message", "created_at"};

bool isMessageMember(std::string_view field) {
  return std::any_of(std::begin(kMessageMembers), std::end(kMessageMembers),
                     [field](std::string_view member) { return server::equalsIgnoreCase(field, member); });
}

}  // namespace

boost::system::result<WebhookTarget, std::string> parseWebhookUrl(std::string_view url) {
  WebhookTarget target;
  std::string_view rest;
  if (startsWithIgnoreCase(url, "https://")) {
    target.tls = true;
    rest = url.substr(8);
  } else if (startsWithIgnoreCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return std::string("the URL must begin with http:// or https://");
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return std::string("the URL holds a blank, a control or a non-ASCII character");
    }
  }
  if (url.find('#') != std::string_view::npos) return std::string("the URL has a fragment");

  const std::size_t authorityEnd = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authorityEnd);
  target.target = authorityEnd == std::string_view::npos ? "/" : std::string(rest.substr(authorityEnd));
  if (target.target.front() == '?') target.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return std::string("the URL holds a user name");

  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string("the URL's IPv6 address lacks its ']'");
    target.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::string("the URL's host is malformed");
    if (!after.empty()) portText = after.substr(1);
    for (char c : target.host) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) {
        return std::string("the URL's IPv6 address is malformed");
      }
    }
  } else {
    const std::size_t colon = authority.find(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    for (char c : target.host) {
      if (!isHostCharacter(c)) return std::string("the URL's host is malformed");
    }
  }
  if (target.host.empty()) return std::string("the URL names no host");
  if (portText.empty()) {
    if (authority.back() == ':') return std::string("the URL's port is empty");
    target.port = target.tls ? "443" : "80";
  } else {
    if (!wholeNumber(portText, 1, 65535)) return std::string("the URL's port is not a number from 1 to 65535");
    target.port = std::string(portText);
  }
  target.hostHeader = std::string(authority);
  return target;
}

boost::system::result<ContactLimit, std::string> parseContactLimit(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto count = wholeNumber(text.substr(0, slash), 1, kMaxContactLimit);
  constexpr std::uint64_t kWeekMinutes = 7 * 24 * 60;
  const auto minutes = slash == std::string_view::npos ? std::nullopt : wholeNumber(text.substr(slash + 1), 1, kWeekMinutes);
  if (!count || !minutes) {
    return fmt::format("expected N/MINUTES with N from 1 to {} and MINUTES from 1 to {}", kMaxContactLimit,
                       kWeekMinutes);
  }
  return ContactLimit{static_cast<unsigned>(*count), std::chrono::minutes(*minutes)};
}

boost::system::result<Settings, std::string> readSettings(const std::function<const char*(const char*)>& lookup) {
  auto get = [&lookup](const char* name) -> std::string_view {
    const char* value = lookup(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
  };
  auto refuse = [](const char* name, std::string_view value, const std::string& why) {
    return fmt::format("{}={:?}: {}", name, value, why);
  };

  Settings settings;
  if (const auto url = get("ORVANE_NOTIFY_URL"); !url.empty()) {
    auto target = parseWebhookUrl(url);
    if (!target) return refuse("ORVANE_NOTIFY_URL", url, target.error());
    settings.webhook = std::move(*target);
  }
  if (const auto format = get("ORVANE_NOTIFY_FORMAT"); !format.empty()) {
    if (format == "text") {
      settings.format = WebhookFormat::Text;
    } else if (format != "json") {
      return refuse("ORVANE_NOTIFY_FORMAT", format, "expected json or text");
    }
  }
  if (const auto mail = get("ORVANE_NOTIFY_MAIL"); !mail.empty()) {
    if (!isPlainAddress(mail)) return refuse("ORVANE_NOTIFY_MAIL", mail, "not a plain e-mail address (name@example.org)");
    settings.mailTo = std::string(mail);
  }
  if (const auto limit = get("ORVANE_CONTACT_LIMIT"); !limit.empty()) {
    auto parsed = parseContactLimit(limit);
    if (!parsed) return refuse("ORVANE_CONTACT_LIMIT", limit, parsed.error());
    settings.contactLimit = *parsed;
  }
  if (const auto field = get("ORVANE_CONTACT_HONEYPOT"); !field.empty()) {
    if (isMessageMember(field)) return refuse("ORVANE_CONTACT_HONEYPOT", field, "a member the message itself uses");
    settings.honeypot = std::string(field);
  }
  if (const auto file = get("ORVANE_OWNER_TOKEN_FILE"); !file.empty()) {
    auto token = OwnerToken::fromFile(std::string(file));
    if (!token) return refuse("ORVANE_OWNER_TOKEN_FILE", file, token.error());
    settings.ownerToken = std::move(*token);
  } else if (const auto credentials = get("CREDENTIALS_DIRECTORY"); !credentials.empty()) {
    // systemd passes only the credentials that the unit names: without this one there is no token.
    const std::filesystem::path passed = std::filesystem::path(credentials) / kOwnerTokenCredential;
    std::error_code ec;
    if (std::filesystem::symlink_status(passed, ec).type() != std::filesystem::file_type::not_found) {
      auto token = OwnerToken::fromFile(passed);
      if (!token) {
        return refuse("CREDENTIALS_DIRECTORY", credentials, fmt::format("{}: {}", kOwnerTokenCredential, token.error()));
      }
      settings.ownerToken = std::move(*token);
    }
  }
  if (const auto open = get("ORVANE_PUBLIC_STATS"); !open.empty()) {
    if (open != "1" && open != "0") return refuse("ORVANE_PUBLIC_STATS", open, "expected 1 or 0");
    settings.publicStats = open == "1";
  }
  if (const auto dotFiles = get("ORVANE_DOT_FILES"); !dotFiles.empty()) {
    if (dotFiles != "hide") {
      return refuse("ORVANE_DOT_FILES", dotFiles, "expected hide, or no value to serve dot files");
    }
    settings.hideDotFiles = true;
  }
  if (const auto compression = get("ORVANE_COMPRESSION"); !compression.empty()) {
    if (compression != "on") return refuse("ORVANE_COMPRESSION", compression, "expected on");
    settings.compression = true;
  }
  // For tests, which cannot wait half a minute for each retry.
  if (const auto pause = get("ORVANE_NOTIFY_FIRST_RETRY_MS"); !pause.empty()) {
    const auto ms = wholeNumber(pause, 1, 24 * 60 * 60 * 1000);
    if (!ms) return refuse("ORVANE_NOTIFY_FIRST_RETRY_MS", pause, "expected milliseconds, at most a day");
    settings.firstRetry = std::chrono::milliseconds(*ms);
  }
  return settings;
}

}  // namespace orvane::notify
