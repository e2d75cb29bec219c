// Telling the owner about new contact messages: by webhook and by mail, one delivery at a time per
// route, in ID order, retried until it succeeds, and remembered in a small file across restarts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "messages/message.hpp"
#include "notify/digest.hpp"
#include "notify/settings.hpp"
#include "server/duration.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}

namespace orvane::tools {
class ProcessRunner;
}

namespace orvane::notify {

// A sendmail run that takes longer than this is stopped and counts as a failed delivery.
inline constexpr std::chrono::seconds kMailDeadline{60};
// The pause between two tries of one delivery (doubling from the first, up to a day).
using server::kLongestRetryPause;
using server::retryPause;

class Notifier {
 public:
  // Works on loop (one thread) and writes its queue to queuePath on blocking (a pool for disk work);
  // sendmail runs through runner. Keeps references to loop, blocking and runner, which must outlive
  // it. Nothing happens before load() and start(). Settings must name at least one route.
  Notifier(boost::asio::io_context& loop, const DeliverySettings& settings, std::filesystem::path queuePath,
           boost::asio::thread_pool& blocking, tools::ProcessRunner& runner);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Reads the queue file and queues what it lists, plus every stored message that came after its
  // last save; a file that cannot be read is set aside and the queue starts with the messages stored
  // from now on. Writes the file back. Blocks on the disk: start-up only, before the loop runs.
  // stored: every stored message; storeNextID: the ID the store gives next.
  void load(const std::vector<messages::ContactMessage>& stored, std::int64_t storeNextID);

  // Sends the weekly statistics on every route as well: a digest for each week that ends, the first
  // one for the last whole week before the first start with it, each week once whatever the
  // restarts. Call before start(); without it, digests still queued are dropped.
  void sendWeeklyDigest(DigestSource source);

  // Starts one sender per route on the loop.
  void start();

  // Queues a message that was just stored. Any thread; never blocks.
  void enqueue(messages::ContactMessage message);

  // On the loop's thread: tells the senders to stop at once (a running sendmail is killed, a webhook
  // exchange dropped; neither counts as a failure), and gives the rest of the stop to await: the
  // senders' end (a few seconds at most for one that does not stop at once) and the queue file's
  // last write, so every delivery not completed is tried again at the next start.
  [[nodiscard]] boost::asio::awaitable<void> stop();

  // For the metrics, from any thread; indexed by Route (webhook, mail).
  struct Figures {
    std::array<std::size_t, 2> queued{};            // messages waiting on the route
    std::array<std::uint64_t, 2> failedTries{};     // deliveries tried and failed
    std::uint64_t failedWrites = 0;                 // writes of the queue file that failed
  };
  [[nodiscard]] Figures counts() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane::notify
