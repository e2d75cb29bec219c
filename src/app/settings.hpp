// Every setting of the server, read from the environment in one place at start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"
#include "acme/settings.hpp"
#include "lang/texts.hpp"
#include "notify/owner_token.hpp"
#include "notify/settings.hpp"
#include "server/client_address.hpp"

namespace orvane::app {

// HTTPS beside the plain port (ORVANE_TLS_CERT and ORVANE_TLS_KEY set, or automatic certificates on).
struct TlsSettings {
  std::filesystem::path certificate;  // PEM, the full chain
  std::filesystem::path key;          // PEM, readable by its owner alone
  // The files are the automatic certificate's (in the data directory's acme/current/), made and
  // renewed by the server itself.
  bool automatic = false;
  std::string httpsPort = "443";      // ORVANE_HTTPS_PORT, a number from 1 to 65535
  // ORVANE_HTTP_REDIRECT=off: the plain port serves the whole site; otherwise it answers only the
  // ACME challenge path and redirects everything else to https.
  bool redirectPlain = true;
  // ORVANE_HSTS=on: HTTPS answers carry Strict-Transport-Security.
  bool hsts = false;
  // The HTTPS port offers h2 through ALPN besides HTTP/1.1, unless ORVANE_HTTP2=off.
  bool http2 = true;
};

struct Settings {
  // PORT, taken unchanged (neither trimmed nor checked: the listener reports what it cannot use).
  std::string port = "8080";
  // Where the data files live; never served. Fixed: tests that build an App in-process move it.
  std::filesystem::path dataDirectory = "./data";
  // The directory whose files the site serves. Fixed, like the data directory.
  std::filesystem::path siteRoot = ".";
  // Where the owner hears of new messages, if anywhere.
  notify::DeliverySettings delivery;
  // ORVANE_TRUSTED_PROXIES: the peers whose X-Forwarded-For names the visitor (default: loopback).
  server::TrustedProxies trustedProxies;
  // The contact form's limit per client and honeypot.
  notify::ContactGuardSettings contactGuard;
  // Set: the messages and the statistics answer only requests that carry the owner's token.
  std::optional<notify::OwnerToken> ownerToken;
  // ORVANE_MESSAGES_MAX_MB: new messages that would make the messages file longer are refused (507);
  // 0, unset, sets no bound.
  std::uint64_t messagesMaxBytes = 0;
  // ORVANE_PAGEVIEWS_KEEP_DAYS: views older than this many days leave the page-view log at start and
  // once a day; unset: the log keeps every view.
  std::optional<int> pageViewsKeepDays;
  // ORVANE_PAGEVIEWS_ADDRESS=mask: the log's "ip" column holds the address without its port and with
  // the host part zeroed (IPv4 to its /24, IPv6 to its /48); full (the default): as the peer gave it.
  bool maskPageViewAddresses = false;
  // With an owner token, the statistics stay open to everyone all the same.
  bool publicStats = false;
  // ORVANE_STATS_DIGEST=weekly: the week's statistics go to the owner by the notification routes
  // every Monday (needs ORVANE_NOTIFY_URL or ORVANE_NOTIFY_MAIL).
  bool weeklyDigest = false;
  // ORVANE_STATS_IGNORE: addresses and CIDR prefixes whose views are logged but left out of the
  // statistics (as the text was given; checked at start).
  std::string statsIgnore;
  // ORVANE_DOT_FILES=hide: paths through files and directories whose names begin with a dot are
  // answered as missing and left out of listings (".well-known" excepted).
  bool hideDotFiles = false;
  // ORVANE_SYMLINKS=inside: a symbolic link in the site folder is followed only when it leads to a
  // file or directory inside the folder; others are answered as missing and left out of listings.
  bool linksInsideOnly = false;
  // ORVANE_COMPRESSION=on: text answers compressed with brotli or gzip for clients that accept it.
  bool compression = false;
  // ORVANE_LANGUAGE: the language of every text written for visitors and the owner (log lines
  // excepted); Indonesian unless set.
  lang::Language language = lang::Language::Indonesian;
  // Set: HTTPS on its own port as well.
  std::optional<TlsSettings> tls;
  // ORVANE_ACME_*: certificates ordered, stored in the data directory's acme/ and renewed by the
  // server itself; off while no domain is named. Without certificate files, HTTPS serves them.
  acme::AcmeSettings acme;
  // ORVANE_ACCESS_LOG: a file that gets one Combined Log Format line per answer; none when empty.
  std::filesystem::path accessLog;
  // ORVANE_METRICS_ALLOW: visitors' addresses and prefixes that may read /metrics without the
  // owner's token (the token's holder may read it too).
  std::optional<server::TrustedProxies> metricsAllow;
};

// Reads every setting through lookup (nullptr or "" for an unset variable). The error names the
// variable and what is wrong with its value ("ORVANE_PUBLIC_STATS=\"yes\": expected 1 or 0"). The
// owner's token is read from the file that ORVANE_OWNER_TOKEN_FILE names or, without it, from
// "owner-token" in CREDENTIALS_DIRECTORY when systemd passed one there (blocks on the disk: for
// start-up).
[[nodiscard]] base::Outcome<Settings> readSettings(
    const std::function<const char*(const char*)>& lookup);

}  // namespace orvane::app
