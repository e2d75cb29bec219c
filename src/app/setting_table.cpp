// The table of settings and the search for the name an owner meant.
#include "app/setting_table.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include <fmt/format.h>

namespace orvane::app {

namespace {

using Kind = SettingRow::Kind;

// Rows of one kind stay together: --help prints them in this order under one heading per kind.
constexpr std::array kRows{
    SettingRow{"PORT", "TCP port of plain HTTP, on every local address (8080)"},
    SettingRow{"ORVANE_TRUSTED_PROXIES", "proxies whose X-Forwarded-For names the visitor: addresses, CIDR (loopback)"},
    SettingRow{"ORVANE_NOTIFY_URL", "webhook (http:// or https://) that receives each new contact message"},
    SettingRow{"ORVANE_NOTIFY_FORMAT", "the webhook's body: json (the default) or text (for ntfy and the like)"},
    SettingRow{"ORVANE_NOTIFY_MAIL", "address that receives each new contact message through sendmail -t -i"},
    SettingRow{"ORVANE_CONTACT_LIMIT", "N/M: at most N messages per client address in M minutes, more answered 429"},
    SettingRow{"ORVANE_CONTACT_HONEYPOT", "form field hidden from people: a message that fills it is dropped as spam"},
    SettingRow{"ORVANE_MESSAGES_MAX_MB", "bound on data/messages.toon in MiB: new messages past it are answered 507"},
    SettingRow{"ORVANE_PAGEVIEWS_KEEP_DAYS", "1 to 3650: views older than this many days leave data/pageviews.toon (keep all)"},
    SettingRow{"ORVANE_PAGEVIEWS_ADDRESS", "mask or full (the default): mask logs each address with its host part zeroed"},
    SettingRow{"ORVANE_CONTACT_FORM_TOKEN", "on: a message without the form's signed time stamp (3 s to a day old) is spam"},
    SettingRow{"ORVANE_CONTACT_MAX_LINKS", "N: a message whose text holds more than N links is spam"},
    SettingRow{"ORVANE_OWNER_TOKEN_FILE", "file of the owner's token: /api/messages and /api/stats then ask for it"},
    SettingRow{"ORVANE_PUBLIC_STATS", "1 or on: the statistics stay open to everyone while an owner's token is set"},
    SettingRow{"ORVANE_STATS_DIGEST", "weekly: the week's statistics sent to the owner by webhook and/or mail"},
    SettingRow{"ORVANE_STATS_IGNORE", "addresses, CIDR whose views are logged but left out of the statistics"},
    SettingRow{"ORVANE_DOT_FILES", "hide or off: names beginning with a dot are answered 404 (/.well-known/ is served)"},
    SettingRow{"ORVANE_LANGUAGE", "id (the default) or en: the language of the texts for visitors and the owner"},
    SettingRow{"ORVANE_SYMLINKS", "inside: a link in the site folder is followed only to a file inside it (follow)"},
    SettingRow{"ORVANE_ACCESS_LOG", "file that gets one Combined Log Format line per request; SIGUSR1 reopens it"},
    SettingRow{"ORVANE_METRICS_ALLOW", "addresses, CIDR that may read /metrics without the owner's token"},
    SettingRow{"ORVANE_COMPRESSION", "on or off (the default): text answers go out compressed (brotli or gzip) to clients that accept it"},
    SettingRow{"ORVANE_TLS_CERT", "PEM certificate with its chain: HTTPS on its own port besides plain HTTP"},
    SettingRow{"ORVANE_TLS_KEY", "PEM private key of ORVANE_TLS_CERT, readable by its owner alone"},
    SettingRow{"ORVANE_HTTPS_PORT", "port of HTTPS, 1 to 65535 (443)"},
    SettingRow{"ORVANE_HTTP_REDIRECT", "on (the default with HTTPS) or off: the plain port redirects to https"},
    SettingRow{"ORVANE_HSTS", "on: HTTPS answers carry Strict-Transport-Security (two years)"},
    SettingRow{"ORVANE_HTTP2", "on (the default with HTTPS) or off: HTTP/2 offered on the HTTPS port"},
    SettingRow{"ORVANE_ACME_DOMAINS", "comma-separated domains whose certificate the server obtains and renews"},
    SettingRow{"ORVANE_ACME_EMAIL", "address the certificate authority may write to about the account"},
    SettingRow{"ORVANE_ACME_DIRECTORY", "https:// URL of the ACME directory (Let's Encrypt's production one)"},
    SettingRow{"ORVANE_ACME_CA_FILE", "PEM certificates trusted for the ACME directory instead of the system's"},
    SettingRow{"ORVANE_ACME_RENEW_DAYS", "renew the automatic certificate this many days before it ends (30)"},

    SettingRow{"CREDENTIALS_DIRECTORY", "where LoadCredential= put owner-token, the owner's token", Kind::Systemd},
    SettingRow{"LISTEN_FDS", "how many listening sockets a socket unit passed (from descriptor 3 on)", Kind::Systemd},
    SettingRow{"LISTEN_PID", "the process the sockets are passed to", Kind::Systemd},
    SettingRow{"LISTEN_FDNAMES", "the passed sockets' names: http and https give their roles", Kind::Systemd},
    SettingRow{"NOTIFY_SOCKET", "where a Type=notify service says it is ready, reloading or stopping", Kind::Systemd},
    SettingRow{"WATCHDOG_USEC", "WatchdogSec=: every event loop must run within it, or systemd restarts",
               Kind::Systemd},
    SettingRow{"WATCHDOG_PID", "the process the watchdog is for", Kind::Systemd},

    SettingRow{"ORVANE_ACME_FIRST_RETRY_MS", "first pause before an ACME attempt is made again, in ms", Kind::Test},
    SettingRow{"ORVANE_NOTIFY_FIRST_RETRY_MS", "first pause before a delivery is tried again, in ms", Kind::Test},
    SettingRow{"ORVANE_FAILPOINT", "the crash point to stop at (builds with failpoints)", Kind::Test},
    SettingRow{"ORVANE_TIME_LIMIT_DIVISOR", "divides the connections' time limits (builds with failpoints)", Kind::Test},
    SettingRow{"ORVANE_LOOPS_IN_TURN", "1: connections dealt to the event loops in turn (builds with failpoints)",
               Kind::Test},
    SettingRow{"ORVANE_HOSTILE_SECONDS", "how long the hostile-client storm runs", Kind::Test},
    SettingRow{"ORVANE_HOSTILE_SEED", "the hostile-client storm's random seed", Kind::Test},
    SettingRow{"ORVANE_HOSTILE_CLIENTS", "how many clients the hostile-client storm runs", Kind::Test},
};

// Serves two purposes: it picks the variables that can be warned about, and it is cut off when a
// typed name is compared with a table name that lacks it.
constexpr std::string_view kOwnPrefix = "ORVANE_";

// Letters changed, added, removed, or two neighbours swapped, to turn a into b.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // Works through a table of distances between beginnings of a and b, keeping three rows of it:
  // current is for the first i letters of a, previous for i - 1 and before for i - 2. The third
  // row is there for the swap of two neighbours, which looks two letters back.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  // Row 0: making the first j letters of b out of nothing takes j additions. With an empty a the
  // loop below does not run, and this row gives the result, the length of b.
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Making nothing out of the first i letters of a takes i removals.
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of three last steps: remove a letter of a, add a letter of b, or pair the two
      // letters, which is free when they are equal and costs 1 when one is changed.
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // Two neighbours in the other order cost 1 together. For PROT and PORT at i = 3, j = 3 the
      // pairs RO and OR cross, so the distance is before[1] + 1 = 1, where two changed letters
      // would make 2. The bounds on i and j keep the indexes from going below 0, and before holds
      // a real row from i = 2 on.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // Moves the rows down by one without copying. The order matters: first before takes row i - 1,
    // then previous takes row i. The other way round, row i would land in before. What is left in
    // current is an old row, overwritten from index 0 up in the next turn.
    before.swap(previous);
    previous.swap(current);
  }
  // The last swap has put the finished row into previous; with no turn at all it is still row 0.
  return previous[b.size()];
}

