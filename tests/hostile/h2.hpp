// Hostile clients that speak HTTP/2 over TLS: frames written by hand (header blocks as literals,
// the server's decoded with nghttp2's HPACK inflater), each scenario one connection that asks for
// the site's files and misbehaves in one planned way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "hostile/requests.hpp"
#include "hostile/wire.hpp"

namespace orvane::hostile {

// The one way a connection misbehaves, besides its requests.
enum class H2Kind {
  Requests,        // well-formed requests, answers read (and checked) until the planned moment
  CutEarly,        // the preface or a frame cut short, then the connection ends
  ResetMidAnswer,  // a large answer's stream reset after some of it, then one more request
  RapidReset,      // streams opened and reset at once, many of them
  TooManyStreams,  // more streams at once than the server allows
  BigHeaders,      // a header block over the server's limit, then one more request
  Garbage,         // random bytes after the preface
  BadFrame,        // one frame the protocol forbids, then one more request
  Upload,          // a body over the limit sent to the contact form, within the windows given
  ShutWindow,      // no window for any answer, then the connection ends after a pause
  PingFlood,       // PINGs sent without reading their answers
  SlowPreface,     // the preface a byte at a time: cut off at the header time limit
};

struct H2Request {
  std::string method;
  std::string path;
  const SiteFile* file = nullptr;  // a 200 must carry exactly its content
};

struct H2Scenario {
  H2Kind kind = H2Kind::Requests;
  std::vector<H2Request> requests;
  Moment moment = Moment::Never;  // Requests: when the connection is given up
  Ending ending = Ending::Close;
  std::size_t count = 0;  // streams (RapidReset, TooManyStreams), bytes (CutEarly, Garbage), answer bytes
  unsigned variant = 0;   // which forbidden frame (BadFrame), where the cut falls (CutEarly)
  std::string noise;      // the random bytes (Garbage)
  std::chrono::milliseconds pause{0};

  [[nodiscard]] std::string describe() const;
};

[[nodiscard]] H2Scenario planH2Scenario(Rng& rng, const Site& site);

// Runs the scenario against the HTTPS port 127.0.0.1:port. Gives up early, resetting the
// connection, once stop is set. Never throws for anything the server does.
void runH2Scenario(const H2Scenario& scenario, unsigned short port, const std::atomic<bool>& stop, Tally& tally);

}  // namespace orvane::hostile
