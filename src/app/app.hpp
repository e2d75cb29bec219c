// The application: every long-lived part of the server, built from the settings in the order each
// needs the others, with its route table and its orderly stop.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "app/settings.hpp"
#include "base/outcome.hpp"
#include "server/http.hpp"

namespace orvane::app {

// A failure that ends the start: the text of the fatal log line ("TOON store init failed: ...").
class StartFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class App {
 public:
  // Builds the server the settings describe, on loopCount event loops: loads the stored data
  // (blocking on the disk, logging as it goes) and makes the route table; listens nowhere yet.
  // Throws StartFailure.
  explicit App(Settings settings, unsigned loopCount);
  // Stops whatever still runs (the notifier, the writer of the page views) without saving more.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The handler of every request: access log, CORS, the owner's gate and the route table.
  [[nodiscard]] const server::Handler& handler() const;

  // Listens on the settings' port (logging the start line first) and serves until Stop, or until
  // SIGTERM or SIGINT; then ends in order: no new connections, no notification sender nor command
  // left running (deliveries still owed go to their queue file), the loops stopped, the work handed
  // to the pools finished, the page views not yet in their file written. Gives the process's exit
  // status (1 when the page views could not be saved), after the last log line. Throws
  // StartFailure when it cannot listen. Call it once, from the thread that built the App.
  [[nodiscard]] int serve();

  // Begins the orderly stop of Serve, as SIGTERM does; the last log line says "exit" instead of the
  // signal. Any thread.
  void stop();

  // With HTTPS on: reads the certificate and key files again and, when they are sound and match,
  // makes every new handshake use them; open connections keep theirs. A failure keeps the
  // certificate in use and is logged (once while the same failure repeats); the error says why.
  // Serve does this on SIGHUP and when the files change; whoever stores a new certificate may call
  // it too. Blocks on the disk: call it off the event loops. Any thread.
  base::Outcome<void> reloadCertificate();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace orvane::app
