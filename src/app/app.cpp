// The composition root: which part is built from which, in what order, and how they stop.
#include "app/app.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "base/outcome.hpp"
#include "acme/manager.hpp"
#include "acme/responder.hpp"
#include "acme/store.hpp"
#include "access_log/writer.hpp"
#include "app/features.hpp"
#include "app/metrics_sources.hpp"
#include "base/awaitable.hpp"
#include "base/file_watch.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "inbox/endpoints.hpp"
#include "inbox/inbox.hpp"
#include "inbox/sessions.hpp"
#include "inbox/spam_checks.hpp"
#include "messages/endpoints.hpp"
#include "messages/store.hpp"
#include "metrics/endpoint.hpp"
#include "metrics/http_counts.hpp"
#include "notify/contact_guard.hpp"
#include "notify/notifier.hpp"
#include "notify/owner_gate.hpp"
#include "server/blocking.hpp"
#include "server/event_loops.hpp"
#include "server/middleware.hpp"
#include "server/router.hpp"
#include "server/server.hpp"
#include "server/tls.hpp"
#include "site/language.hpp"
#include "site/page_views.hpp"
#include "site/static_files.hpp"
#include "stats/digest.hpp"
#include "stats/endpoint.hpp"
#include "stats/feed.hpp"
#include "stats/store.hpp"
#include "stats/visitor_stats.hpp"
#include "systemd/service.hpp"
#include "systemd/watchdog.hpp"
#include "storage/file_io.hpp"
#include "tools/handlers.hpp"
#include "tools/process_runner.hpp"
#include "tools/slots.hpp"

