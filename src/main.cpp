// Orvane's entry point: loads the stored data, builds the route table and serves HTTP on PORT.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "messages/endpoints.hpp"
#include "messages/store.hpp"
#include "notify/contact_guard.hpp"
#include "notify/notifier.hpp"
#include "notify/owner_gate.hpp"
#include "notify/settings.hpp"
#include "server/log.hpp"
#include "server/middleware.hpp"
#include "server/router.hpp"
#include "server/server.hpp"
#include "site/page_views.hpp"
#include "site/static_files.hpp"
#include "server/blocking.hpp"
#include "stats/endpoint.hpp"
#include "stats/feed.hpp"
#include "stats/visitor_stats.hpp"
#include "tools/handlers.hpp"
#include "tools/process_runner.hpp"
#include "tools/slots.hpp"

namespace server = orvane::server;

namespace {

constexpr const char* kMessagesPath = "./data/messages.toon";
constexpr const char* kPageViewsPath = "./data/pageviews.toon";
constexpr const char* kNotifyQueuePath = "./data/notify-queue.txt";

// Every visitor's connection costs a descriptor, and so does each pipe of a running probe: take
// the whole allowance the system grants (the hard limit) rather than the small default soft one.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string portFromEnvironment() {
  const char* value = std::getenv("PORT");
  if (value == nullptr || *value == '\0') return "8080";
  return value;
}

// The contact endpoint's additions that the settings turn on; none without settings.
orvane::messages::ContactHooks contactHooks(const orvane::notify::Settings& settings, orvane::notify::Notifier* notifier) {
  orvane::messages::ContactHooks hooks;
  if (settings.contactLimit) {
    auto limiter = std::make_shared<orvane::notify::ContactLimiter>(*settings.contactLimit);
    hooks.admit = [limiter](const server::Request& req) {
      return limiter->Admit(orvane::notify::contactClientAddress(req), std::chrono::steady_clock::now());
    };
  }
  hooks.honeypot = settings.honeypot;
  if (notifier != nullptr) {
    hooks.stored = [notifier](const orvane::toon::ContactMessage& message) { notifier->Enqueue(message); };
  }
  return hooks;
}

}  // namespace

