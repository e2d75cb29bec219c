// What each optional feature says about itself when it is on.
#include "app/features.hpp"

#include <fmt/format.h>

#include "lang/texts.hpp"

namespace orvane::app {

namespace {

// Ends in a space and add puts in another, so two spaces separate the sign from the text.
constexpr const char* kTag = "\u2699\uFE0F ";

}  // namespace

// Each feature adds its line only when its setting departs from the plain server, so the list is
// empty when nothing optional is on. The lines come in the order of the tests below, and each is
// complete except for the line feed, which the caller adds.
std::vector<std::string> featureLines(const Settings& settings) {
  std::vector<std::string> lines;
  auto add = [&lines](std::string text) { lines.push_back(fmt::format("{} {}", kTag, text)); };
  if (const auto& webhook = settings.delivery.webhook) {
    // The URL's path may be the secret (an ntfy topic, a token): only the host is named.
    add(fmt::format("Notification: each new message goes to the webhook at {}://{} as {}", webhook->tls ? "https" : "http",
                    webhook->hostHeader, settings.delivery.format == notify::WebhookFormat::Text ? "text" : "JSON"));
  }
  if (const auto& mail = settings.delivery.mailTo) {
    add(fmt::format("Notification: each new message is mailed to {} through sendmail", *mail));
  }
  // The window's count is printed as it stands and called minutes, so the window has to be counted
  // in minutes: a count of 5 and a window of 10 read "at most 5 message(s) per client address in
  // 10 minute(s)".
  if (const auto& limit = settings.contactGuard.limit) {
    add(fmt::format("Contact limit: at most {} message(s) per client address in {} minute(s), more answered 429",
                    limit->count, limit->window.count()));
  }
  if (!settings.contactGuard.honeypot.empty()) {
    add(fmt::format("Contact honeypot: a message that fills \"{}\" is answered but dropped as spam",
                    settings.contactGuard.honeypot));
  }
  // Zero means no bound and gives no line. The shift turns bytes into whole MiB, rounding down:
  // 5242880 prints 5 and 1500000 prints 1.
  if (settings.messagesMaxBytes > 0) {
    add(fmt::format("Messages bound: new messages that would make data/messages.toon pass {} MiB are answered 507",
                    settings.messagesMaxBytes >> 20));
  }
  if (settings.pageViewsKeepDays) {
    add(fmt::format("Page views older than {} day(s) leave data/pageviews.toon at start and once a day",
                    *settings.pageViewsKeepDays));
  }
  if (settings.maskPageViewAddresses) add("Page views logged with masked addresses (IPv4 /24, IPv6 /48)");
  // Indonesian is the language that goes without saying; any other one is announced by its code.
  if (settings.language != lang::Language::Indonesian) {
    add(fmt::format("Language: {} for the texts of visitors and the owner", lang::languageCode(settings.language)));
  }
  // Worth a line only when both are set: the token would otherwise close the statistics, and
  // publicStats is what keeps them open.
  if (settings.ownerToken && settings.publicStats) add("Statistics open to everyone despite the owner token");
  if (!settings.statsIgnore.empty()) add(fmt::format("Statistics leave out the views of {}", settings.statsIgnore));
  if (settings.hideDotFiles) add("Dot files hidden: names beginning with a dot are answered 404, /.well-known/ excepted");
  if (settings.linksInsideOnly) add("Symbolic links followed only to what lies inside the site folder");
  if (!settings.accessLog.empty()) {
    add(fmt::format("Access log: one Combined Log Format line per request in {}; SIGUSR1 reopens it",
                    settings.accessLog.string()));
  }
  // Either setting alone opens the metrics, so the line appears for one or both and the nested
  // choice names exactly those that apply. The last text is reached only when there is no token,
  // and the outer test then guarantees the address list.
  if (settings.ownerToken || settings.metricsAllow) {
    add(fmt::format("Metrics: GET /metrics answers {}",
                    settings.ownerToken && settings.metricsAllow ? "the owner's token and the addresses of ORVANE_METRICS_ALLOW"
                    : settings.ownerToken                         ? "the owner's token"
                                                                  : "the addresses of ORVANE_METRICS_ALLOW"));
  }
  if (settings.compression) add("Compression: text answers in brotli or gzip to clients that accept it");
  if (settings.acme.enabled()) {
    std::string names;
    // The separator goes before each name but the first, so "a" and "b" become "a, b" with none
    // left at the end.
    for (const auto& domain : settings.acme.domains) names += (names.empty() ? "" : ", ") + domain;
    add(fmt::format("Automatic certificates for {} from {}", names, settings.acme.directory));
  }
  // Both remarks concern the HTTPS port and are made only with HTTPS on. They run opposite ways:
  // HSTS is named when it is on, HTTP/2 when it is off.
  if (const auto& tls = settings.tls) {
    if (tls->hsts) add("HSTS: HTTPS answers carry Strict-Transport-Security");
    if (!tls->http2) add("HTTP/2 off: the HTTPS port speaks HTTP/1.1 only");
  }
  return lines;
}

}  // namespace orvane::app
