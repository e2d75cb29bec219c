/*
 * Checks how passed sockets are matched to plain HTTP and HTTPS, and what the service calls give
 * when no service manager is present. The role cases run chooseRoles on made-up descriptor numbers
 * and ports, so no socket is opened. The other test clears the environment variables first, since
 * the calls take their answers from there.
 */
#include "systemd/service.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::systemd {
namespace {

TEST(SocketRoles, EachPassedSocketGetsTheRoleItsNamePortOrPlaceGives) {
  struct Case {
    std::string name;
    std::vector<PassedSocket> sockets;
    std::string port, httpsPort;
    int plain, https;   // the chosen descriptors, -1 for none
    std::string error;  // a part of the error when no choice is made
  };
  // Each case isolates one rule. In "by name before port" the ports point the opposite way to the
  // names, and the names win; in "by order" neither port matches, so the position decides. With
  // three sockets, 3 and 4 are taken by port and 5 is left over.
  const std::vector<Case> cases = {
      {"one socket, plain only", {{3, "orvane", 8080}}, "8080", "", 3, -1, ""},
      {"a port other than PORT still serves", {{3, "orvane", 9000}}, "8080", "", 3, -1, ""},
      {"by port", {{3, "orvane", 443}, {4, "orvane", 80}}, "80", "443", 4, 3, ""},
      {"by name before port", {{3, "https", 80}, {4, "http", 443}}, "80", "443", 4, 3, ""},
      {"by order", {{3, "orvane", 8080}, {4, "orvane", 8443}}, "80", "443", 3, 4, ""},
      {"https socket without HTTPS", {{3, "orvane", 8080}, {4, "orvane", 443}}, "8080", "", -1, -1, "HTTPS is off"},
      {"HTTPS without its socket", {{3, "orvane", 8080}}, "8080", "443", -1, -1, "no socket for it"},
      {"an https socket without HTTPS", {{3, "https", 443}}, "8080", "", -1, -1, "named https (port 443), but HTTPS is off"},
      {"only an https socket", {{3, "https", 443}}, "8080", "443", -1, -1, "no socket for plain HTTP"},
      {"three sockets", {{3, "orvane", 80}, {4, "orvane", 443}, {5, "orvane", 8080}}, "80", "443", -1, -1,
       "socket 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto roles = chooseRoles(c.sockets, c.port, c.httpsPort, error);
    if (!c.error.empty()) {
      EXPECT_FALSE(roles);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // A refused choice holds no roles, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(roles) << error;
    EXPECT_EQ(roles->plain->fd, c.plain);
    // With HTTPS off the pointer stays null, which the table writes as -1.
    EXPECT_EQ(roles->https == nullptr ? -1 : roles->https->fd, c.https);
  }
}

TEST(SocketRoles, NothingIsPassedOutsideSystemd) {
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_PID");
  std::string error;
  const auto sockets = takePassedSockets(error);
  // No sockets is a success with an empty list, not nullopt; the assertion also guards the
  // dereference that follows.
  ASSERT_TRUE(sockets) << error;
  EXPECT_TRUE(sockets->empty());
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(underServiceManager());
  EXPECT_FALSE(notify("READY=1"));
}

}  // namespace
}  // namespace orvane::systemd