int main() {
  // A client that closes while a file is being sent must cost its connection (EPIPE), not the process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  auto store = orvane::messages::NewToonStore(kMessagesPath);
  if (!store) server::fatalf("TOON store init failed: {}", store.error());
  server::logf("\u2705 TOON store initialized: {}", kMessagesPath);
  orvane::messages::ToonStore& messageStore = **store;

  // The statistics see every view of the log: those read from the file at start, in the same pass,
  // and each one recorded since. They must outlive the log, which calls them.
  orvane::stats::VisitorStats visitorStats;
  orvane::stats::PageViewFeed statsFeed(visitorStats);

  auto settings = orvane::notify::readSettings([](const char* name) { return std::getenv(name); });
  if (!settings) server::fatalf("Settings error: {}", settings.error());
  server::EventLoops loops(std::thread::hardware_concurrency());
  // Two threads: writes of the two data files never wait for each other.
  boost::asio::thread_pool blockingPool(2);
  orvane::tools::ProcessRunner runner;
  orvane::tools::Slots probeSlots(orvane::tools::kProbeSlots);
  orvane::tools::Slots identitySlots(orvane::tools::kIdentitySlots);
  std::unique_ptr<orvane::notify::Notifier> notifier;
  if (settings->notifies()) {
    try {
      notifier = std::make_unique<orvane::notify::Notifier>(loops.primary(), *settings, kNotifyQueuePath, blockingPool, runner);
    } catch (const std::exception& e) {
      server::fatalf("Notification set-up failed: {}", e.what());
    }
    std::vector<orvane::toon::ContactMessage> stored = messageStore.All();
    std::reverse(stored.begin(), stored.end());
    notifier->load(stored, messageStore.NextID());
  }

  orvane::site::PageViewLog pageViews(kPageViewsPath);
  pageViews.setObserver(&statsFeed);
  pageViews.load();

  // With the owner's token set, the messages (and the statistics unless they are public) are the
  // owner's alone; a browser on another origin may then send the token too.
  orvane::notify::FailedAttempts failedAttempts;
  auto ownerRoute = [&](bool guarded, server::Handler handler) {
    if (!guarded) return handler;
    return orvane::notify::ownerOnly(*settings->ownerToken, failedAttempts, std::move(handler));
  };
  const bool ownerToken = settings->ownerToken.has_value();
  const bool statsGuarded = ownerToken && !settings->publicStats;
  if (ownerToken) {
    server::logf("\U0001F510 Owner token set: {} answer only requests that carry it",
                 statsGuarded ? "/api/messages and /api/stats" : "/api/messages");
  }

  server::Router routes;
  routes.handle("/api/health", orvane::messages::handleHealth(messageStore, blockingPool));
  routes.handle("/api/contact", orvane::messages::handleContact(messageStore, blockingPool,
                                                                contactHooks(*settings, notifier.get())));
  routes.handle("/api/messages", ownerRoute(ownerToken, orvane::messages::handleGetMessages(messageStore, blockingPool)));
  routes.handle("/api/tools/ping", orvane::tools::handlePing(runner, probeSlots));
  routes.handle("/api/tools/traceroute", orvane::tools::handleTraceroute(runner, probeSlots));
  routes.handle("/api/tools/speedtest", orvane::tools::handleSpeedtestDownload);
  routes.handle("/api/tools/whoami", orvane::tools::handleWhoami(runner, identitySlots));
  const auto dotFiles = settings->hideDotFiles ? orvane::site::DotFiles::Hide : orvane::site::DotFiles::Serve;
  routes.handle("/api/stats",
                ownerRoute(statsGuarded, orvane::stats::handleStats(visitorStats, ".", blockingPool, dotFiles)));
  routes.handle("/", orvane::site::rootHandler(pageViews, ".", blockingPool, dotFiles, settings->compression));

  // Compression wraps the route table, so it sees every answer as the routes gave it (an owner-only
  // route's refusal included) and changes only how the body travels.
  server::Handler routed = [&routes](server::Request& req, server::ResponseWriter& w) { return routes.serve(req, w); };
  if (settings->compression) routed = server::compressionMiddleware(std::move(routed), blockingPool);
  server::Handler chain = server::loggingMiddleware(
      server::corsMiddleware(std::move(routed), ownerToken ? "Content-Type, Authorization" : "Content-Type"));

  const std::string port = portFromEnvironment();
  server::logf("\U0001F680 Orvane server (TOON) running on http://localhost:{}", port);

  server::HttpServer http(loops, chain);
  if (auto listening = http.listen(port); !listening) server::fatalf("Server error: {}", listening.error());
  http.start();
  if (notifier) notifier->start();

  // SIGTERM and SIGINT end the run in order: no new connections, no more handlers, no probe
  // command or sendmail left running, deliveries still owed written to their queue, then the views
  // that the writer has not yet put in the file are written before the process exits.
  const char* stopSignal = nullptr;
  boost::asio::signal_set stopSignals(loops.primary(), SIGTERM, SIGINT);
  stopSignals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    stopSignal = signal == SIGINT ? "SIGINT" : "SIGTERM";
    http.stopAccepting();
    // The senders learn of the stop before their children are killed, so a killed sendmail is
    // not taken for a failed delivery.
    auto notifierStopped = notifier ? std::optional(notifier->stop()) : std::nullopt;
    runner.StopAll();
    // Queued behind the listener's close, so the port is closed before the loops end; with
    // notification on, once the deliveries still owed are in their queue file.
    if (!notifierStopped) {
      boost::asio::post(loops.primary(), [&loops] { loops.stop(); });
      return;
    }
    boost::asio::co_spawn(loops.primary(), std::move(*notifierStopped), [&loops](std::exception_ptr) { loops.stop(); });
  });
  loops.run();
  // Work handed off before the stop (a message being saved, a command being started) ends before
  // the loops it would resume on are gone; a message being saved is saved.
  runner.StopAll();
  runner.WaitForStarts();
  blockingPool.join();

  if (auto saved = pageViews.flush(); !saved) {
    server::logf("\U0001F6D1 Stopped on {}: page views not saved to {}: {}", stopSignal ? stopSignal : "exit",
                 kPageViewsPath, saved.error().message());
    return 1;
  }
  server::logf("\U0001F6D1 Stopped on {}: {} page views saved in {}", stopSignal ? stopSignal : "exit",
               pageViews.size(), kPageViewsPath);
  return 0;
}
