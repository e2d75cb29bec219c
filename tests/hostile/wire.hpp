// One hostile client connection: sends planned requests, reads what comes back, and ends the
// connection at the planned moment in the planned way; tallies everything it saw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hostile/requests.hpp"

namespace orvane::hostile {

// When a connection is given up on purpose.
enum class Moment {
  Never,          // every answer is read; the client closes afterwards
  MidRequest,     // part of the bytes sent
  AfterRequest,   // everything sent, nothing read
  DuringHandler,  // everything sent, a pause (a probe may be running), nothing read
  DuringAnswer,   // part of the answer read
};

// How it is given up.
enum class Ending {
  Close,      // close()
  HalfClose,  // shutdown(SHUT_WR), then read until the server closes (bounded), then close()
  Reset,      // SO_LINGER 0, then close(): the kernel sends RST
};

[[nodiscard]] const char* endingName(Ending ending);

// A non-blocking loopback connection to port without Nagle delay, or -1 (the connect bounded in
// time, and given up once stop is set).
[[nodiscard]] int connectClient(unsigned short port, const std::atomic<bool>& stop);

struct Scenario {
  std::vector<Planned> requests;
  bool pipelined = false;   // all requests in one go, else each after the previous answer
  Moment moment = Moment::Never;
  Ending ending = Ending::Close;
  bool halfCloseFirst = false;  // with Moment::Never: shut down the sending side before reading
  std::size_t cutRequest = 0;   // MidRequest: the request that is cut, and how many of its bytes go
  std::size_t cutBytes = 0;
  std::chrono::milliseconds pause{0};  // DuringHandler
  std::size_t answerBytes = 0;          // DuringAnswer: answer bytes read before ending
  // A slow client: the first request's header block goes one byte at a time, this far apart (0:
  // all at once). The server must cut it off once the block has taken the header time limit.
  std::chrono::milliseconds dribble{0};

  // One line naming each request, the moment and the ending; with the bytes when full.
  [[nodiscard]] std::string describe(bool full) const;
};

[[nodiscard]] Scenario planScenario(Rng& rng, const Site& site, std::atomic<int>& contactBudget);

// What the clients saw; merged over all clients at the end.
struct Tally {
  std::map<std::string, std::uint64_t> requestsByKind;
  std::map<std::string, std::uint64_t> mutations;
  std::map<std::string, std::uint64_t> answersByStatus;
  std::map<std::string, std::uint64_t> endings;  // "moment/ending"
  std::uint64_t connections = 0;
  std::uint64_t connectFailures = 0;
  std::uint64_t unanswered = 0;  // a complete request got no answer before the client's deadline
  std::uint64_t slowHeadersCut = 0;  // slow header blocks the server cut off at its time limit
  std::uint64_t contactConfirmed = 0;  // messages the server said it stored
  std::uint64_t contactMaybe = 0;      // contact posts whose fate the client cannot know
  std::vector<std::string> faults;     // answers no correct server gives, with their scenario
  std::vector<std::string> stalls;     // scenarios with an unanswered request (the first few)

  void merge(const Tally& other);
  [[nodiscard]] std::string summary() const;
};

// How a scenario's bytes travel: as they are, or over TLS (no ALPN, so HTTP/1.1).
enum class Transport { Plain, Tls };

// Runs the scenario against 127.0.0.1:port. Gives up early, resetting the connection, once stop
// is set. Never throws for anything the server does.
void runScenario(const Scenario& scenario, unsigned short port, const std::atomic<bool>& stop, Tally& tally,
                 Transport transport = Transport::Plain);

}  // namespace orvane::hostile