namespace orvane::app {

namespace net = boost::asio;

namespace {

// Takes the data directory for this process before anything reads it. A second server started over
// the same directory (on another port, or before finding its port taken) would otherwise read the
// files while this one replaces them, set aside what it caught half-written, and then each would
// write over what the other stored. A directory that cannot be created is left to the message
// store, which ends the start with its own line; a file system without locks is served unlocked.
base::UniqueFd holdDataDirectory(const std::filesystem::path& dir) {
  if (!storage::createDirectory(dir)) return {};
  auto lock = storage::lockDirectory(dir);
  if (lock) return std::move(*lock);
  if (lock.error() == std::errc::operation_would_block) {
    throw StartFailure(fmt::format("Data directory in use: another process serves from {}", dir.string()));
  }
  base::logf("\u26A0\uFE0F  Data directory not locked: {}: {}", dir.string(), lock.error().message());
  return {};
}

// Creates the store over path, which also makes the data directory every data file lives in: so it
// is built before any other part that reads or writes there.
std::unique_ptr<messages::ToonStore> openMessageStore(const std::filesystem::path& path, std::uint64_t maxBytes) {
  auto store = messages::NewToonStore(path.string());
  if (!store) throw StartFailure(fmt::format("TOON store init failed: {}", store.error()));
  (*store)->setFileLimit(maxBytes);
  base::logf("\u2705 TOON store initialized: {}", path.string());
  return std::move(*store);
}

// The inbox's state and spam beside the store's file, read back (mending a change a stop cut short)
// before anything else reads the store, since it makes the store's next ID larger than every ID
// ever given. Read with or without the owner's token; only the token opens its routes.
std::unique_ptr<inbox::Inbox> openInbox(messages::ToonStore& store, const std::filesystem::path& dataDirectory,
                                        std::vector<messages::ContactMessage>& leftSpam) {
  auto opened = std::make_unique<inbox::Inbox>(store, dataDirectory);
  leftSpam = opened->load(std::time(nullptr)).leftSpam;
  return opened;
}

// The spam checks beyond the honeypot, and the count of what each catches; none unless a check is
// on or the inbox keeps what they catch.
std::unique_ptr<inbox::SpamChecks> makeSpamChecks(const Settings& settings) {
  const auto& guard = settings.contactGuard;
  // With the honeypot alone they only count its catch (for the metrics, SpamChecks::caught).
  if (!guard.formToken && !guard.maxLinks && !settings.ownerToken && guard.honeypot.empty()) return nullptr;
  std::array<unsigned char, 32> key{};
  if (guard.formToken) {
    auto read = inbox::formTokenKey(settings.dataDirectory / "form-token.key");
    if (!read) throw StartFailure(fmt::format("Contact form token set-up failed: {}", read.error()));
    key = *read;
  }
  return std::make_unique<inbox::SpamChecks>(guard, key);
}

// The weekly statistics digest, composed from the statistics when it is sent.
notify::DigestSource weeklyDigest(const stats::VisitorStats& visitorStats) {
  return {.lastWeek = [] { return stats::lastWholeWeek(std::time(nullptr)); },
          .compose = [&visitorStats](std::int64_t week) {
            const stats::WeekFigures figures = stats::weekFigures(visitorStats, week);
            return notify::DigestText{.subject = stats::digestSubject(figures),
                                      .body = stats::digestText(figures),
                                      .line = stats::digestLine(figures),
                                      .json = stats::digestJson(figures)};
          }};
}

// The notifier over the queue file, loaded with what the store holds; none when no route is set.
std::unique_ptr<notify::Notifier> makeNotifier(const notify::DeliverySettings& delivery, net::io_context& loop,
                                               const std::filesystem::path& queuePath, net::thread_pool& blocking,
                                               tools::ProcessRunner& runner, const messages::ToonStore& store) {
  if (!delivery.notifies()) return nullptr;
  std::unique_ptr<notify::Notifier> notifier;
  try {
    notifier = std::make_unique<notify::Notifier>(loop, delivery, queuePath, blocking, runner);
  } catch (const std::exception& e) {
    throw StartFailure(fmt::format("Notification set-up failed: {}", e.what()));
  }
  std::vector<messages::ContactMessage> stored = store.All();
  std::reverse(stored.begin(), stored.end());
  notifier->load(stored, store.nextID());
  return notifier;
}

// The TLS context of the HTTPS port, when it is on. With automatic certificates, a pair is in use
// before the first one is obtained: a stand-in the server signs itself.
std::unique_ptr<server::TlsCertificates> openCertificates(const std::optional<TlsSettings>& tls,
                                                          const acme::AcmeSettings& acme,
                                                          const std::filesystem::path& acmeDirectory) {
  if (!tls) return nullptr;
  if (tls->automatic) {
    auto served = acme::prepareServedPair(acmeDirectory, acme.domains);
    if (!served) throw StartFailure(fmt::format("TLS set-up failed: {}", served.error()));
    if (!served->empty()) base::logf("\U0001F512 [ACME] {}", *served);
  }
  auto certificates = server::TlsCertificates::open({tls->certificate, tls->key}, tls->http2);
  if (!certificates) throw StartFailure(fmt::format("TLS set-up failed: {}", certificates.error()));
  return std::move(*certificates);
}

// The keeper of the automatic certificates; none unless domains are set.
std::unique_ptr<acme::CertificateManager> makeCertificateManager(const acme::AcmeSettings& settings,
                                                                 const std::filesystem::path& directory,
                                                                 net::io_context& loop, net::thread_pool& blocking,
                                                                 acme::CertificateInstalled installed) {
  if (!settings.enabled()) return nullptr;
  try {
    return std::make_unique<acme::CertificateManager>(settings, directory, loop, blocking, std::move(installed));
  } catch (const std::exception& e) {
    throw StartFailure(fmt::format("Automatic certificates set-up failed: {}", e.what()));
  }
}

// The access log's file and writer; none unless a path is set.
std::unique_ptr<access_log::AccessLog> openAccessLog(const std::filesystem::path& path) {
  if (path.empty()) return nullptr;
  auto log = access_log::AccessLog::open(path);
  if (!log) throw StartFailure(fmt::format("Access log set-up failed: {}", log.error()));
  return std::move(*log);
}

// How long the certificate files must stay unchanged before they are read again: a certificate and
// its key replaced one after the other are read once, together.
constexpr std::chrono::milliseconds kCertificateChangePause{500};

// With the listening sockets held by systemd, a stop lets the requests in progress end: connections
// still waiting for a request are closed after the grace, whatever is still open at the limit.
constexpr std::chrono::milliseconds kDrainGrace{500};
constexpr std::chrono::seconds kDrainLimit{5};

}  // namespace

// The members are in the order each needs the ones before it; they are destroyed the other way.
struct App::Parts {
  Parts(Settings s, unsigned loopCount)
      : settings(std::move(s)),
        dataLock(holdDataDirectory(settings.dataDirectory)),
        accessLog(openAccessLog(settings.accessLog)),
        certificates(openCertificates(settings.tls, settings.acme, acmeDirectory())),
        loops(loopCount),
        messageStore(openMessageStore(settings.dataDirectory / "messages.toon", settings.messagesMaxBytes)),
        inbox(openInbox(*messageStore, settings.dataDirectory, leftSpamAtStart)),
        spamChecks(makeSpamChecks(settings)),
        notifier(makeNotifier(settings.delivery, loops.primary(), settings.dataDirectory / "notify-queue.txt",
                              blocking, runner, *messageStore)),
        pageViews(pageViewsPath()),
        acmeManager(makeCertificateManager(settings.acme, acmeDirectory(), loops.primary(), blocking,
                                           [this](const acme::StoredCertificate&) { certificateObtained(); })) {
    statsStore.load(std::time(nullptr));
    if (notifier && settings.weeklyDigest) notifier->sendWeeklyDigest(weeklyDigest(visitorStats));
    if (settings.ownerToken) {
      sessions = std::make_unique<inbox::OwnerSessions>(*settings.ownerToken, settings.dataDirectory / "owner-sessions.toon");
      sessions->load(std::time(nullptr));
    }
    if (notifier) {
      for (auto& m : leftSpamAtStart) notifier->enqueue(std::move(m));
    }
    leftSpamAtStart.clear();
    pageViews.setObserver(&statsFeed);
    pageViews.setAddressMask(settings.maskPageViewAddresses);
    pageViews.setKeepDays(settings.pageViewsKeepDays);
    pageViews.load();
    statsFeed.loadEnded();
    takeSockets();
    buildRoutes();
    // SIGHUP (systemctl reload) reopens the access log, as SIGUSR1 does.
    if (accessLog) onReload.push_back([this] { accessLog->reopen(); });
    for (const auto& line : featureLines(settings)) base::logf("{}", line);
    http.emplace(loops, plainHandler);
  }

