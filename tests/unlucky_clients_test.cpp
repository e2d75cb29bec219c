// Clients that hang up at the worst moment, frame their requests in ways that could smuggle a
// second request, or speak HTTP/1.0; probes under a storm; links into the data directory.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_commands.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::becomesGone;
using orvane::testing::countOf;
using orvane::testing::FakeCommands;
using orvane::testing::httpRequest;
using orvane::testing::parseResponse;
using orvane::testing::RawClient;
using orvane::testing::rawExchange;
using orvane::testing::readPids;
using orvane::testing::ScratchDir;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;

// A server whose whole PATH is a directory of stand-in commands, one script per name.
ServerOptions withCommands(const FakeCommands& bin, const std::vector<std::pair<std::string, std::string>>& scripts) {
  for (const auto& [name, script] : scripts) bin.add(name, script);
  return bin.serverOptions();
}

void expectHealthy(const TestServer& server) {
  const auto res = httpRequest(server.port(), "GET", "/api/health");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("\"storage\":\"TOON\""), std::string::npos) << res.body;
}

TEST(UnluckyClients, HangingUpBeforeAProbeStartsEndsOnlyThatRequest) {
  FakeCommands bin;
  const std::string slow = R"(/bin/sleep 5)";
  TestServer server(withCommands(bin, {{"ping", slow}, {"traceroute", slow}}));
  // Each client leaves right after its request, by close or by reset, so the cancellation meets
  // the command while it is still being started.
  for (int round = 0; round < 60; ++round) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    const char* tool = round % 2 == 0 ? "ping" : "traceroute";
    client.send(std::string("GET /api/tools/") + tool + "?host=127.0.0.1 HTTP/1.1\r\nHost: x\r\n\r\n");
    if (round % 3 == 0) {
      client.reset();
    } else if (round % 3 == 1) {
      client.shutdownSending();
    }
  }
  expectHealthy(server);
  EXPECT_EQ(server.log().find("terminate"), std::string::npos) << server.log();
  EXPECT_EQ(server.log().find("connection ended by an error"), std::string::npos) << server.log();
  // Every cut-short run is logged like any other once its command has been stopped.
  EXPECT_TRUE(server.waitForLog("traceroute 127.0.0.1", 10s));
}

TEST(UnluckyClients, FramingThatCouldSmuggleARequestIsRefusedAndTheConnectionClosed) {
  TestServer server;
  // Each request is followed by a second one that would be served if the first body's end were
  // guessed wrong.
  const std::string smuggled = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* name;
    std::string head;
    const char* statusLine;
  } cases[] = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", "HTTP/1.1 400 Bad Request"},
      {"chunked then another field", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"a coding this server cannot undo", "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"no Host", "", "HTTP/1.1 400 Bad Request"},
      {"two Host fields", "Host: y\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool withHost = std::string_view(c.name) != "no Host";
    const std::string request = std::string("POST /api/contact HTTP/1.1\r\n") + (withHost ? "Host: x\r\n" : "") +
                                c.head + "\r\n" + smuggled;
    const std::string raw = rawExchange(server.port(), request);
    EXPECT_EQ(raw.rfind(c.statusLine, 0), 0u) << raw;
    EXPECT_EQ(countOf(raw, "HTTP/1.1 "), 1u) << raw;
    EXPECT_EQ(raw.find("\"success\""), std::string::npos) << raw;
  }
  // Neither the refused requests nor the smuggled ones reached a handler.
  EXPECT_EQ(server.log().find("] /"), std::string::npos) << server.log();

  // What stays fine: plain chunked, HTTP/1.0 without Host, and a coding list with empty elements.
  const struct {
    const char* name;
    std::string request;
  } fine[] = {
      {"chunked", "POST /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"},
      {"empty elements", "POST /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                         "Transfer-Encoding: ,chunked,\r\n\r\n0\r\n\r\n"},
      {"HTTP/1.0 without Host", "GET /api/health HTTP/1.0\r\n\r\n"},
  };
  for (const auto& c : fine) {
    SCOPED_TRACE(c.name);
    const auto res = parseResponse(rawExchange(server.port(), c.request));
    EXPECT_EQ(res.status, 200);
  }
}

// A header block whose lines end in a bare LF is refused as soon as the LF arrives, however the
// block is cut into pieces; the client is not left waiting for the header time limit.
TEST(UnluckyClients, BareLineFeedsAreRefusedAtOnceWhateverThePieces) {
  TestServer server;
  const std::string longTarget = "/" + std::string(5000, 'a');
  const struct {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"long request line in one piece", {"GET " + longTarget + " HTTP/1.1\nHost: x\n\n"}},
      {"request line cut before its LF", {"GET / HTTP/1.1", "\nHost: x\n\n"}},
      {"CR LF request line, LF field", {"GET / HTTP/1.1\r\n", "Host: x\n\n"}},
      {"LF after a CR that came alone", {"GET / HTTP/1.1\r\nHost: x\r", "\n\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    for (const auto& piece : c.pieces) {
      ASSERT_TRUE(client.send(piece));
      std::this_thread::sleep_for(50ms);
    }
    // Well within the 30 s header limit.
    const std::string raw = client.receiveAll(10s);
    EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw;
  }
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/health").status, 200);
}

TEST(UnluckyClients, Http10KeepAliveIsAnnouncedAndKept) {
  TestServer server;
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client.send("GET /api/health HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
    // The connection stays open, so this read ends by its deadline with one whole answer.
    const auto res = parseResponse(client.receiveAll(500ms));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Connection"), "keep-alive");
    EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size()));
  }
  // Without the wish, HTTP/1.0 ends the connection after the answer.
  RawClient plain(server.port());
  ASSERT_TRUE(plain.send("GET /api/health HTTP/1.0\r\n\r\n"));
  const auto res = parseResponse(plain.receiveAll(5s));
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.header("Connection"), "keep-alive");
  EXPECT_TRUE(plain.peerCloses(100ms));
}

