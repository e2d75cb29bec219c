// Clients that take their time: a header block sent a byte at a time, and a crowd of such clients
// (and of idle kept connections) that would hold every descriptor the server may open.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::testing::httpRequest;
using orvane::testing::parseResponse;
using orvane::testing::RawClient;
using orvane::testing::ServerOptions;
using orvane::testing::shortened;
using orvane::testing::shortenTimeLimits;
using orvane::testing::TestServer;
using Clock = std::chrono::steady_clock;

// A header block that never ends, however many bytes of it are sent.
const std::string kEndlessHeader = "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: ";

TEST(SlowClients, AHeaderSentAByteASecondIsCutOffThirtySecondsAfterItsFirstByte) {
  ServerOptions options;
  shortenTimeLimits(options);
  TestServer server(options);
  const auto limit = shortened(30s);
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  const std::string header = kEndlessHeader + std::string(100, 'a');
  const auto first = Clock::now();
  bool closed = false;
  for (std::size_t sent = 0; sent < header.size() && Clock::now() - first < limit + 15s; ++sent) {
    if (!client.send(header.substr(sent, 1)) || client.peerCloses(1s)) {
      closed = true;
      break;
    }
  }
  const auto held = Clock::now() - first;
  EXPECT_TRUE(closed) << "still open after " << std::chrono::duration_cast<std::chrono::seconds>(held).count() << " s";
  EXPECT_GE(held, limit - 1s);
  EXPECT_LE(held, limit + 2s);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/health").status, 200);
}

// With the descriptors taken by slow and idle clients, the connections that have waited longest
// for a request are closed so that new clients are still answered; a request whose body is still
// coming is not waiting for a request, and is never closed for room, however old.
TEST(SlowClients, HealthIsAnsweredWhileACrowdOfSlowClientsWouldHoldEveryDescriptor) {
  ServerOptions options;
  options.descriptorLimit = 128;
  TestServer server(options);
  RawClient body(server.port());
  ASSERT_TRUE(body.send("POST /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"));
  // Twice the limit: each third keeps its connection idle after a whole request, the others send
  // a header block that never ends, a byte a second each.
  std::vector<std::unique_ptr<RawClient>> slow;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 256; ++i) {
    auto client = std::make_unique<RawClient>(server.port());
    ASSERT_TRUE(client->connected()) << i;
    if (i % 3 == 0) {
      client->send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
      idle.push_back(std::move(client));
    } else {
      client->send(kEndlessHeader);
      slow.push_back(std::move(client));
    }
  }
  // Stopped and joined on every way out of the test, a failed assertion included.
  std::jthread dribble([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      for (auto& client : slow) client->send("a");  // fails quietly once the server has closed it
      for (int i = 0; i < 10 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RawClient probe(server.port());
    ASSERT_TRUE(probe.connected());
    probe.send("GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto res = parseResponse(probe.receiveAll(10s));
    EXPECT_EQ(res.status, 200);
  }
  dribble.request_stop();
  dribble.join();
  ASSERT_TRUE(body.send("67890"));
  // The connection is kept after the answer, so the read ends by its deadline.
  EXPECT_EQ(parseResponse(body.receiveAll(3s)).status, 200);
  EXPECT_TRUE(server.waitForLog("http: descriptors are running short: closed ")) << server.log();
  EXPECT_EQ(server.log().find("connection ended by an error"), std::string::npos) << server.log();
}

}  // namespace
