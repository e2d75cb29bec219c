// What /metrics reports and where each figure comes from: every part's collector, added to one
// registry by the composition root.
#pragma once

#include <optional>

#include "metrics/exposition.hpp"
#include "metrics/http_counts.hpp"

namespace orvane::access_log {
class AccessLog;
}
namespace orvane::acme {
class CertificateManager;
}
namespace orvane::inbox {
class SpamChecks;
}
namespace orvane::messages {
class ToonStore;
}
namespace orvane::notify {
class Notifier;
}
namespace orvane::server {
class HttpServer;
class TlsCertificates;
}  // namespace orvane::server
namespace orvane::site {
class PageViewLog;
}

namespace orvane::app {


// The parts the figures are read from; a part that is off is null. All must outlive the registry.
struct MetricsSources {
  const metrics::HttpCounts& http;
  const std::optional<server::HttpServer>& server;  // emplaced before the first scrape
  server::TlsCertificates* certificates;
  const messages::ToonStore& store;
  const site::PageViewLog& pageViews;
  const notify::Notifier* notifier;
  const acme::CertificateManager* acme;
  const access_log::AccessLog* accessLog;
  const inbox::SpamChecks* spam;  // none without the owner's spam checks
};

// Adds every family: the process, the answers, the connections, TLS, the certificate authority,
// notification, the stored messages, the page-view writer, the data files' failed writes and the
// access log.
void addCollectors(metrics::Registry& registry, const MetricsSources& sources);

}  // namespace orvane::app
