// Each part's figures in the text format. The collectors read counters and gauges the parts keep
// for them; none waits for a lock that the disk can hold.
#include "app/metrics_sources.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>

#include "access_log/writer.hpp"
#include "acme/manager.hpp"
#include "inbox/spam_checks.hpp"
#include "messages/store.hpp"
#include "metrics/endpoint.hpp"
#include "notify/notifier.hpp"
#include "server/server.hpp"
#include "server/tls.hpp"
#include "site/page_views.hpp"

namespace orvane::app {

namespace {

// Registers one collector that turns three counters into one family split by protocol. It captures
// the caller's optional server by reference, not its present content, so a server emplaced after
// registration is still seen at scrape time.
void addConnections(metrics::Registry& registry, const MetricsSources& s) {
  registry.add([&server = s.server, certificates = s.certificates](metrics::Exposition& out) {
    // While the optional is empty both server figures are 0, so a collector that runs early
    // reports no connections instead of reading an absent server.
    const std::int64_t plain = server ? server->connectionCounts().plain.load() : 0;
    const std::int64_t tls = server ? server->connectionCounts().tls.load() : 0;
    const std::int64_t h2 = certificates != nullptr ? certificates->counts().http2Open.load() : 0;
    out.family("orvane_connections_open", "gauge",
               "Connections open now, by protocol (https: HTTP/1.1 over TLS and handshakes under way).");
    out.sample("orvane_connections_open", {{"protocol", "http"}}, static_cast<double>(plain));
    // Without certificates the family ends with its http sample: the https and h2 series are then
    // absent, not 0.
    if (certificates == nullptr) return;
    // The TLS count takes in the HTTP/2 connections, so they are subtracted: 5 TLS of which 2 are
    // h2 gives https 3. The two counters are loaded one after the other and can change in between.
    // If 4 is read and then 5, the difference is -1, and the bound turns it into 0.
    out.sample("orvane_connections_open", {{"protocol", "https"}}, static_cast<double>(std::max<std::int64_t>(tls - h2, 0)));
    out.sample("orvane_connections_open", {{"protocol", "h2"}}, static_cast<double>(h2));
  });
}

// Registers nothing when certificates is null, so the TLS families are missing from a server with
// plain HTTP alone.
void addTls(metrics::Registry& registry, server::TlsCertificates* certificates) {
  if (certificates == nullptr) return;
  registry.add([certificates](metrics::Exposition& out) {
    const server::TlsCounts& counts = certificates->counts();
    out.family("orvane_tls_handshakes_total", "counter",
               "TLS handshakes on the HTTPS port: full, resumed from a ticket, or failed (the connection ended first).");
    out.sample("orvane_tls_handshakes_total", {{"result", "full"}}, counts.fullHandshakes.load());
    out.sample("orvane_tls_handshakes_total", {{"result", "resumed"}}, counts.resumedHandshakes.load());
    out.sample("orvane_tls_handshakes_total", {{"result", "failed"}}, counts.failedHandshakes.load());
    // An end of 0 stands for no known end. The family is then left out, since subtracting the
    // clock from 0 would report a certificate that ended decades ago. Otherwise an end 60 seconds
    // ahead gives 60, and one 60 seconds past gives -60.
    const std::int64_t end = certificates->notAfter();
    if (end == 0) return;
    out.single("orvane_tls_certificate_expiry_seconds", "gauge",
               "Seconds until the certificate in use ends (negative once it has).",
               static_cast<double>(end - static_cast<std::int64_t>(std::time(nullptr))));
  });
}

void addNotifier(metrics::Registry& registry, const notify::Notifier* notifier) {
  if (notifier == nullptr) return;
  registry.add([notifier](metrics::Exposition& out) {
    // One call to counts() feeds both families, so the queue lengths and failures of a scrape come
    // from the same reading.
    const notify::Notifier::Figures figures = notifier->counts();
    // The position is the link between name and figure: index 0 of queued and failedTries is
    // labelled webhook, index 1 mail. Another order here would swap the labels without any error.
    constexpr std::string_view kRoutes[] = {"webhook", "mail"};
    out.family("orvane_notify_queue_length", "gauge", "Messages waiting to be sent to the owner, by route.");
    for (std::size_t route = 0; route < 2; ++route) {
      out.sample("orvane_notify_queue_length", {{"route", kRoutes[route]}}, static_cast<double>(figures.queued[route]));
    }
    out.family("orvane_notify_failures_total", "counter", "Deliveries to the owner tried and failed, by route.");
    for (std::size_t route = 0; route < 2; ++route) {
      out.sample("orvane_notify_failures_total", {{"route", kRoutes[route]}}, figures.failedTries[route]);
    }
  });
}

}  // namespace

// The collectors copy the pointers and bind references to the parts themselves, not to the members
// of s, so s may end after this call while the parts may not. A null check made here holds for the
// registry's whole life: a part that is off adds no family of its own.
void addCollectors(metrics::Registry& registry, const MetricsSources& s) {
  registry.add(metrics::processInfo());
  registry.add([&http = s.http](metrics::Exposition& out) { http.collect(out); });
  addConnections(registry, s);
  addTls(registry, s.certificates);
  if (s.acme != nullptr) {
    registry.add([acme = s.acme](metrics::Exposition& out) {
      const acme::CertificateManager::Attempts counts = acme->counts();
      out.single("orvane_acme_attempts_total", "counter", "Certificate orders begun with the ACME authority.",
                 counts.begun);
      out.single("orvane_acme_failures_total", "counter", "Certificate orders that failed.", counts.failed);
    });
  }
  addNotifier(registry, s.notifier);
  if (s.spam != nullptr) {
    registry.add([spam = s.spam](metrics::Exposition& out) {
      out.family("orvane_spam_total", "counter", "Contact messages caught as spam, by reason.");
      // Walks the reasons by number, which relies on them running from 0 up to Count_ without
      // gaps. A reason added before Count_ gets its sample here without a change, under the name
      // reasonName gives it.
      for (std::size_t r = 0; r < static_cast<std::size_t>(inbox::SpamReason::Count_); ++r) {
        const auto reason = static_cast<inbox::SpamReason>(r);
        out.sample("orvane_spam_total", {{"reason", inbox::reasonName(reason)}}, spam->caught(reason));
      }
    });
  }
  // The count waits for no save: while one holds the store, the last count read is given.
  registry.add([&store = s.store, last = std::make_shared<std::atomic<std::size_t>>(s.store.tryCount().value_or(0))](
                   metrics::Exposition& out) {
    // An empty result leaves the remembered count alone: after 12 has been read, a scrape during a
    // save reports 12 again. The value starts from the try made at registration, or 0 if that one
    // failed. It is atomic and held through a shared pointer, so copies of the collector share one
    // value.
    if (const auto count = store.tryCount()) last->store(*count);
    out.single("orvane_messages_stored", "gauge", "Contact messages stored.", static_cast<double>(last->load()));
  });
  registry.add([&views = s.pageViews](metrics::Exposition& out) {
    const site::PageViewLog::WriterState state = views.writerState();
    out.single("orvane_page_views_pending_rows", "gauge", "Page views recorded since the last successful write of their file (those dropped under a full disk included).",
               static_cast<double>(state.pendingRows));
    // Until a first write has succeeded there is no age to give, and the family is left out. The
    // age is taken on the steady clock, so setting the system time does not make it jump.
    if (state.lastWrite) {
      const double age = std::chrono::duration<double>(std::chrono::steady_clock::now() - *state.lastWrite).count();
      out.single("orvane_page_views_last_write_age_seconds", "gauge",
                 "Seconds since the page-view file was last written successfully.", age);
    }
  });
  registry.add([&store = s.store, &views = s.pageViews, notifier = s.notifier](metrics::Exposition& out) {
    // The failures of all three files are written by one collector because they share one family,
    // whose heading is written once ahead of its samples. The notify_queue sample is present only
    // with a notifier.
    out.family("orvane_data_writes_failed_total", "counter", "Writes of a data file that failed, by file.");
    out.sample("orvane_data_writes_failed_total", {{"file", "messages"}}, store.failedSaves());
    out.sample("orvane_data_writes_failed_total", {{"file", "pageviews"}}, views.writerState().failedWrites);
    if (notifier != nullptr) {
      out.sample("orvane_data_writes_failed_total", {{"file", "notify_queue"}}, notifier->counts().failedWrites);
    }
  });
  if (s.accessLog != nullptr) {
    registry.add([log = s.accessLog](metrics::Exposition& out) {
      out.single("orvane_access_log_lines_total", "counter", "Lines written to the access log.", log->linesWritten());
      out.single("orvane_access_log_lines_dropped_total", "counter",
                 "Access log lines lost: no room while the writer was behind, or a failed write.", log->linesDropped());
    });
  }
}

}  // namespace orvane::app
