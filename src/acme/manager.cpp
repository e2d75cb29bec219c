// The certificate's life: read at start, renewed on time, failures retried, each step logged once.
#include "acme/manager.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "acme/client.hpp"
#include "acme/protocol.hpp"
#include "acme/responder.hpp"
#include "base/awaitable.hpp"
#include "server/blocking.hpp"
#include "server/duration.hpp"
#include "http_client/http_client.hpp"
#include "base/log.hpp"
#include "storage/time_text.hpp"

namespace orvane::acme {

namespace net = boost::asio;
using Clock = std::chrono::system_clock;

namespace {

// Runs the certificate's upkeep as one coroutine: Start spawns it, it opens the store on the
// blocking pool, then alternates between waiting for the renewal time and ordering a certificate.
// The manager and the coroutine share the State, while the certificate in use lives in the
// coroutine's own frame and is lent by reference to the steps that replace it. The store has to be
// opened before the first order, because that step fills the account key the order dereferences.
// Failures travel as text and lead to a pause and another try; a stop shows in the coroutine's
// cancellation state.
constexpr std::string_view kTag = "\U0001F512 [ACME]";
// Waits for a renewal are cut into pieces of at most this, so a clock set forward is noticed.
constexpr std::chrono::hours kLongestWait{1};
// A certificate obtained in this run is not renewed again within this.
constexpr std::chrono::hours kShortestLife{24};

std::string joinNames(const std::vector<std::string>& domains) {
  std::string names;
  // The separator depends on whether anything is there yet, so two names give "a.example,
  // b.example" and a single one stays bare.
  for (const auto& domain : domains) names.append(names.empty() ? "" : ", ").append(domain);
  return names;
}

std::string dateOf(Clock::time_point when) { return storage::rfc3339(Clock::to_time_t(when)); }

// Waits the span; false when the work was cancelled meanwhile.
net::awaitable<bool> rest(std::chrono::milliseconds span) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(span);
  co_await timer.async_wait(base::asResult);
  // The wait's own result is dropped: the coroutine's cancellation state is what tells a span that
  // ran out from one cut short.
  co_return !base::isCancelled(co_await net::this_coro::cancellation_state);
}

}  // namespace

struct CertificateManager::State {
  State(AcmeSettings s, std::filesystem::path d, net::io_context& l, net::thread_pool& b, CertificateInstalled i)
      : settings(std::move(s)),
        dir(std::move(d)),
        loop(l),
        blocking(b),
        installed(std::move(i)),
        names(joinNames(settings.domains)),
        tls(http_client::makeClientTlsContext(settings.trustedRoots)) {}

  // Reads the store (retrying until it can), giving the certificate in use; false when stopped.
  net::awaitable<bool> open(std::optional<StoredCertificate>& current);
  // One order, its certificate stored and made current.
  net::awaitable<Outcome<void>> renew(std::optional<StoredCertificate>& current);
  net::awaitable<void> maintain();

  const AcmeSettings settings;
  const std::filesystem::path dir;
  net::io_context& loop;
  net::thread_pool& blocking;
  const CertificateInstalled installed;
  const std::string names;
  net::ssl::context tls;
  const std::shared_ptr<ChallengeTokens> tokens = std::make_shared<ChallengeTokens>();
  std::optional<EcKey> account;
  net::cancellation_signal stop;
  std::atomic<std::uint64_t> attempts{0};  // orders begun, and those that failed (the metrics')
  std::atomic<std::uint64_t> failed{0};
};

net::awaitable<bool> CertificateManager::State::open(std::optional<StoredCertificate>& current) {
  for (unsigned failures = 1;; ++failures) {
    auto job = [path = dir] { return openStore(path); };
    auto opened = co_await server::runOn(blocking, std::move(job));
    if (opened) {
      for (const auto& note : opened->notes) base::logf("{} {}", kTag, note);
      account.emplace(std::move(opened->account));
      current = std::move(opened->current);
      co_return true;
    }
    const auto pause = server::retryPause(settings.firstRetry, failures);
    base::logf("{} Certificate store {} unusable: {}; next try in {}", kTag, dir.string(), opened.error(),
                 server::formatDuration(pause));
    if (!co_await rest(pause)) co_return false;
  }
}

