// Reading the settings: each variable's name, its default and the check of its value, once.
#include "app/settings.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/outcome.hpp"
#include "lang/texts.hpp"
#include "messages/contact_body.hpp"
#include "notify/mail_text.hpp"
#include "server/tls.hpp"
#include "http_client/url.hpp"
#include "stats/feed.hpp"
#include "text/decimal.hpp"

namespace orvane::app {

namespace {

// The name of the owner's token among the credentials systemd passes (LoadCredential=owner-token:...).
constexpr const char* kOwnerTokenCredential = "owner-token";

// "NAME=\"VALUE\": why".
std::string refusal(const char* name, std::string_view value, std::string_view why) {
  // The debug form puts the value in quotes and escapes what is in it, so a value with a line
  // break still makes a message of one line. A typical result is ORVANE_HSTS="yes": expected on or
  // off.
  return fmt::format("{}={:?}: {}", name, value, why);
}

// The one reader of an on/off setting: "on" or "off", or one of the words the switch took before
// that was the rule ("1" and "0", "hide"), exactly as written. Nothing for any other value.
std::optional<bool> readSwitch(std::string_view value, std::initializer_list<std::string_view> alsoOn = {},
                               std::initializer_list<std::string_view> alsoOff = {}) {
  // Case counts: On or ON gives nothing, and the caller turns that into a refusal. The extra words
  // apply to the one call that passes them, so 1 is good for ORVANE_PUBLIC_STATS but not for
  // ORVANE_HSTS.
  if (value == "on" || std::find(alsoOn.begin(), alsoOn.end(), value) != alsoOn.end()) return true;
  if (value == "off" || std::find(alsoOff.begin(), alsoOff.end(), value) != alsoOff.end()) return false;
  return std::nullopt;
}

// The automatic-certificate settings; the error is the whole refusal line.
base::Outcome<acme::AcmeSettings> readAcmeSettings(
    const std::function<std::string_view(const char*)>& get) {
  acme::AcmeSettings acme;
  // The domains come first because enabled(), asked in the loop below, depends on them.
  if (const auto domains = get("ORVANE_ACME_DOMAINS"); !domains.empty()) {
    auto names = acme::parseDomains(domains);
    if (!names) return refusal("ORVANE_ACME_DOMAINS", domains, names.error());
    acme.domains = std::move(*names);
  }
  // The settings that mean something only along with the domains. One added to the blocks below
  // needs its name here too, or it would be accepted without domains and do nothing.
  const char* const others[] = {"ORVANE_ACME_EMAIL", "ORVANE_ACME_DIRECTORY", "ORVANE_ACME_CA_FILE",
                                "ORVANE_ACME_RENEW_DAYS", "ORVANE_ACME_FIRST_RETRY_MS"};
  for (const char* name : others) {
    // Runs before the values are checked, so an e-mail address without domains is refused for the
    // missing domains, whether or not the address is well formed.
    if (const auto value = get(name); !value.empty() && !acme.enabled()) {
      return refusal(name, value, "has no effect without ORVANE_ACME_DOMAINS");
    }
  }
  if (const auto email = get("ORVANE_ACME_EMAIL"); !email.empty()) {
    if (!notify::isPlainAddress(email)) {
      return refusal("ORVANE_ACME_EMAIL", email, "not a plain e-mail address (name@example.org)");
    }
    acme.email = std::string(email);
  }
  if (const auto directory = get("ORVANE_ACME_DIRECTORY"); !directory.empty()) {
    auto url = http_client::parseHttpUrl(directory);
    if (!url) return refusal("ORVANE_ACME_DIRECTORY", directory, url.error());
    if (!url->tls) return refusal("ORVANE_ACME_DIRECTORY", directory, "the directory must be an https:// URL");
    acme.directory = std::string(directory);
  }
  if (const auto file = get("ORVANE_ACME_CA_FILE"); !file.empty()) {
    std::error_code ec;
    // With an error code a failed lookup gives false instead of throwing, so a missing file ends
    // in the refusal below. This looks at the kind of file, not at the certificates in it.
    if (!std::filesystem::is_regular_file(file, ec)) {
      return refusal("ORVANE_ACME_CA_FILE", file, "not a readable file of PEM certificates");
    }
    acme.trustedRoots = std::filesystem::path(file);
  }
  if (const auto days = get("ORVANE_ACME_RENEW_DAYS"); !days.empty()) {
    auto parsed = acme::parseRenewBefore(days);
    if (!parsed) return refusal("ORVANE_ACME_RENEW_DAYS", days, parsed.error());
    acme.renewBefore = *parsed;
  }
  // For tests, which cannot wait a minute for each retry.
  if (const auto pause = get("ORVANE_ACME_FIRST_RETRY_MS"); !pause.empty()) {
    const auto ms = notify::parseRetryPause(pause);
    if (!ms) return refusal("ORVANE_ACME_FIRST_RETRY_MS", pause, "expected milliseconds, at most a day");
    acme.firstRetry = *ms;
  }
  return acme;
}

}  // namespace

// Reads the variables in a fixed order and stops at the first one refused, so an owner with two
// wrong values learns of them one start at a time. Later blocks lean on earlier ones: the digest
// on the webhook and mail address, the HTTPS switches on the certificate. The strings lookup
// returns are used through views and must stay valid during the whole call.
base::Outcome<Settings> readSettings(const std::function<const char*(const char*)>& lookup) {
  auto get = [&lookup](const char* name) -> std::string_view {
    const char* value = lookup(name);
    // An unset variable and one set to nothing both become an empty view, which the blocks below
    // skip. NAME= in an environment file therefore keeps the default.
    return value == nullptr ? std::string_view() : std::string_view(value);
  };
  // Settings is an aggregate whose first member is a string: the error is named as such.
  auto refuse = [](const char* name, std::string_view value, const std::string& why) {
    return base::Outcome<Settings>(boost::system::in_place_error, refusal(name, value, why));
  };

  Settings settings;
  if (const auto port = get("PORT"); !port.empty()) settings.port = std::string(port);
  if (const auto url = get(notify::kWebhookSetting); !url.empty()) {
    auto target = http_client::parseHttpUrl(url);
    if (!target) return refuse(notify::kWebhookSetting, url, target.error());
    settings.delivery.webhook = std::move(*target);
  }
  if (const auto format = get("ORVANE_NOTIFY_FORMAT"); !format.empty()) {
    if (format == "text") {
      settings.delivery.format = notify::WebhookFormat::Text;
    } else if (format != "json") {
      // json is accepted without an assignment, since it is the format the settings start with.
      return refuse("ORVANE_NOTIFY_FORMAT", format, "expected json or text");
    }
  }
  if (const auto mail = get(notify::kMailSetting); !mail.empty()) {
    if (!notify::isPlainAddress(mail)) {
      return refuse(notify::kMailSetting, mail, "not a plain e-mail address (name@example.org)");
    }
    settings.delivery.mailTo = std::string(mail);
  }
  if (const auto proxies = get("ORVANE_TRUSTED_PROXIES"); !proxies.empty()) {
    auto parsed = server::TrustedProxies::parse(proxies);
    if (!parsed) return refuse("ORVANE_TRUSTED_PROXIES", proxies, parsed.error());
    settings.trustedProxies = std::move(*parsed);
  }
  if (const auto limit = get("ORVANE_CONTACT_LIMIT"); !limit.empty()) {
    auto parsed = notify::parseContactLimit(limit);
    if (!parsed) return refuse("ORVANE_CONTACT_LIMIT", limit, parsed.error());
    settings.contactGuard.limit = *parsed;
  }
  if (const auto bound = get("ORVANE_MESSAGES_MAX_MB"); !bound.empty()) {
    const auto mebibytes = text::parseWhole<std::uint64_t>(bound);
    // The upper bound also keeps the shift below in range: 1048576 is 2^20, and shifted by 20 it
    // gives 2^40 bytes, far inside 64 bits. A value of 5 becomes 5242880 bytes.
    if (!mebibytes || *mebibytes < 1 || *mebibytes > 1048576) {
      return refuse("ORVANE_MESSAGES_MAX_MB", bound, "expected a whole number of MiB from 1 to 1048576");
    }
    settings.messagesMaxBytes = *mebibytes << 20;
  }
  if (const auto days = get("ORVANE_PAGEVIEWS_KEEP_DAYS"); !days.empty()) {
    const auto n = text::parseWhole<int>(days);
    // 0 is refused and does not mean to keep everything; leaving the variable unset does that.
    if (!n || *n < 1 || *n > 3650) return refuse("ORVANE_PAGEVIEWS_KEEP_DAYS", days, "expected a whole number of days from 1 to 3650");
    settings.pageViewsKeepDays = *n;
  }
  if (const auto address = get("ORVANE_PAGEVIEWS_ADDRESS"); !address.empty()) {
    if (address != "mask" && address != "full") return refuse("ORVANE_PAGEVIEWS_ADDRESS", address, "expected mask or full");
    settings.maskPageViewAddresses = address == "mask";
  }
  if (const auto field = get("ORVANE_CONTACT_HONEYPOT"); !field.empty()) {
    // A field the message uses itself would be filled in by genuine visitors, and their messages
    // would be taken for spam.
    if (messages::isMessageMember(field)) {
      return refuse("ORVANE_CONTACT_HONEYPOT", field, "a member the message itself uses");
    }
    settings.contactGuard.honeypot = std::string(field);
  }
  if (const auto formToken = get("ORVANE_CONTACT_FORM_TOKEN"); !formToken.empty()) {
    if (formToken != "on" && formToken != "off") return refuse("ORVANE_CONTACT_FORM_TOKEN", formToken, "expected on or off");
    settings.contactGuard.formToken = formToken == "on";
  }
  if (const auto links = get("ORVANE_CONTACT_MAX_LINKS"); !links.empty()) {
    const auto n = text::parseWhole<unsigned>(links);
    // 0 is a valid limit and differs from no setting: it makes a single link one too many, while
    // an unset variable leaves maxLinks at its default.
    if (!n || *n > notify::kMaxLinksSetting) {
      return refuse("ORVANE_CONTACT_MAX_LINKS", links, fmt::format("expected a whole number from 0 to {}", notify::kMaxLinksSetting));
    }
    settings.contactGuard.maxLinks = *n;
  }
  // The named file goes before the credential from systemd. Once it is set, CREDENTIALS_DIRECTORY
  // is not looked at, and a file that cannot be used is refused, with no falling back to the
  // credential.
  if (const auto file = get("ORVANE_OWNER_TOKEN_FILE"); !file.empty()) {
    auto token = notify::OwnerToken::fromFile(std::string(file));
    if (!token) return refuse("ORVANE_OWNER_TOKEN_FILE", file, token.error());
    settings.ownerToken = std::move(*token);
  } else if (const auto credentials = get("CREDENTIALS_DIRECTORY"); !credentials.empty()) {
    // systemd passes only the credentials that the unit names: without this one there is no token.
    const std::filesystem::path passed = std::filesystem::path(credentials) / kOwnerTokenCredential;
    std::error_code ec;
    // Only an entry that is not there counts as no token. symlink_status does not follow a link,
    // so a link to a missing file counts as present, as does an entry that cannot be examined.
    // Both go on to fromFile, whose error is then a refusal and not a start without the owner's
    // token.
    if (std::filesystem::symlink_status(passed, ec).type() != std::filesystem::file_type::not_found) {
      auto token = notify::OwnerToken::fromFile(passed);
      if (!token) {
        return refuse("CREDENTIALS_DIRECTORY", credentials, fmt::format("{}: {}", kOwnerTokenCredential, token.error()));
      }
      settings.ownerToken = std::move(*token);
    }
  }
  if (const auto open = get("ORVANE_PUBLIC_STATS"); !open.empty()) {
    const auto on = readSwitch(open, {"1"}, {"0"});
    if (!on) return refuse("ORVANE_PUBLIC_STATS", open, "expected 1 or 0");
    settings.publicStats = *on;
  }
  if (const auto digest = get("ORVANE_STATS_DIGEST"); !digest.empty()) {
    if (digest != "weekly") return refuse("ORVANE_STATS_DIGEST", digest, "expected weekly");
    // Asks for a route set up by the webhook and mail blocks above. Placed before them, this check
    // would refuse every digest.
    if (!settings.delivery.notifies()) {
      return refuse("ORVANE_STATS_DIGEST", digest,
                    fmt::format("needs {} or {} to send it by", notify::kWebhookSetting, notify::kMailSetting));
    }
    settings.weeklyDigest = true;
  }
  if (const auto ignore = get("ORVANE_STATS_IGNORE"); !ignore.empty()) {
    // The set is built only to find a mistake now, and is then dropped; what the settings keep is
    // the text.
    if (auto parsed = stats::AddressSet::parse(ignore); !parsed) return refuse("ORVANE_STATS_IGNORE", ignore, parsed.error());
    settings.statsIgnore = std::string(ignore);
  }
  // The switch says whether dot files are served: off (or hide) hides them.
  if (const auto dotFiles = get("ORVANE_DOT_FILES"); !dotFiles.empty()) {
    const auto served = readSwitch(dotFiles, {"show"}, {"hide"});
    if (!served) return refuse("ORVANE_DOT_FILES", dotFiles, "expected hide, or no value to serve dot files");
    // The stored flag is the opposite of the switch: hide or off reads as false and sets
    // hideDotFiles to true, while show or on sets it to false.
    settings.hideDotFiles = !*served;
  }
  if (const auto language = get("ORVANE_LANGUAGE"); !language.empty()) {
    const auto named = lang::languageNamed(language);
    if (!named) return refuse("ORVANE_LANGUAGE", language, fmt::format("expected {}", lang::languageChoices()));
    settings.language = *named;
  }
  if (const auto links = get("ORVANE_SYMLINKS"); !links.empty()) {
    if (links != "inside" && links != "follow") {
      return refuse("ORVANE_SYMLINKS", links, "expected inside or follow");
    }
    settings.linksInsideOnly = links == "inside";
  }
  if (const auto compression = get("ORVANE_COMPRESSION"); !compression.empty()) {
    const auto on = readSwitch(compression);
    if (!on) return refuse("ORVANE_COMPRESSION", compression, "expected on");
    settings.compression = *on;
  }
  // Has to come before the certificate blocks, which ask whether ACME is enabled. Its error is
  // already a full refusal line with name and value, so it is passed on as it is; refuse would put
  // a second name in front.
  if (auto acme = readAcmeSettings(get); !acme) {
    return base::Outcome<Settings>(boost::system::in_place_error, std::move(acme.error()));
  } else {
    settings.acme = std::move(*acme);
  }
  const auto certificate = get("ORVANE_TLS_CERT");
  const auto key = get("ORVANE_TLS_KEY");
  // True when exactly one of the two is given. The refusal names the one that is set and asks for
  // its partner; with both or neither the reading goes on.
  if (certificate.empty() != key.empty()) {
    return certificate.empty() ? refuse("ORVANE_TLS_KEY", key, "needs ORVANE_TLS_CERT as well")
                               : refuse("ORVANE_TLS_CERT", certificate, "needs ORVANE_TLS_KEY as well");
  }
  // The owner's own files win over the automatic certificate: with ORVANE_ACME_DOMAINS set as
  // well, tls still points at them and automatic is not set here.
  if (!certificate.empty()) {
    if (auto usable = server::checkPrivateKeyFile(std::filesystem::path(key)); !usable) {
      return refuse("ORVANE_TLS_KEY", key, usable.error());
    }
    // From here on a filled tls means that HTTPS is on. It starts with the defaults for the port
    // and the switches, which the blocks below overwrite, so they have to stay after this.
    settings.tls.emplace();
    settings.tls->certificate = std::filesystem::path(certificate);
    settings.tls->key = std::filesystem::path(key);
  } else if (settings.acme.enabled()) {
    // The automatic certificate, as the data directory's acme/ holds it.
    const std::filesystem::path served = settings.dataDirectory / "acme" / "current";
    // The paths are fixed by the data directory. Unlike the key above, the files are not checked
    // here, because obtaining them is the server's own task.
    settings.tls.emplace();
    settings.tls->certificate = served / "certificate.pem";
    settings.tls->key = served / "key.pem";
    settings.tls->automatic = true;
  }
  if (const auto port = get("ORVANE_HTTPS_PORT"); !port.empty()) {
    // A port without HTTPS is refused, where dropping it would leave the owner waiting for a port
    // that does not open.
    if (!settings.tls) return refuse("ORVANE_HTTPS_PORT", port, "needs ORVANE_TLS_CERT and ORVANE_TLS_KEY");
    const auto number = text::parseWhole<std::uint64_t>(port);
    if (!number || *number < 1 || *number > 65535) {
      return refuse("ORVANE_HTTPS_PORT", port, "expected a port number from 1 to 65535");
    }
    settings.tls->httpsPort = std::to_string(*number);
  }
  if (const auto redirect = get("ORVANE_HTTP_REDIRECT"); !redirect.empty()) {
    const auto on = readSwitch(redirect);
    if (!on) return refuse("ORVANE_HTTP_REDIRECT", redirect, "expected on or off");
    // Without HTTPS either value is accepted and has no effect, but a misspelt one has already
    // been refused above.
    if (settings.tls) settings.tls->redirectPlain = *on;
  }
  if (const auto hsts = get("ORVANE_HSTS"); !hsts.empty()) {
    const auto on = readSwitch(hsts);
    if (!on) return refuse("ORVANE_HSTS", hsts, "expected on or off");
    // Only on needs HTTPS. An explicit off without a certificate asks for nothing that is missing,
    // so it passes and there is no tls to write it to.
    if (*on && !settings.tls) return refuse("ORVANE_HSTS", hsts, "needs ORVANE_TLS_CERT and ORVANE_TLS_KEY");
    if (settings.tls) settings.tls->hsts = *on;
  }
  if (const auto http2 = get("ORVANE_HTTP2"); !http2.empty()) {
    const auto on = readSwitch(http2);
    if (!on) return refuse("ORVANE_HTTP2", http2, "expected on or off");
    // The same rule as for HSTS: on without HTTPS is refused, off is accepted. HTTP/2 is offered
    // on the HTTPS port alone, so on would otherwise do nothing.
    if (*on && !settings.tls) return refuse("ORVANE_HTTP2", http2, "needs ORVANE_TLS_CERT and ORVANE_TLS_KEY");
    if (settings.tls) settings.tls->http2 = *on;
  }
  if (const auto path = get("ORVANE_ACCESS_LOG"); !path.empty()) settings.accessLog = std::filesystem::path(path);
  if (const auto allow = get("ORVANE_METRICS_ALLOW"); !allow.empty()) {
    // Uses the parser of ORVANE_TRUSTED_PROXIES, so both lists take the same notation. The result
    // is kept apart: an address that may read the metrics does not become a proxy.
    auto parsed = server::TrustedProxies::parse(allow);
    if (!parsed) return refuse("ORVANE_METRICS_ALLOW", allow, parsed.error());
    settings.metricsAllow = std::move(*parsed);
  }
  // For tests, which cannot wait half a minute for each retry.
  if (const auto pause = get("ORVANE_NOTIFY_FIRST_RETRY_MS"); !pause.empty()) {
    // The same parser and limit as for the first ACME pause; this value goes to the deliveries by
    // webhook and mail.
    const auto ms = notify::parseRetryPause(pause);
    if (!ms) return refuse("ORVANE_NOTIFY_FIRST_RETRY_MS", pause, "expected milliseconds, at most a day");
    settings.delivery.firstRetry = *ms;
  }
  // Reached only when no value was refused, so a caller gets either complete settings or one error
  // line, not a half-filled result.
  return settings;
}

}  // namespace orvane::app