// The upper-case form, so that a name typed in lower case still finds its setting.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Changes the letters a to z alone, whatever the locale; digits, underscores and other bytes
    // stay as they are, so orvane_http2 becomes ORVANE_HTTP2.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// The span looks at the constant table itself, so it and the names in it stay valid for the whole
// run.
std::span<const SettingRow> settingRows() { return kRows; }

// The comparison is exact, case included: ORVANE_HSTS is known, ORVANE_hsts is not, though
// closestSetting finds the one from the other.
bool isKnownSetting(std::string_view name) {
  return std::any_of(kRows.begin(), kRows.end(), [name](const SettingRow& row) { return row.name == name; });
}

// Gives a name however far off the typed one is: there is no limit beyond which it gives up. The
// result looks into the table, not into name, so it may outlive the argument.
std::string_view closestSetting(std::string_view name) {
  const std::string wanted = upper(name);
  // ORVANE_PORT means PORT: a name of ours is also compared without our prefix to the names that lack it.
  auto distanceTo = [&wanted](std::string_view known) {
    std::size_t distance = editDistance(wanted, known);
    // For ORVANE_PORT against PORT the whole names are 7 removals apart, but without the prefix
    // the distance is 0, and the smaller one counts. Names in the table that have the prefix are
    // compared whole.
    if (std::string_view(wanted).starts_with(kOwnPrefix) && !known.starts_with(kOwnPrefix)) {
      distance = std::min(distance, editDistance(std::string_view(wanted).substr(kOwnPrefix.size()), known));
    }
    return distance;
  };
  std::string_view best = kRows.front().name;
  std::size_t bestDistance = distanceTo(best);
  for (const SettingRow& row : kRows) {
    const std::size_t distance = distanceTo(row.name);
    // Strictly smaller, so that of several names equally far away the one earliest in the table
    // wins. The order of the rows thus also settles ties.
    if (distance < bestDistance) {
      best = row.name;
      bestDistance = distance;
    }
  }
  return best;
}

// Takes the environment as it stands and looks at names, not values. A null env gives no lines,
// and the walk needs the closing null pointer to end.
std::vector<std::string> unknownSettingWarnings(const char* const* env) {
  std::vector<std::string> lines;
  if (env == nullptr) return lines;
  for (; *env != nullptr; ++env) {
    const std::string_view entry(*env);
    // An entry without an equals sign counts as a name in full: find then gives npos, and substr
    // takes everything.
    const std::string_view name = entry.substr(0, entry.find('='));
    // The prefix is matched in upper case, so orvane_compression draws no warning, while
    // ORVANE_compression does. The rows for systemd and for tests are in the table too, which
    // keeps ORVANE_FAILPOINT from being reported.
    if (!name.starts_with(kOwnPrefix) || isKnownSetting(name)) continue;
    lines.push_back(fmt::format("\u26A0\uFE0F  {} is not a setting of this server and is ignored; the closest is {}",
                                name, closestSetting(name)));
  }
  return lines;
}

}  // namespace orvane::app