  [[nodiscard]] std::string statsIgnoreCookie() const {
    return settings.ownerToken ? settings.ownerToken->derive("orvane statistics: this browser is the owner's") : std::string();
  }
  [[nodiscard]] stats::FeedSettings statsFeedSettings() const {
    stats::FeedSettings feed;
    if (auto ignored = stats::AddressSet::parse(settings.statsIgnore)) feed.ignored = std::move(*ignored);
    feed.ignoreCookie = statsIgnoreCookie();
    feed.ownHosts = settings.acme.domains;
    return feed;
  }
  [[nodiscard]] std::filesystem::path pageViewsPath() const { return settings.dataDirectory / "pageviews.toon"; }
  [[nodiscard]] std::filesystem::path acmeDirectory() const { return settings.dataDirectory / "acme"; }
  void buildRoutes();
  // The sockets of a socket unit (orvane.socket), and which serves what; before the routes, whose
  // redirect to HTTPS names the port in use.
  void takeSockets();
  // The route of /metrics and what it reports; the observer of every answer (or null).
  server::AnswerObserver* addMetrics();
  [[nodiscard]] bool metricsAllowed(const server::Request& req);
  // A new automatic certificate is stored: the HTTPS port serves it from the next handshake on.
  void certificateObtained();
  void beginStop(const char* reason);
  // Ends the loops, once the connections have ended when the stop drains them.
  void endLoops();
  net::awaitable<void> drain();
  // Opens the HTTPS port, or takes over the socket passed for it.
  [[nodiscard]] base::Outcome<void> openTls();
  // Says how HTTPS serves and follows changes to the certificate files.
  void announceTls(const std::string& port);
  // On SIGHUP: what can be read again is, and the server serves on.
  void reloadAll(const char* cause);
  base::Outcome<void> reloadCertificate(const char* cause);
  void reloadOnSignal(net::signal_set& signals);
  void reopenOnSignal(net::signal_set& signals);
  [[nodiscard]] int finish();

