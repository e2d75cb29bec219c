// The delivery queue and its senders. Everything here runs on one loop thread, so the state needs
// no lock; Enqueue reaches it by posting.
#include "notify/notifier.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/awaitable.hpp"
#include "base/civil_date.hpp"
#include "base/outcome.hpp"
#include "notify/mail_text.hpp"
#include "notify/queue_file.hpp"
#include "notify/webhook.hpp"
#include "http_client/http_client.hpp"
#include "server/blocking.hpp"
#include "server/duration.hpp"
#include "server/json.hpp"
#include "base/log.hpp"
#include "storage/file_io.hpp"
#include "tools/process_runner.hpp"

namespace orvane::notify {

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace {

using base::asResult;
// How long an orderly stop waits for a sender that does not end at once.
constexpr std::chrono::seconds kStopWait{5};

// No line of the queue file comes near this: "webhook " and an ID of at most 19 digits.
constexpr std::size_t kLongestQueueLine = 4096;

// How often the digest's week is looked at: a week that ended is noticed within this.
constexpr std::chrono::minutes kWeekCheck{1};

// The log lines' pictograph and tag.
constexpr std::string_view kTag = "\U0001F4EE [NOTIFY]";

// One route's queue and its sender.
struct Lane {
  Lane(net::io_context& loop, Route r) : route(r), wake(loop) {}
  Route route;
  std::deque<messages::ContactMessage> pending;  // in ID order
  std::deque<std::int64_t> digests;              // weeks whose digest is owed, oldest first; sent first
  net::steady_timer wake;                     // the sender waits on it for work or for a retry
  bool waitingForWork = false;
  bool running = false;
  net::cancellation_signal cancel;
};

// The setting that turns the route on, for log lines.
std::string_view settingOf(Route route) {
  switch (route) {
    case Route::Webhook:
      return kWebhookSetting;
    case Route::Mail:
      return kMailSetting;
  }
  return "?";
}

std::vector<std::int64_t> idsOf(const std::deque<messages::ContactMessage>& messages) {
  std::vector<std::int64_t> ids;
  ids.reserve(messages.size());
  for (const auto& message : messages) ids.push_back(message.ID);
  return ids;
}

// "YYYY-MM-DD" of a day number, for log lines.
std::string dayText(std::int64_t day) {
  const base::CivilDate date = base::civilFromDays(day);
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

// Puts the message in ID order; a message already queued is not queued twice.
void insertInOrder(std::deque<messages::ContactMessage>& queue, const messages::ContactMessage& message) {
  // Binary search, which relies on the order this function keeps. With 3 and 7 queued, 5 finds 7
  // and goes before it, while 7 finds itself and is left alone.
  auto at = std::lower_bound(queue.begin(), queue.end(), message.ID,
                             [](const messages::ContactMessage& m, std::int64_t id) { return m.ID < id; });
  if (at != queue.end() && at->ID == message.ID) return;
  queue.insert(at, message);
}

}  // namespace

struct Notifier::State : std::enable_shared_from_this<Notifier::State> {
  State(net::io_context& l, const DeliverySettings& s, fs::path path, net::thread_pool& b, tools::ProcessRunner& r)
      : loop(l),
        blocking(b),
        runner(r),
        settings(s),
        queuePath(std::move(path)),
        tls(http_client::makeClientTlsContext()),
        idle(l),
        weekly(l) {
    if (settings.webhook) lanes.push_back(std::make_unique<Lane>(loop, Route::Webhook));
    if (settings.mailTo) lanes.push_back(std::make_unique<Lane>(loop, Route::Mail));
  }

  net::io_context& loop;
  net::thread_pool& blocking;
  tools::ProcessRunner& runner;
  const DeliverySettings settings;
  const fs::path queuePath;
  net::ssl::context tls;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::int64_t next = 1;
  bool dirty = false;
  bool writing = false;
  bool stopping = false;
  bool saveBlocked = false;  // the file could not be read nor set aside: it is never written over
  std::string lastWriteError;
  net::steady_timer idle;  // cancelled whenever a sender or the writer ends
  std::optional<DigestSource> digest;      // the weekly statistics, when they are sent
  std::optional<std::int64_t> digestWeek;  // the last week whose digest was queued
  net::steady_timer weekly;                // the watch on the week waits on it
  bool watching = false;
  // What the metrics read from any thread: the messages waiting on each route, the failed tries
  // of each, the failed writes of the queue file.
  std::array<std::atomic<std::size_t>, 2> queued{};
  std::array<std::atomic<std::uint64_t>, 2> failedTries{};
  std::atomic<std::uint64_t> failedWrites{0};

  void publishQueued() {
    for (const auto& lane : lanes) queued[static_cast<std::size_t>(lane->route)].store(lane->pending.size());
  }

  Lane* laneFor(Route route) {
    for (auto& lane : lanes) {
      if (lane->route == route) return lane.get();
    }
    return nullptr;
  }

  QueueState snapshot() const {
    QueueState out;
    out.next = next;
    for (const auto& lane : lanes) {
      (lane->route == Route::Webhook ? out.webhook : out.mail) = idsOf(lane->pending);
      (lane->route == Route::Webhook ? out.webhookDigests : out.mailDigests)
          .assign(lane->digests.begin(), lane->digests.end());
    }
    out.digestWeek = digestWeek;
    return out;
  }

  void accept(messages::ContactMessage message) {
    // max keeps next from going back when messages arrive out of order: after 8 it is 9, and a
    // late 5 leaves it there.
    next = std::max(next, message.ID + 1);
    for (auto& lane : lanes) {
      insertInOrder(lane->pending, message);
      if (lane->waitingForWork) lane->wake.cancel();
    }
    markDirty();
  }

  void markDirty() {
    publishQueued();
    dirty = true;
    if (!writing && !stopping && !saveBlocked) net::co_spawn(loop, writeQueue(shared_from_this()), net::detached);
  }

  // Writes the queue until it no longer changes; one write at a time.
  static net::awaitable<void> writeQueue(std::shared_ptr<State> self) {
    self->writing = true;
    while (self->dirty) {
      // Cleared before the snapshot: a change made while the write is awaited sets it again and
      // brings another round. Cleared after the write, it would lose that change.
      self->dirty = false;
      auto job = [path = self->queuePath, text = encodeQueue(self->snapshot())] {
        return storage::writeFileAtomically(path, text);
      };
      auto written = co_await server::runOn(self->blocking, std::move(job));
      self->noteWrite(written);
    }
    self->writing = false;
    self->idle.cancel();
  }

  // Logs a failed write of the queue file once per reason.
  void noteWrite(const boost::system::result<void>& written) {
    if (written) {
      lastWriteError.clear();
      return;
    }
    failedWrites.fetch_add(1);
    const std::string why = written.error().message();
    if (why == lastWriteError) return;
    lastWriteError = why;
    base::logf("{} Queue not saved to {}: {}", kTag, queuePath.string(), why);
  }

  // One delivery of the message on the route.
  net::awaitable<base::Outcome<void>> deliver(Route route, const messages::ContactMessage& message) {
    base::Outcome<void> outcome;
    switch (route) {
      case Route::Webhook: {
        std::string body;
        std::string contentType;
        if (settings.format == WebhookFormat::Text) {
          body = plainText(message);
          contentType = "text/plain; charset=utf-8";
        } else {
          // The message object with one more member, "text": the line chat services show.
          server::appendJsonRecord(body, message);
          body.pop_back();
          body.append(",\"text\":");
          server::appendJsonString(body, chatLine(message));
          body.push_back('}');
          contentType = "application/json";
        }
        auto posting = postWebhook(*settings.webhook, tls, std::move(contentType), std::move(body));
        auto sent = co_await std::move(posting);
        outcome = std::move(sent);
        break;
      }
      case Route::Mail: {
        tools::RunOptions options{.captureStderr = true, .deadline = kMailDeadline, .input = composeMail(*settings.mailTo, message)};
        auto running = runner.run("sendmail", {"-t", "-i"}, std::move(options));
        tools::RunResult run = co_await std::move(running);
        outcome = mailOutcome(run);
        break;
      }
    }
    co_return outcome;
  }

  // Queues the digest of the last whole week on every route unless it was queued before.
  void oweDigest() {
    const std::int64_t week = digest->lastWeek();
    if (digestWeek && *digestWeek >= week) return;
    digestWeek = week;
    for (auto& lane : lanes) {
      lane->digests.push_back(week);
      if (lane->waitingForWork) lane->wake.cancel();
    }
    base::logf("{} Weekly statistics of {} queued", kTag, dayText(week));
    markDirty();
  }

  // Looks at the week now and then until the stop.
  static net::awaitable<void> watchWeeks(std::shared_ptr<State> self) {
    co_await net::this_coro::throw_if_cancelled(false);
    while (!self->stopping) {
      self->weekly.expires_after(kWeekCheck);
      co_await self->weekly.async_wait(asResult);
      if (self->stopping) break;
      self->oweDigest();
    }
    self->watching = false;
    self->idle.cancel();
  }

  // One delivery of the week's digest on the route.
  net::awaitable<base::Outcome<void>> deliverDigest(Route route, std::int64_t week) {
    const DigestText text = digest->compose(week);
    base::Outcome<void> outcome;
    switch (route) {
      case Route::Webhook: {
        std::string body = text.body;
        std::string contentType = "text/plain; charset=utf-8";
        if (settings.format == WebhookFormat::Json) {
          // The figures with one more member, "text": the line chat services show.
          body = text.json;
          body.pop_back();
          if (body.back() != '{') body.push_back(',');
          body.append("\"text\":");
          server::appendJsonString(body, text.line);
          body.push_back('}');
          contentType = "application/json";
        }
        auto posting = postWebhook(*settings.webhook, tls, std::move(contentType), std::move(body));
        auto sent = co_await std::move(posting);
        outcome = std::move(sent);
        break;
      }
      case Route::Mail: {
        tools::RunOptions options{.captureStderr = true, .deadline = kMailDeadline,
                                  .input = composeOwnMail(*settings.mailTo, text.subject, text.body)};
        auto running = runner.run("sendmail", {"-t", "-i"}, std::move(options));
        tools::RunResult run = co_await std::move(running);
        outcome = mailOutcome(run);
        break;
      }
    }
    co_return outcome;
  }

  static base::Outcome<void> mailOutcome(const tools::RunResult& run) {
    std::string_view said = run.output;
    said = said.substr(0, said.find('\n'));
    const std::string detail = said.empty() ? "" : fmt::format(": {}", said);
    switch (run.ending) {
      case tools::RunEnding::NotStarted:
        return base::fail(fmt::format("sendmail could not be started: {}", run.startError.message()));
      case tools::RunEnding::Exited:
        if (run.succeeded()) return {};
        if (!run.exitStatus) return base::fail(fmt::format("sendmail was killed by a signal{}", detail));
        return base::fail(fmt::format("sendmail exited with status {}{}", *run.exitStatus, detail));
      case tools::RunEnding::DeadlinePassed:
        return base::fail(fmt::format("sendmail did not finish within {}s{}", kMailDeadline.count(), detail));
      case tools::RunEnding::Cancelled:
        return base::fail("sendmail stopped by the server's stop");
    }
    return base::fail("sendmail: unknown ending");
  }

  // The sender of one route: the oldest pending message first, retried after a growing pause
  // until it is delivered; the next message waits for it.
  static net::awaitable<void> send(std::shared_ptr<State> self, Lane& lane) {
    co_await net::this_coro::throw_if_cancelled(false);
    unsigned failures = 0;
    while (!self->stopping) {
      if (lane.pending.empty() && lane.digests.empty()) {
        lane.waitingForWork = true;
        lane.wake.expires_at(net::steady_timer::time_point::max());
        co_await lane.wake.async_wait(asResult);
        lane.waitingForWork = false;
        continue;
      }
      // A digest owed goes first: it is one a week, and it speaks of the week that just ended.
      const bool digest = !lane.digests.empty();
      std::int64_t week = 0;
      std::int64_t id = 0;
      std::string what;
      base::Outcome<void> delivered;
      if (digest) {
        week = lane.digests.front();
        what = fmt::format("Weekly statistics of {}", dayText(week));
        auto delivering = self->deliverDigest(lane.route, week);
        delivered = co_await std::move(delivering);
      } else {
        const messages::ContactMessage message = lane.pending.front();
        id = message.ID;
        what = fmt::format("Message #{}", id);
        auto delivering = self->deliver(lane.route, message);
        delivered = co_await std::move(delivering);
      }
      if (self->stopping) break;  // cut short: it stays queued, and the stop is no failure
      if (delivered) {
        if (failures == 0) {
          base::logf("{} {} sent by {}", kTag, what, routeName(lane.route));
        } else {
          base::logf("{} {} sent by {} after {} failed tries", kTag, what, routeName(lane.route), failures);
        }
        if (digest) {
          if (!lane.digests.empty() && lane.digests.front() == week) lane.digests.pop_front();
        } else if (!lane.pending.empty() && lane.pending.front().ID == id) {
          lane.pending.pop_front();
        }
        failures = 0;
        self->markDirty();
        continue;
      }
      ++failures;
      self->failedTries[static_cast<std::size_t>(lane.route)].fetch_add(1);
      const auto pause = retryPause(self->settings.firstRetry, failures);
      base::logf("{} {} not sent by {} (try {}): {}; next try in {}", kTag, what, routeName(lane.route), failures,
                 delivered.error(), server::formatDuration(pause));
      lane.wake.expires_after(pause);
      co_await lane.wake.async_wait(asResult);
    }
    lane.running = false;
    self->idle.cancel();
  }

  static net::awaitable<void> finishStop(std::shared_ptr<State> s);

  bool busy() const {
    if (writing || watching) return true;
    return std::any_of(lanes.begin(), lanes.end(), [](const auto& lane) { return lane->running; });
  }
};

Notifier::Notifier(net::io_context& loop, const DeliverySettings& settings, fs::path queuePath, net::thread_pool& blocking,
                   tools::ProcessRunner& runner)
    : state_(std::make_shared<State>(loop, settings, std::move(queuePath), blocking, runner)) {}

Notifier::~Notifier() = default;

void Notifier::load(const std::vector<messages::ContactMessage>& stored, std::int64_t storeNextID) {
  State& s = *state_;
  const std::string path = s.queuePath.string();

  QueueState saved;
  saved.next = storeNextID;
  const storage::DataFileReport report = storage::loadOrSetAside(
      s.queuePath, [&path](const boost::system::error_code& ec) { return fmt::format("read {}: {}", path, ec.message()); },
      [&saved](base::UniqueFd& fd) -> base::Outcome<void> {
        auto text = storage::readLines(fd.get(), kLongestQueueLine);
        if (!text) return std::move(text.error());
        auto decoded = decodeQueue(*text);
        if (!decoded) return std::move(decoded.error());
        saved = std::move(*decoded);
        return {};
      });
  using QueueRead = storage::DataFileReport::Outcome;
  switch (report.outcome) {
    case QueueRead::Loaded:
    case QueueRead::Missing:
      break;
    case QueueRead::SetAside:
      base::logf("{} Unreadable queue {} ({}) set aside as {}; only messages stored from now on will be sent",
                   kTag, path, report.reason, report.asideAt.string());
      break;
    case QueueRead::LeftInPlace:
      s.saveBlocked = true;
      base::logf("{} Unreadable queue {} ({}) could not be set aside ({}) and is left as it is; deliveries are "
                   "not remembered across a restart",
                   kTag, path, report.reason, report.asideError.message());
      break;
  }

  auto find = [&stored](std::int64_t id) -> const messages::ContactMessage* {
    for (const auto& message : stored) {
      if (message.ID == id) return &message;
    }
    return nullptr;
  };
  for (Route route : {Route::Webhook, Route::Mail}) {
    const auto& ids = route == Route::Webhook ? saved.webhook : saved.mail;
    Lane* lane = s.laneFor(route);
    if (!lane) {
      if (!ids.empty()) {
        base::logf("{} {} pending {} deliveries dropped: {} is not set", kTag, ids.size(), routeName(route),
                     settingOf(route));
      }
      continue;
    }
    for (std::int64_t id : ids) {
      if (const auto* message = find(id)) {
        insertInOrder(lane->pending, *message);
      } else {
        base::logf("{} Message #{} is no longer stored: its {} delivery is dropped", kTag, id, routeName(route));
      }
    }
  }
  s.digestWeek = saved.digestWeek;
  for (Route route : {Route::Webhook, Route::Mail}) {
    const auto& weeks = route == Route::Webhook ? saved.webhookDigests : saved.mailDigests;
    if (Lane* lane = s.laneFor(route)) {
      lane->digests.assign(weeks.begin(), weeks.end());
    } else if (!weeks.empty()) {
      base::logf("{} {} pending {} digests dropped: {} is not set", kTag, weeks.size(), routeName(route),
                 settingOf(route));
    }
  }
  // Stored after the file's last save (a crash, or a stop that came first): still owed everywhere.
  for (const auto& message : stored) {
    if (message.ID < saved.next) continue;
    for (auto& lane : s.lanes) insertInOrder(lane->pending, message);
  }
  s.next = std::max(saved.next, storeNextID);

  std::size_t pending = 0;
  for (const auto& lane : s.lanes) pending += lane->pending.size();
  if (pending > 0) base::logf("{} {} deliveries pending from {}", kTag, pending, path);
  s.publishQueued();
  if (!s.saveBlocked) s.noteWrite(storage::writeFileAtomically(s.queuePath, encodeQueue(s.snapshot())));
}

void Notifier::sendWeeklyDigest(DigestSource source) { state_->digest = std::move(source); }

void Notifier::start() {
  State& s = *state_;
  if (s.digest) {
    s.oweDigest();
    s.watching = true;
    net::co_spawn(s.loop, State::watchWeeks(state_), net::detached);
  } else {
    std::size_t dropped = 0;
    for (auto& lane : s.lanes) dropped += std::exchange(lane->digests, {}).size();
    if (dropped > 0) {
      base::logf("{} {} pending digests dropped: ORVANE_STATS_DIGEST is not set", kTag, dropped);
      s.markDirty();
    }
  }
  for (auto& lane : state_->lanes) {
    lane->running = true;
    net::co_spawn(state_->loop, State::send(state_, *lane),
                  net::bind_cancellation_slot(lane->cancel.slot(), net::detached));
  }
}

Notifier::Figures Notifier::counts() const {
  const State& s = *state_;
  Figures figures;
  for (std::size_t route = 0; route < 2; ++route) {
    figures.queued[route] = s.queued[route].load();
    figures.failedTries[route] = s.failedTries[route].load();
  }
  figures.failedWrites = s.failedWrites.load();
  return figures;
}

void Notifier::enqueue(messages::ContactMessage message) {
  net::post(state_->loop, [state = state_, message = std::move(message)]() mutable {
    state->accept(std::move(message));
  });
}

net::awaitable<void> Notifier::stop() {
  // Not a coroutine: the senders are told now, and only the waiting is left to the caller.
  state_->stopping = true;
  state_->weekly.cancel();
  for (auto& lane : state_->lanes) {
    lane->wake.cancel();
    lane->cancel.emit(net::cancellation_type::terminal);
  }
  return State::finishStop(state_);
}

net::awaitable<void> Notifier::State::finishStop(std::shared_ptr<State> s) {
  const auto giveUp = std::chrono::steady_clock::now() + kStopWait;
  // idle is cancelled at the end of each sender and of the writer, so one wake-up does not mean
  // that all are done: the condition is checked again and the rest of the same five seconds is
  // waited.
  while (s->busy() && std::chrono::steady_clock::now() < giveUp) {
    s->idle.expires_at(giveUp);
    co_await s->idle.async_wait(asResult);
  }
  // A write that hangs on the disk: the next start reads what is there.
  if (s->writing || s->saveBlocked) co_return;
  // Saves what is left, since markDirty() starts no writer once stopping is set.
  auto job = [path = s->queuePath, text = encodeQueue(s->snapshot())] { return storage::writeFileAtomically(path, text); };
  auto written = co_await server::runOn(s->blocking, std::move(job));
  s->noteWrite(written);
}

}  // namespace orvane::notify
