// The I/O threads: one event loop per thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace orvane::server {

namespace net = boost::asio;

// The cores this process may run on (its affinity, which a container or taskset may narrow): one
// event loop each. At least 1.
[[nodiscard]] unsigned coresAvailable();

// What the choice of a loop for a new connection knows of each loop.
struct LoopLoad {
  unsigned connections = 0;  // served now
  bool busy = false;         // its thread worked more than half of the time when last looked at
};

// Connections one loop is given before the next is used.
inline constexpr unsigned kLoopFill = 16;

// The loop for a new connection: the first that is neither busy nor serving `fill` connections;
// when every loop is one or the other, the one serving the fewest (the first of those).
[[nodiscard]] std::size_t chooseLoop(std::span<const LoopLoad> loads, unsigned fill);

// Each loop is run by exactly one thread, so whatever lives on a loop (a connection, its timers,
// its handlers) is never touched by two threads at once and needs no strand.
//
// Plain connections fill the loops in order (chooseLoop), the primary loop last: a loop that serves
// a few connections is usually still awake when their next requests come, while one connection per
// loop on many loops means a sleeping thread to wake for nearly every request, which on a virtual
// machine costs the sender more than serving the request costs the server. A loop that is busy is
// passed over. The primary loop accepts every connection, so it takes them only when the others are
// full or busy.
//
// TLS connections are dealt in turn instead. Each begins with a handshake that costs about a
// millisecond of work, and most then carry HTTP/2 with many streams at once: work that a loop
// busy with others would make each of them wait for, and that is known only once the connection
// has been given its loop.
class EventLoops {
 public:
  explicit EventLoops(unsigned count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // A connection's place on its loop: counted among the loop's connections until it is destroyed,
  // on whichever thread that happens.
  class Seat {
   public:
    explicit Seat(std::atomic<unsigned>& count) : count_(&count) { count_->fetch_add(1, std::memory_order_relaxed); }
    Seat(Seat&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Seat& operator=(Seat&& other) noexcept {
      if (this != &other) {
        leave();
        count_ = std::exchange(other.count_, nullptr);
      }
      return *this;
    }
    ~Seat() { leave(); }

   private:
    void leave() {
      if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_relaxed);
      count_ = nullptr;
    }

    std::atomic<unsigned>* count_ = nullptr;
  };

  struct Placement {
    net::io_context& loop;
    Seat seat;
  };

  // The loop of the listener and of process-wide events such as signals.
  [[nodiscard]] net::io_context& primary() { return *loops_.front(); }
  // How new connections are given to the loops.
  enum class Dealing {
    Fill,    // by chooseLoop, the primary loop last
    InTurn,  // each loop in turn
  };
  // The loop for the next connection, and its seat there. Called on any loop.
  [[nodiscard]] Placement place(Dealing dealing);
  [[nodiscard]] std::size_t size() const { return loops_.size(); }
  [[nodiscard]] net::io_context& at(std::size_t index) { return *loops_.at(index); }
  // How many connections all loops serve now. Any thread.
  [[nodiscard]] std::size_t connectionCount() const;
  // Whether every connection is dealt in turn (a test build asked so; see base::testLoopsInTurn).
  [[nodiscard]] bool dealsInTurn() const { return inTurn_; }

  // Runs every loop, the primary one on the calling thread, until stop(); then joins the others.
  void run();
  // Ends every loop; handlers still pending are not run.
  void stop();

 private:
  // How busy each loop's thread is, looked at again at most this often.
  static constexpr std::chrono::milliseconds kLookEvery{20};

  struct Occupancy {
    std::atomic<unsigned> connections{0};
    // Set by run() before any loop runs a handler; the rest under placing_.
    clockid_t clock{};
    bool clocked = false;
    std::chrono::nanoseconds workedAtLook{};
    bool busy = false;
  };

  void lookAtLoads();

  std::vector<std::unique_ptr<net::io_context>> loops_;
  std::mutex placing_;  // one placement at a time: the looks and the turn
  std::unique_ptr<Occupancy[]> occupancy_;
  std::chrono::steady_clock::time_point lookedAt_{};
  std::vector<LoopLoad> loads_;  // room for chooseLoop
  // Test builds can deal connections to the loops in turn instead (base::testLoopsInTurn).
  bool inTurn_ = false;
  std::size_t turn_ = 0;
};

}  // namespace orvane::server