  const Settings settings;
  base::UniqueFd dataLock;  // this process's hold on the data directory, until it ends
  // Before the loops, whose connections write to it; none unless ORVANE_ACCESS_LOG is set.
  std::unique_ptr<access_log::AccessLog> accessLog;
  // Before the loops: every TLS session (and the tickets' keys it points to) ends with them.
  std::unique_ptr<server::TlsCertificates> certificates;  // none without HTTPS
  std::mutex reloading;  // one reload at a time; guards lastReloadFailure
  std::string lastReloadFailure;
  server::EventLoops loops;
  // Two threads: writes of the two data files never wait for each other.
  net::thread_pool blocking{2};
  tools::ProcessRunner runner;
  tools::Slots probeSlots{tools::kProbeSlots};
  tools::Slots identitySlots{tools::kIdentitySlots};
  std::unique_ptr<messages::ToonStore> messageStore;
  std::vector<messages::ContactMessage> leftSpamAtStart;  // moves out of spam that the start finished
  std::unique_ptr<inbox::Inbox> inbox;
  std::unique_ptr<inbox::SpamChecks> spamChecks;  // none unless a check is on or the owner's token is set
  std::unique_ptr<inbox::OwnerSessions> sessions;  // only with the owner's token
  std::unique_ptr<notify::Notifier> notifier;  // none when no route is set
  // The statistics see every view of the log: those read from the file at start, in the same pass,
  // and each one recorded since. They must outlive the log, which calls them.
  stats::VisitorStats visitorStats;
  stats::StatsStore statsStore{visitorStats, settings.dataDirectory};
  stats::PageViewFeed statsFeed{visitorStats, statsFeedSettings(), &statsStore};
  site::PageViewLog pageViews;
  std::unique_ptr<acme::CertificateManager> acmeManager;  // none unless automatic certificates are on
  notify::FailedAttempts failedAttempts;
  // Every text written for visitors and the owner is in the settings' language.
  const lang::Texts texts{settings.language};
  server::Router routes{texts};
  // /metrics, when the owner's token or ORVANE_METRICS_ALLOW is set: the answers counted, and every
  // part's figures.
  std::unique_ptr<metrics::HttpCounts> httpCounts;
  metrics::Registry metricsRegistry;
  server::Handler handler;       // the site's handler
  server::Handler plainHandler;  // the plain port's: the site's, or the redirect to HTTPS
  server::Handler tlsHandler;    // the HTTPS port's: the site's, with HSTS when asked
  std::optional<server::HttpServer> http;
  std::unique_ptr<base::FileWatch> certificateWatch;
  // Whatever reopens or reads again on SIGHUP (systemctl reload) adds itself here, beside the
  // certificate. Called on the disk pool.
  std::vector<std::function<void()>> onReload;
  // After the loops, so that its timers go first; none unless the unit asks for a watchdog.
  std::unique_ptr<systemd::LoopWatchdog> watchdog;
  // The listening sockets passed by systemd (none: the server opens its ports), and their roles.
  std::vector<systemd::PassedSocket> passed;
  systemd::SocketRoles roles;
  std::string httpsPort;     // the HTTPS port in use: the setting's, or the passed socket's
  bool drainOnStop = false;  // the listening sockets came from systemd
  const char* stopReason = nullptr;  // set once the stop has begun
};

void App::Parts::buildRoutes() {
  // With the owner's token set, the messages (and the statistics unless they are public) are the
  // owner's alone; a browser on another origin may then send the token too.
  auto ownerRoute = [this](bool guarded, server::Handler inner) {
    if (!guarded) return inner;
    return notify::ownerOnly(*settings.ownerToken, failedAttempts, texts, std::move(inner), inbox::sessionCheck(*sessions));
  };
  const bool ownerToken = settings.ownerToken.has_value();
  const bool statsGuarded = ownerToken && !settings.publicStats;
  if (ownerToken) {
    base::logf("\U0001F510 Owner token set: {} answer only requests that carry it",
                 statsGuarded ? "/api/messages and /api/stats" : "/api/messages");
  }

  messages::ToonStore& store = *messageStore;
  routes.handle("/api/health", messages::handleHealth(store, blocking, texts));
  messages::ContactHooks contactHooks = notify::contactHooks(settings.contactGuard, notifier.get());
  if (spamChecks) inbox::addSpamHooks(contactHooks, *spamChecks, ownerToken ? inbox.get() : nullptr);
  routes.handle("/api/contact", messages::handleContact(store, blocking, texts, std::move(contactHooks)));
  routes.handle("/api/contact/token", settings.contactGuard.formToken ? inbox::handleFormToken(*spamChecks)
                                                                     : inbox::handleFormTokenOff());
  if (ownerToken) {
    // The owner's inbox: its routes exist only with the token; without it they are missing paths.
    routes.handle("/api/messages",
                  ownerRoute(true, inbox::handleMessages(*inbox, blocking, texts, messages::handleGetMessages(store, blocking))));
    inbox::LeftSpam leftSpam;
    if (notifier) leftSpam = [n = notifier.get()](const messages::ContactMessage& m) { n->enqueue(m); };
    routes.handlePrefix("/api/messages/",
                        ownerRoute(true, inbox::handleMessage(*inbox, blocking, texts, std::move(leftSpam))));
    routes.handle("/api/owner/session",
                  inbox::handleSession(*settings.ownerToken, failedAttempts, *sessions, blocking, texts));
  } else {
    routes.handle("/api/messages", messages::handleGetMessages(store, blocking));
  }
  routes.handle("/api/tools/ping", tools::handlePing(runner, probeSlots, texts));
  routes.handle("/api/tools/traceroute", tools::handleTraceroute(runner, probeSlots, texts));
  routes.handle("/api/tools/speedtest", tools::handleSpeedtestDownload);
  routes.handle("/api/tools/whoami", tools::handleWhoami(runner, identitySlots));
  const auto dotFiles = settings.hideDotFiles ? site::DotFiles::Hide : site::DotFiles::Serve;
  const auto symlinks = settings.linksInsideOnly ? site::Symlinks::Inside : site::Symlinks::Follow;
  stats::ServedCheck isServed = [root = settings.siteRoot, dotFiles, symlinks](std::string_view path) {
    return site::namesServedEntry(root, path, dotFiles, symlinks);
  };
  routes.handle("/api/stats",
                ownerRoute(statsGuarded, stats::handleStats(visitorStats, std::move(isServed), blocking, texts, statsIgnoreCookie())));
  routes.handle("/api/stats/export", ownerRoute(statsGuarded, stats::handleStatsExport(visitorStats, texts)));
  // Setting the cookie is the owner's alone, whether the figures are public or not.
  routes.handle("/api/stats/ignore", ownerRoute(ownerToken, stats::handleIgnoreSwitch(statsIgnoreCookie(), texts)));
  routes.handle("/api/language", site::handleLanguage(settings.language));
  server::AnswerObserver* observer = addMetrics();
  routes.handle("/", site::rootHandler(pageViews, settings.siteRoot, blocking, texts, dotFiles, settings.compression,
                                       symlinks));

  // Compression wraps the route table, so it sees every answer as the routes gave it (an owner-only
  // route's refusal included) and changes only how the body travels.
  server::Handler routed = [this](server::Request& req, server::ResponseWriter& w) { return routes.serve(req, w); };
  // The authority's challenges are answered before any route, the site's files included.
  if (acmeManager) routed = acme::challengeResponder(acmeManager->tokens(), std::move(routed));
  if (settings.compression) routed = server::compressionMiddleware(std::move(routed), blocking);
  server::Handler site =
      server::corsMiddleware(std::move(routed), ownerToken ? "Content-Type, Authorization" : "Content-Type");
  // Who the visitor is is found first, once, for every layer after it.
  auto front = [this, observer](server::Handler inner) {
    return server::visitorMiddleware(settings.trustedProxies, server::loggingMiddleware(std::move(inner), observer));
  };
  handler = front(site);
  plainHandler = handler;
  if (const auto& tls = settings.tls) {
    if (tls->redirectPlain) plainHandler = front(server::httpsRedirectMiddleware(site, httpsPort, texts));
    tlsHandler = tls->hsts ? front(server::hstsMiddleware(site)) : handler;
    // What comes over TLS is marked so (a cookie set there is Secure).
    tlsHandler = [inner = std::move(tlsHandler)](server::Request& req, server::ResponseWriter& w) {
      req.secure = true;
      return inner(req, w);
    };
  }
}

server::AnswerObserver* App::Parts::addMetrics() {
  server::AnswerObserver* accessLines = accessLog.get();
  if (!settings.ownerToken && !settings.metricsAllow) return accessLines;
  httpCounts = std::make_unique<metrics::HttpCounts>(accessLines);
  addCollectors(metricsRegistry, {*httpCounts, http, certificates.get(), *messageStore, pageViews, notifier.get(),
                                  acmeManager.get(), accessLog.get(), spamChecks.get()});
  routes.handle("/metrics", metrics::handleMetrics(
                                metricsRegistry, [this](const server::Request& req) { return metricsAllowed(req); },
                                texts));
  return httpCounts.get();
}

// The owner's token opens the metrics as it opens the owner's routes, with the same limit on
// failed attempts; a refused request learns nothing but a missing page.
bool App::Parts::metricsAllowed(const server::Request& req) {
  if (settings.metricsAllow) {
    boost::system::error_code invalid;
    const auto visitor = net::ip::make_address(req.visitor(), invalid);
    if (!invalid && settings.metricsAllow->contains(visitor)) return true;
  }
  if (!settings.ownerToken) return false;
  const std::string client = notify::contactClientAddress(req);
  const auto now = notify::FailedAttempts::Clock::now();
  if (failedAttempts.blockedFor(client, now)) return false;
  const auto credential = notify::bearerCredential(req.headers);
  if (credential && settings.ownerToken->matches(*credential)) return true;
  if (req.headers.has("Authorization")) failedAttempts.recordFailure(client, now);
  return false;
}

void App::Parts::takeSockets() {
  httpsPort = settings.tls ? settings.tls->httpsPort : std::string();
  std::string refused;
  auto sockets = systemd::takePassedSockets(refused);
  if (!sockets) throw StartFailure(fmt::format("Server error: {}", refused));
  passed = std::move(*sockets);
  if (passed.empty()) return;
  auto chosen = systemd::chooseRoles(passed, settings.port, httpsPort, refused);
  if (!chosen) throw StartFailure(fmt::format("Server error: {}", refused));
  roles = *chosen;
  if (roles.https != nullptr) httpsPort = std::to_string(roles.https->port);
  drainOnStop = true;
}

base::Outcome<void> App::Parts::openTls() {
  if (roles.https != nullptr) return http->adoptTls(roles.https->fd, tlsHandler, *certificates);
  return http->listenTls(settings.tls->httpsPort, tlsHandler, *certificates);
}

void App::Parts::announceTls(const std::string& port) {
  const TlsSettings& tls = *settings.tls;
  if (server::kernelTlsAvailable()) {
    base::logf("\U0001F512 TLS: kernel TLS available: files and the speed test are encrypted by the kernel "
                 "(SSL_sendfile) where the cipher allows");
  } else {
    base::logf("\U0001F512 TLS: no kernel TLS on this system: files are read and encrypted by the server");
  }
  if (tls.redirectPlain) {
    base::logf("\U0001F512 Port {} redirects to HTTPS, except /.well-known/acme-challenge/", port);
  }
  // The automatic certificates are reloaded by their keeper when it stores a new one.
  if (tls.automatic) return;
  auto watch = base::FileWatch::start(loops.primary(), {tls.certificate, tls.key}, kCertificateChangePause, [this] {
    net::post(blocking, [this] { (void)reloadCertificate("the files changed"); });
  });
  if (watch) {
    certificateWatch = std::move(*watch);
  } else {
    base::logf("TLS: the certificate files are not watched ({}); SIGHUP reloads them",
                 watch.error().message());
  }
}

base::Outcome<void> App::Parts::reloadCertificate(const char* cause) {
  if (!certificates) return std::string("HTTPS is off");
  std::lock_guard lock(reloading);
  auto reloaded = certificates->reload();
  if (reloaded) {
    lastReloadFailure.clear();
    base::logf("\U0001F512 TLS certificate reloaded ({}): {}", cause, settings.tls->certificate.string());
  } else if (reloaded.error() != lastReloadFailure) {
    lastReloadFailure = reloaded.error();
    base::logf("\u26A0\uFE0F TLS certificate not reloaded ({}), the one in use stays: {}", cause, reloaded.error());
  }
  return reloaded;
}

void App::Parts::reloadAll(const char* cause) {
  systemd::notify("RELOADING=1");
  if (certificates) (void)reloadCertificate(cause);
  for (const auto& reload : onReload) reload();
  if (!certificates && onReload.empty()) {
    base::logf("\U0001F501 {}: nothing to read again (no HTTPS certificate, no access log); serving on", cause);
  }
  systemd::notify("READY=1");
}

// SIGHUP reloads, on the disk pool; the signal is awaited again at once.
void App::Parts::reloadOnSignal(net::signal_set& signals) {
  signals.async_wait([this, &signals](const boost::system::error_code& ec, int) {
    if (ec || stopReason != nullptr) return;
    net::post(blocking, [this] { reloadAll("SIGHUP"); });
    reloadOnSignal(signals);
  });
}

void App::Parts::reopenOnSignal(net::signal_set& signals) {
  signals.async_wait([this, &signals](const boost::system::error_code& ec, int) {
    if (ec || stopReason != nullptr) return;
    accessLog->reopen();
    reopenOnSignal(signals);
  });
}

void App::Parts::certificateObtained() {
  if (!settings.tls || !settings.tls->automatic) return;
  net::post(blocking, [this] { (void)reloadCertificate("a new certificate was obtained"); });
}

// On the primary loop: no new connections, no more handlers, no probe command or sendmail left
// running, deliveries still owed written to their queue, then the loops end.
void App::Parts::beginStop(const char* reason) {
  if (stopReason != nullptr) return;
  stopReason = reason;
  systemd::notify("STOPPING=1");
  if (watchdog) watchdog->stop();
  http->stopAccepting();
  if (acmeManager) acmeManager->stop();
  // The senders learn of the stop before their children are killed, so a killed sendmail is not
  // taken for a failed delivery.
  auto notifierStopped = notifier ? std::optional(notifier->stop()) : std::nullopt;
  runner.stopAll();
  // Queued behind the listener's close, so the port is closed before the loops end; with
  // notification on, once the deliveries still owed are in their queue file.
  if (!notifierStopped) {
    net::post(loops.primary(), [this] { endLoops(); });
    return;
  }
  net::co_spawn(loops.primary(), std::move(*notifierStopped), [this](std::exception_ptr) { endLoops(); });
}

void App::Parts::endLoops() {
  if (!drainOnStop) {
    loops.stop();
    return;
  }
  net::co_spawn(loops.primary(), drain(), [this](std::exception_ptr) { loops.stop(); });
}

// The listening sockets stay open in systemd, which queues the connections that arrive meanwhile
// for the next start: only the requests already accepted must end, and they are let end.
net::awaitable<void> App::Parts::drain() {
  const auto began = std::chrono::steady_clock::now();
  bool closingAsked = false;
  // The closing runs on every loop; it is let finish before the loops end, so that none of its
  // work is left to be destroyed with them.
  auto closingDone = std::make_shared<bool>(false);
  net::steady_timer pause(loops.primary());
  while (loops.connectionCount() > 0 || (closingAsked && !*closingDone)) {
    const auto spent = std::chrono::steady_clock::now() - began;
    if (spent >= kDrainLimit) {
      base::logf("\U0001F6D1 {} connection(s) still open {} s after the stop began are closed",
                 loops.connectionCount(), kDrainLimit.count());
      co_return;
    }
    if (!closingAsked && spent >= kDrainGrace) {
      closingAsked = true;
      http->closeWaiting([closingDone](std::size_t) { *closingDone = true; });
    }
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(base::asResult);
  }
}

// After the loops: the views that the writer has not yet put in the file are written.
int App::Parts::finish() {
  // Work handed off before the stop (a message being saved, a command being started) ends before
  // the loops it would resume on are gone; a message being saved is saved.
  runner.stopAll();
  runner.waitForStarts();
  blocking.join();

  const char* reason = stopReason != nullptr ? stopReason : "exit";
  if (auto saved = statsStore.flush(); !saved) {
    base::logf("\u26A0\uFE0F  Statistics not saved to {}: {}", statsStore.journalPath().string(), saved.error().message());
  }
  if (auto saved = pageViews.flush(); !saved) {
    base::logf("\U0001F6D1 Stopped on {}: page views not saved to {}: {}", reason, pageViewsPath().string(),
                 saved.error().message());
    return 1;
  }
  base::logf("\U0001F6D1 Stopped on {}: {} page views saved in {}", reason, pageViews.size(),
               pageViewsPath().string());
  return 0;
}

App::App(Settings settings, unsigned loopCount) : parts_(std::make_unique<Parts>(std::move(settings), loopCount)) {}

App::~App() = default;

const server::Handler& App::handler() const { return parts_->handler; }

int App::serve() {
  Parts& p = *parts_;
  // The sockets of a socket unit (orvane.socket) are served as they are, and no port is opened.
  std::string port = p.settings.port;
  const std::string& httpsPort = p.httpsPort;
  const systemd::PassedSocket* passedTls = p.roles.https;
  base::Outcome<void> listening;
  if (p.passed.empty()) {
    listening = p.http->listen(port);
  } else {
    port = std::to_string(p.roles.plain->port);
    listening = p.http->adopt(p.roles.plain->fd);
  }
  base::Outcome<void> listeningTls;
  if (listening && p.settings.tls) listeningTls = p.openTls();
  // The start line once the sockets are open; when one cannot be opened, it still comes first.
  base::logf("\U0001F680 Orvane server (TOON) running on http://localhost:{}", port);
  if (!listening) throw StartFailure(fmt::format("Server error: {}", listening.error()));
  if (!p.passed.empty()) {
    std::string sockets = fmt::format("port {} for HTTP", port);
    if (passedTls) sockets += fmt::format(", port {} for HTTPS", httpsPort);
    base::logf("\u2699\uFE0F  Listening sockets from systemd: {}; none opened", sockets);
  }
  // Without HTTPS and outside systemd, SIGHUP keeps its default action.
  std::optional<net::signal_set> reloadSignal;
  if (p.settings.tls) {
    base::logf("\U0001F512 HTTPS on https://localhost:{} with {}", httpsPort, p.settings.tls->certificate.string());
    if (!listeningTls) throw StartFailure(fmt::format("Server error: {}", listeningTls.error()));
    p.announceTls(port);
  }
  if (p.settings.tls || systemd::underServiceManager() || !p.onReload.empty()) {
    reloadSignal.emplace(p.loops.primary(), SIGHUP);
    p.reloadOnSignal(*reloadSignal);
  }
  if (const auto interval = systemd::takeWatchdogInterval()) {
    p.watchdog = std::make_unique<systemd::LoopWatchdog>(p.loops, *interval);
    p.watchdog->start();
    base::logf("\U0001F415 Watchdog: systemd is told every {} ms that the server is alive, while each of the {} "
                 "event loops runs",
                 std::chrono::duration_cast<std::chrono::milliseconds>(*interval / 2).count(), p.loops.size());
  }
  p.http->start();
  if (p.notifier) p.notifier->start();
  if (p.acmeManager) p.acmeManager->start();
  systemd::notify(fmt::format("READY=1\nSTATUS=Serving on port {}{}", port,
                              p.settings.tls ? fmt::format(" and HTTPS on port {}", httpsPort) : std::string()));

  // SIGUSR1 reopens the access log (logrotate's postrotate); without one it keeps its default action.
  std::optional<net::signal_set> reopenSignal;
  if (p.accessLog) {
    reopenSignal.emplace(p.loops.primary(), SIGUSR1);
    p.reopenOnSignal(*reopenSignal);
  }

  net::signal_set stopSignals(p.loops.primary(), SIGTERM, SIGINT);
  stopSignals.async_wait([&p](const boost::system::error_code& ec, int signal) {
    if (!ec) p.beginStop(signal == SIGINT ? "SIGINT" : "SIGTERM");
  });
  p.loops.run();
  p.certificateWatch.reset();
  return p.finish();
}

base::Outcome<void> App::reloadCertificate() { return parts_->reloadCertificate("asked"); }

void App::stop() {
  Parts* p = parts_.get();
  net::post(p->loops.primary(), [p] { p->beginStop("exit"); });
}

}  // namespace orvane::app