// HTTP/1.0 knows no Transfer-Encoding: a sender of one may have framed its body otherwise, so the
// request is answered and the connection ends, even when it asked to be kept; the request behind
// it is never read.
TEST(UnluckyClients, Http10WithTransferEncodingIsAnsweredAndTheConnectionClosed) {
  TestServer server;
  const std::string behind = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"chunked, kept",
       "POST /api/health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200},
      {"chunked", "POST /api/health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200},
      {"an empty coding list, kept",
       "GET /api/health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: ,\r\n\r\n", 200},
      // Two framings at once are refused, as they are in HTTP/1.1.
      {"chunked and a length, kept",
       "POST /api/health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request + behind));
    const auto start = std::chrono::steady_clock::now();
    const std::string raw = client.receiveAll(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the connection was kept open";
    EXPECT_EQ(countOf(raw, "HTTP/1.1 "), 1u) << raw;
    const auto res = parseResponse(raw);
    EXPECT_EQ(res.status, c.status) << raw;
    EXPECT_NE(res.header("Connection"), "keep-alive");
  }
}

TEST(UnluckyClients, AnswersBeforeARefusedRequestReachTheClientWhole) {
  ScratchDir site;
  const std::string big(1 << 20, 'x');
  site.write("big.bin", big);
  ServerOptions options;
  options.workDir = site.path();
  TestServer server(options);
  // A request with a large answer, then a malformed one, then more bytes the server never reads.
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost x\r\n\r\n" +
                          std::string(64 * 1024, 'z')));
  // The client reads only after the server has long finished writing and answered the second.
  std::this_thread::sleep_for(300ms);
  const std::string raw = client.receiveAll(10s);
  const auto first = parseResponse(raw);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body.size(), big.size());
  EXPECT_NE(raw.find("HTTP/1.1 400 Bad Request"), std::string::npos) << raw.size();
}

TEST(UnluckyClients, ProbesBeyondTheSlotsWaitWithinTheirDeadline) {
  FakeCommands bin;
  // Traceroutes hold every slot until the test lets them go, well within their 20 seconds; pings
  // that come meanwhile wait for a slot until their 10 seconds have passed.
  TestServer server(withCommands(bin, {{"traceroute", R"(echo s >> events; while [ ! -e release ]; do /bin/sleep 0.2; done; echo done)"},
                                       {"ping", "echo ran"}}));
  auto request = [&server](std::string target) {
    return std::async(std::launch::async, [&server, target] { return httpRequest(server.port(), "GET", target); });
  };
  std::vector<std::future<orvane::testing::HttpResponse>> traceroutes;
  for (int i = 0; i < 64; ++i) traceroutes.push_back(request("/api/tools/traceroute?host=t.example"));
  const auto events = server.workDir() / "events";
  for (int i = 0; i < 1000 && countOf(orvane::testing::readText(events), "s\n") < 64; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(countOf(orvane::testing::readText(events), "s\n"), 64u);

  std::vector<std::future<orvane::testing::HttpResponse>> pings;
  for (int i = 0; i < 6; ++i) pings.push_back(request("/api/tools/ping?host=p.example"));
  for (auto& ping : pings) {
    const auto res = ping.get();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"success":false,"data":{"host":"p.example","output":"\n[timeout: 10s exceeded]"}})" "\n");
  }
  EXPECT_EQ(countOf(orvane::testing::readText(events), "s\n"), 64u);  // no seventh command ran

  // On a slow machine the traceroutes may have reached their own limit by now; either way each
  // gets its answer and gives its slot back.
  std::ofstream(server.workDir() / "release").put('\n');
  for (auto& traceroute : traceroutes) EXPECT_EQ(traceroute.get().status, 200);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/tools/ping?host=p.example").body,
            R"({"success":true,"data":{"host":"p.example","output":"ran\n"}})" "\n");
}

