// libsystemd's calls, and the checks of what they give.
#include "systemd/service.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace orvane::systemd {

namespace {

// The TCP port in host byte order, or 0 when the address cannot be read or is neither IPv4 nor
// IPv6. takePassedSockets treats 0 as unusable.
unsigned short boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

}  // namespace

// The error doubles as the failure flag at the end, so it must be empty on entry.
std::optional<std::vector<PassedSocket>> takePassedSockets(std::string& error) {
  char** names = nullptr;
  // The 1 makes libsystemd remove the variables, so a second call finds no sockets. The names
  // array and its strings are allocated for the caller, who frees them below.
  const int count = sd_listen_fds_with_names(1, &names);
  std::vector<PassedSocket> sockets;
  if (count < 0) {
    error = fmt::format("the sockets passed by systemd cannot be taken: {}", std::strerror(-count));
    return std::nullopt;
  }
  for (int i = 0; i < count; ++i) {
    PassedSocket socket;
    // Passed descriptors are consecutive from SD_LISTEN_FDS_START (3): a count of 2 means 3 and 4.
    socket.fd = SD_LISTEN_FDS_START + i;
    socket.name = names != nullptr && names[i] != nullptr ? names[i] : "unknown";
    ::fcntl(socket.fd, F_SETFD, FD_CLOEXEC);
    socket.port = boundPort(socket.fd);
    // AF_UNSPEC admits IPv4 and IPv6, 1 demands a listening socket and port 0 leaves the port
    // unchecked. The result is 0 for no match and negative for a failure, so both are refused.
    if (sd_is_socket_inet(socket.fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0 || socket.port == 0) {
      // The loop goes on after a bad socket, so the names are freed in one place; with several bad
      // ones the last is reported.
      error = fmt::format("systemd passed descriptor {} ({}) that is no listening TCP socket", socket.fd, socket.name);
    }
    sockets.push_back(std::move(socket));
  }
  if (names != nullptr) {
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
  }
  if (!error.empty()) return std::nullopt;
  return sockets;
}

// The roles point into sockets, so that vector must outlive them and stay unchanged.
std::optional<SocketRoles> chooseRoles(const std::vector<PassedSocket>& sockets, std::string_view port,
                                       std::string_view httpsPort, std::string& error) {
  SocketRoles roles;
  std::vector<const PassedSocket*> left;
  for (const PassedSocket& socket : sockets) {
    if (socket.name == "http" && roles.plain == nullptr) {
      roles.plain = &socket;
    } else if (socket.name == "https" && httpsPort.empty()) {
      error = fmt::format("systemd passed socket {} named https (port {}), but HTTPS is off", socket.fd, socket.port);
      return std::nullopt;
    } else if (socket.name == "https" && roles.https == nullptr) {
      roles.https = &socket;
    } else {
      // A second socket named "http" or "https" also lands here and can still get a role by port
      // or by order.
      left.push_back(&socket);
    }
  }
  // Fills a role that is still free with the first remaining socket on the wanted port, or simply
  // the first when wanted is empty. Erasing invalidates the iterator, hence the immediate return.
  auto take = [&left](const PassedSocket*& role, std::string_view wanted) {
    if (role != nullptr) return;
    for (auto it = left.begin(); it != left.end(); ++it) {
      if (wanted.empty() || std::to_string((*it)->port) == wanted) {
        role = *it;
        left.erase(it);
        return;
      }
    }
  };
  // Both port matches come before any choice by order. With ports 8080 and 443 wanted and sockets
  // on 443 and 9000 passed, HTTPS gets 443 and plain then takes 9000; choosing plain by order
  // first would have given it 443.
  take(roles.plain, port);
  if (!httpsPort.empty()) take(roles.https, httpsPort);
  take(roles.plain, {});
  if (!httpsPort.empty()) take(roles.https, {});
  if (!left.empty()) {
    error = fmt::format("systemd passed {} sockets; socket {} ({}, port {}) is neither the plain HTTP one nor {}",
                        sockets.size(), left.front()->fd, left.front()->name, left.front()->port,
                        httpsPort.empty() ? "needed: HTTPS is off" : "the HTTPS one");
    return std::nullopt;
  }
  // Reached when no socket was passed, or when the only one went to HTTPS.
  if (roles.plain == nullptr) {
    error = "systemd passed no socket for plain HTTP";
    return std::nullopt;
  }
  if (!httpsPort.empty() && roles.https == nullptr) {
    error = fmt::format("HTTPS is on but systemd passed no socket for it (ListenStream={} in orvane.socket)", httpsPort);
    return std::nullopt;
  }
  return roles;
}

bool underServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

bool notify(std::string_view state) {
  if (!underServiceManager()) return false;
  // sd_notify needs a terminated string, which a string_view does not promise.
  const std::string text(state);
  // The 0 keeps NOTIFY_SOCKET in the environment for later calls. Only a positive result means the
  // message was sent.
  return sd_notify(0, text.c_str()) > 0;
}

std::optional<std::chrono::microseconds> takeWatchdogInterval() {
  std::uint64_t usec = 0;
  // The 1 removes the variables, so only the first call can give an interval.
  if (sd_watchdog_enabled(1, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace orvane::systemd