net::awaitable<Outcome<void>> CertificateManager::State::renew(std::optional<StoredCertificate>& current) {
  Outcome<void> outcome;
  auto obtaining = obtainCertificate(settings, *account, tls, *tokens);
  auto obtained = co_await std::move(obtaining);
  if (!obtained) {
    outcome = fail(std::move(obtained.error()));
    co_return outcome;
  }
  auto job = [path = dir, certificate = std::move(*obtained)] {
    return storeCertificate(path, certificate.chainPem, certificate.key, certificate.facts);
  };
  auto stored = co_await server::runOn(blocking, std::move(job));
  if (!stored) {
    outcome = fail(fmt::format("storing the certificate: {}", stored.error()));
    co_return outcome;
  }
  current = std::move(*stored);
  co_return outcome;
}

net::awaitable<void> CertificateManager::State::maintain() {
  std::optional<StoredCertificate> current;
  if (!co_await open(current)) co_return;
  if (current) {
    base::logf("{} Certificate for {} in use from {}, valid until {}", kTag, names,
                 current->certificateFile.parent_path().string(), dateOf(current->facts.notAfter));
  }

  unsigned failures = 0;
  auto earliest = Clock::time_point::min();
  for (;;) {
    if (current) {
      const auto due = renewalTime(current->facts.notAfter, settings.renewBefore, earliest);
      if (Clock::now() < due) base::logf("{} Renewal of the certificate for {} due {}", kTag, names, dateOf(due));
      while (Clock::now() < due) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
        if (!co_await rest(std::min<std::chrono::milliseconds>(left, kLongestWait))) co_return;
      }
    }
    const auto began = std::chrono::steady_clock::now();
    base::logf("{} Ordering a certificate for {} from {}", kTag, names, settings.directory);
    attempts.fetch_add(1);
    auto renewing = renew(current);
    const Outcome<void> renewed = co_await std::move(renewing);
    if (base::isCancelled(co_await net::this_coro::cancellation_state)) co_return;
    if (renewed) {
      failures = 0;
      earliest = Clock::now() + kShortestLife;
      base::logf("{} Certificate for {} obtained in {} and stored in {}, valid until {}", kTag, names,
                   server::formatDuration(std::chrono::steady_clock::now() - began),
                   current->certificateFile.parent_path().string(), dateOf(current->facts.notAfter));
      installed(*current);
      continue;
    }
    const auto pause = server::retryPause(settings.firstRetry, ++failures);
    failed.fetch_add(1);
    base::logf("{} No certificate for {} (try {}): {}; next try in {}", kTag, names, failures, renewed.error(),
                 server::formatDuration(pause));
    if (!co_await rest(pause)) co_return;
  }
}

CertificateManager::CertificateManager(AcmeSettings settings, std::filesystem::path dir, net::io_context& loop,
                                       net::thread_pool& blocking, CertificateInstalled installed)
    : state_(std::make_shared<State>(std::move(settings), std::move(dir), loop, blocking, std::move(installed))) {}

// Gives up just the manager's share of the state. Started work holds another and runs on, so Stop
// has to come first if it is to end.
CertificateManager::~CertificateManager() = default;

std::shared_ptr<const ChallengeTokens> CertificateManager::tokens() const { return state_->tokens; }

CertificateManager::Attempts CertificateManager::counts() const {
  return {state_->attempts.load(), state_->failed.load()};
}

void CertificateManager::start() {
  // The work holds the state, so that a frame still alive when the loop is torn down points at
  // nothing freed.
  auto work = [](std::shared_ptr<State> state) -> net::awaitable<void> { co_await state->maintain(); };
  net::co_spawn(state_->loop, work(state_),
                net::bind_cancellation_slot(state_->stop.slot(), [](std::exception_ptr failure) {
                  if (!failure) return;
                  try {
                    std::rethrow_exception(failure);
                  } catch (const boost::system::system_error& e) {
                    if (e.code() == net::error::operation_aborted) return;
                    base::logf("{} Certificate work ended: {}", kTag, e.what());
                  } catch (const std::exception& e) {
                    base::logf("{} Certificate work ended: {}", kTag, e.what());
                  }
                }));
}

void CertificateManager::stop() { state_->stop.emit(net::cancellation_type::terminal); }

}  // namespace orvane::acme