TEST(UnluckyClients, SlotsFreedByEndingCommandsServeTheWaiters) {
  FakeCommands bin;
  TestServer server(withCommands(bin, {{"ping", R"(echo s >> events; /bin/sleep 1; echo e >> events)"}}));
  constexpr int kRequests = 100;
  std::vector<std::future<orvane::testing::HttpResponse>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(std::async(std::launch::async, [&server] {
      return httpRequest(server.port(), "GET", "/api/tools/ping?host=storm.example");
    }));
  }
  for (auto& answer : answers) {
    const auto res = answer.get();
    EXPECT_EQ(res.body, R"({"success":true,"data":{"host":"storm.example","output":""}})" "\n");
  }
  // Never more than the slots ran at once.
  const std::string events = orvane::testing::readText(server.workDir() / "events");
  int running = 0;
  int most = 0;
  for (std::size_t at = 0; at + 1 < events.size(); at += 2) {
    running += events[at] == 's' ? 1 : -1;
    most = std::max(most, running);
  }
  EXPECT_EQ(countOf(events, "s\n"), static_cast<std::size_t>(kRequests));
  EXPECT_LE(most, 64);
}

TEST(UnluckyClients, OrderlyStopEndsRunningProbeCommands) {
  FakeCommands bin;
  TestServer server(withCommands(bin, {{"ping", R"(echo $$ >> pids; /bin/sleep 60 & echo $! >> pids; wait)"}}));
  std::list<RawClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(server.port());
    ASSERT_TRUE(clients.back().send("GET /api/tools/ping?host=stop.example HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::vector<pid_t> pids;
  for (int i = 0; i < 500 && pids.size() < 6; ++i) {
    std::this_thread::sleep_for(10ms);
    pids = readPids(server.workDir() / "pids");
  }
  ASSERT_EQ(pids.size(), 6u) << "the stand-in pings did not start";
  const int status = server.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (pid_t pid : pids) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(becomesGone(pid));
  }
}

// Visitors who ask for whoami and hang up at once, many at the same time: the commands never run
// more than the 16 at once that whoami allows, and each stops when its visitor has gone.
TEST(UnluckyClients, AbandonedWhoamisStopTheirCommandsAndRunBoundedAtOnce) {
  FakeCommands bin;
  TestServer server(withCommands(bin, {{"uname", R"(echo $$ >> pids; echo s >> events; /bin/sleep 30; echo e >> events)"},
                                       {"uptime", "echo up"}}));
  const auto events = server.workDir() / "events";
  std::list<RawClient> clients;
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back(server.port());
    ASSERT_TRUE(clients.back().send("GET /api/tools/whoami HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 1000 && countOf(orvane::testing::readText(events), "s\n") < 16; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // a seventeenth would have started by now
  EXPECT_EQ(countOf(orvane::testing::readText(events), "s\n"), 16u);
  // The visitors leave; each waiting request gets a slot in turn and its command is stopped.
  for (auto& client : clients) client.reset();
  clients.clear();
  for (pid_t pid : readPids(server.workDir() / "pids")) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(becomesGone(pid));
  }
  EXPECT_EQ(countOf(orvane::testing::readText(events), "e\n"), 0u) << "a stand-in uname ran to its end";
  // A visitor who stays still gets the whole answer.
  bin.add("uname", "echo Linux 6.1");
  const auto res = httpRequest(server.port(), "GET", "/api/tools/whoami");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(R"("os":"Linux 6.1")"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("uptime":"up")"), std::string::npos) << res.body;
}

TEST(UnluckyClients, TheDataDirectoryIsRefusedThroughLinksToo) {
  ScratchDir site;
  site.write("public/page.txt", "public");
  ServerOptions options;
  options.workDir = site.path();
  TestServer server(options);
  ASSERT_EQ(httpRequest(server.port(), "POST", "/api/contact", R"({"name":"a","email":"b","message":"c"})").status, 200);
  fs::create_directory_symlink("data", site.path() / "stash");
  fs::create_symlink("data/messages.toon", site.path() / "m.toon");
  fs::create_directory_symlink("../data", site.path() / "public/up");
  fs::create_symlink("page.txt", site.path() / "public/alias.txt");
  fs::create_directory(site.path() / "public/door");
  fs::create_symlink("../../data/messages.toon", site.path() / "public/door/index.html");
  fs::create_directory_symlink(".", site.path() / "public/same");
  const struct {
    const char* target;
    int status;
  } cases[] = {
      {"/stash/messages.toon", 404}, {"/stash/", 404},         {"/m.toon", 404},
      {"/public/up/messages.toon", 404}, {"/public/alias.txt", 200}, {"/public/page.txt", 200},
      {"/public/door/", 404},            {"/public/same/page.txt", 200}, {"/public/same/same/alias.txt", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto res = httpRequest(server.port(), "GET", c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body.find("messages["), std::string::npos) << res.body;
  }
}

}  // namespace
