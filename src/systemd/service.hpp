// What the server tells systemd and takes from it, through libsystemd: the listening sockets a socket
// unit passes in (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES), the state changes of a Type=notify
// service (READY, RELOADING, STOPPING) and the watchdog's keep-alive. Outside systemd (no
// NOTIFY_SOCKET, no LISTEN_FDS) every call is a no-op and nothing is passed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::systemd {

// One listening socket passed in: its descriptor (3 on), the name FileDescriptorName= gave it
// ("orvane" by default: the socket unit's name) and the TCP port it is bound to (0 when it is no
// TCP socket).
struct PassedSocket {
  int fd = -1;
  std::string name;
  unsigned short port = 0;
};

// The sockets passed to this process, taken once: the variables are removed from the environment
// so that no child inherits them, and each descriptor is marked close-on-exec. Empty when none
// was passed. The error says why passed descriptors cannot be used (not listening stream sockets).
[[nodiscard]] std::optional<std::vector<PassedSocket>> takePassedSockets(std::string& error);

// Which passed socket serves plain HTTP and which HTTPS (none without HTTPS).
struct SocketRoles {
  const PassedSocket* plain = nullptr;
  const PassedSocket* https = nullptr;
};

// Gives each passed socket its port's role: the one named "http" or "https" (FileDescriptorName=)
// takes that role; then one bound to the port of PORT or of ORVANE_HTTPS_PORT; then, in the order
// passed (the socket unit's ListenStream= lines), plain HTTP first, then HTTPS. httpsPort: empty
// when HTTPS is off. The error says which socket is left over or which role has none.
[[nodiscard]] std::optional<SocketRoles> chooseRoles(const std::vector<PassedSocket>& sockets, std::string_view port,
                                                     std::string_view httpsPort, std::string& error);

// Whether a service manager listens (NOTIFY_SOCKET is set).
[[nodiscard]] bool underServiceManager();

// Sends the state to the service manager ("READY=1\nSTATUS=..."); false when there is none or it
// could not be told.
bool notify(std::string_view state);

// The watchdog's interval when the unit asks for one (WatchdogSec=, through WATCHDOG_USEC and
// WATCHDOG_PID); the variables are removed from the environment. Nothing otherwise.
[[nodiscard]] std::optional<std::chrono::microseconds> takeWatchdogInterval();

}  // namespace orvane::systemd
