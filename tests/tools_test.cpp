// The network tools as a visitor sees them: ping and traceroute, whoami and the speed test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_commands.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::testing::httpRequest;
using orvane::testing::HttpResponse;
using orvane::testing::RawClient;
using orvane::testing::rawExchange;
using orvane::testing::becomesGone;
using orvane::testing::countOf;
using orvane::testing::expectCors;
using orvane::testing::FakeCommands;
using orvane::testing::readPids;
using orvane::testing::TestServer;

// Each log prefix ends in a space, so a test appends the host or client address and a newline to
// get the rest of the line. The newline matters: it keeps a longer host that merely begins with
// the expected one from matching.
constexpr std::string_view kPingLog = "\xF0\x9F\x8F\x93 [TOOLS] ping ";
constexpr std::string_view kTracerouteLog = "\xF0\x9F\x94\x8D [TOOLS] traceroute ";
constexpr std::string_view kWhoamiLog = "\xF0\x9F\x91\xA4 [TOOLS] whoami from ";
// 10 * 1024 * 1024 bytes, the same number the speed test checks expect as text in Content-Length.
constexpr std::size_t kSpeedtestBytes = 10485760;

// Whether the real command answers on this machine (raw sockets may be forbidden).
bool commandWorks(const std::string& commandLine) {
  // The shell's exit status is the answer: a command that is missing gives 127 and one that is
  // refused its socket gives its own failure code, so both count as not working.
  return std::system((commandLine + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns standard output only and drops the exit status. A pipe that cannot be opened gives an
// empty string, the same as a command that prints nothing.
std::string commandOutput(const std::string& commandLine) {
  std::string out;
  FILE* pipe = ::popen(commandLine.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// The text of a string member of a JSON object, for values without escapes.
std::string jsonText(const std::string& body, const std::string& key) {
  // The quotes and colon are part of the search, so "server" does not match "server_ip". A missing
  // member gives "<absent>", which lets a check against "" prove that the member is there and
  // empty.
  const std::string opening = "\"" + key + "\":\"";
  const std::size_t start = body.find(opening);
  if (start == std::string::npos) return "<absent>";
  const std::size_t from = start + opening.size();
  // If the closing quote is missing, find returns npos and the huge count makes substr stop at the
  // end of the body.
  return body.substr(from, body.find('"', from) - from);
}

// The keys of the "data" object of an envelope whose values are plain texts, in order.
std::vector<std::string> dataKeys(const std::string& body) {
  std::vector<std::string> keys;
  std::size_t at = body.find("\"data\":{");
  if (at == std::string::npos) return keys;
  at += 8;
  // One round per member, with at on the key's opening quote. For "a":"b","c" the first round has
  // at 0, keyEnd 2, a value search from 5, valueEnd 6, and the next at 8, the quote of "c". After
  // the last value at lands on the envelope's own closing brace, which ends the loop. An empty
  // value works too, because the search then starts on its closing quote.
  while (at < body.size() && body[at] == '"') {
    const std::size_t keyEnd = body.find('"', at + 1);
    keys.push_back(body.substr(at + 1, keyEnd - at - 1));
    const std::size_t valueEnd = body.find('"', keyEnd + 3);  // past ":" and the opening quote
    at = valueEnd + 2;                                        // past the closing quote and , or }
  }
  return keys;
}

// True for an empty text as well, so a caller that needs at least one character must check the
// size itself.
bool allOf(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

// "IP:port" of a loopback client as the server saw it.
bool isLoopbackRemote(std::string_view text) {
  return text.starts_with("127.0.0.1:") && text.size() > 10 && allOf(text.substr(10), "0123456789");
}

TEST(ProbeEndpoints, RefusedHostsGet400AndRunNothing) {
  TestServer server;
  const std::string required = "{\"success\":false,\"message\":\"host diperlukan\"}\n";
  const std::string invalid = "{\"success\":false,\"message\":\"host tidak valid\"}\n";
  const struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"/api/tools/ping", required},
      {"/api/tools/ping?host=", required},
      {"/api/tools/ping?host=+%09%0A", required},
      {"/api/tools/ping?host=127.0.0.1;reboot", required},
      {"/api/tools/traceroute?host=%zz", required},
      {"/api/tools/ping?host=-c", invalid},
      {"/api/tools/traceroute?host=-c&host=127.0.0.1", invalid},
      {"/api/tools/ping?host=a_b", invalid},
      {"/api/tools/ping?host=a%3Bb", invalid},
      {"/api/tools/ping?host=a+b", invalid},
      {"/api/tools/ping?host=a/b", invalid},
      {"/api/tools/ping?host=::1", invalid},
      {"/api/tools/ping?host=caf%C3%A9.example", invalid},
      {"/api/tools/traceroute?host=" + std::string(254, 'a'), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = httpRequest(server.port(), "GET", c.target);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    expectCors(res);
    EXPECT_EQ(res.body, c.body);
  }
  // A probe that runs leaves a [TOOLS] line, so a log without one shows that no refused host got
  // as far as a command.
  EXPECT_EQ(server.log().find("[TOOLS]"), std::string::npos) << server.log();
}

TEST(ProbeEndpoints, CommandOutputAndStatusDecideTheAnswer) {
  FakeCommands fake;
  // Prints its arguments, then what the host asks for: the host picks the behaviour.
  const std::string script = R"(case "$5" in
  silent-ok.example) exit 0 ;;
  silent-fail.example) exit 1 ;;
esac
echo "args:$*"
if [ "$5" = fails.example ]; then echo "ping: fails.example: Name or service not known" >&2; exit 2; fi)";
  // One script serves both tools because each passes two options with values before the host: -c 4
  // -W 2 for ping, -m 15 -w 2 for traceroute. The host is therefore $5 in both.
  fake.add("ping", script);
  fake.add("traceroute", script);
  TestServer server(fake.serverOptions());
  const struct {
    std::string target;
    std::string host;
    // True when the command exits with 0 or prints anything. fails.example exits with 2 but has
    // output, so it succeeds; silent-ok.example prints nothing but exits with 0;
    // silent-fail.example has neither and fails.
    bool success;
    std::string output;  // as JSON text
  } cases[] = {
      {"/api/tools/ping?host=%20192.0.2.1%0A&host=198.51.100.1", "192.0.2.1", true,
       "args:-c 4 -W 2 192.0.2.1\\n"},
      {"/api/tools/ping?host=a;b&host=.example.", ".example.", true, "args:-c 4 -W 2 .example.\\n"},
      {"/api/tools/traceroute?host=" + std::string(253, '7'), std::string(253, '7'), true,
       "args:-m 15 -w 2 " + std::string(253, '7') + "\\n"},
      {"/api/tools/ping?host=fails.example", "fails.example", true,
       "args:-c 4 -W 2 fails.example\\nping: fails.example: Name or service not known\\n"},
      {"/api/tools/traceroute?host=silent-ok.example", "silent-ok.example", true, ""},
      {"/api/tools/traceroute?host=silent-fail.example", "silent-fail.example", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      auto res = httpRequest(server.port(), method, c.target);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.header("Content-Type"), "application/json");
      EXPECT_EQ(res.body, std::string("{\"success\":") + (c.success ? "true" : "false") + ",\"data\":{\"host\":\"" +
                              c.host + "\",\"output\":\"" + c.output + "\"}}\n");
    }
    const std::string_view prefix = c.target.starts_with("/api/tools/ping") ? kPingLog : kTracerouteLog;
    EXPECT_TRUE(server.waitForLog(std::string(prefix) + c.host + "\n"));
  }
}

TEST(ProbeEndpoints, MissingCommandAnswersFailureWithEmptyOutput) {
  FakeCommands fake;  // an empty PATH: neither command exists
  TestServer server(fake.serverOptions());
  for (const char* tool : {"ping", "traceroute"}) {
    SCOPED_TRACE(tool);
    auto res = httpRequest(server.port(), "GET", std::string("/api/tools/") + tool + "?host=example.com");
    // A command that cannot be started is still a 200: the failure shows only in the success
    // member, and the run is logged like any other.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"success\":false,\"data\":{\"host\":\"example.com\",\"output\":\"\"}}\n");
  }
  EXPECT_TRUE(server.waitForLog(std::string(kPingLog) + "example.com\n"));
  EXPECT_TRUE(server.waitForLog(std::string(kTracerouteLog) + "example.com\n"));
}

TEST(ProbeEndpoints, DeadlineStopsTheCommandAndAddsTheNote) {
  FakeCommands fake;
  const std::string script = R"(if [ "$5" = chatty.example ]; then echo partial; fi
/bin/sleep 60)";
  fake.add("ping", script);
  fake.add("traceroute", script);
  TestServer server(fake.serverOptions());
  // Success is judged on what the command itself printed, before the note is added: the quiet host
  // fails although its output holds the note, and the chatty one succeeds although it was stopped.
  // The note brings its own leading newline, hence two in a row after "partial".
  const struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"/api/tools/ping?host=quiet.example",
       R"({"success":false,"data":{"host":"quiet.example","output":"\n[timeout: 10s exceeded]"}})"
       "\n"},
      {"/api/tools/ping?host=chatty.example",
       R"({"success":true,"data":{"host":"chatty.example","output":"partial\n\n[timeout: 10s exceeded]"}})"
       "\n"},
      {"/api/tools/traceroute?host=quiet.example",
       R"({"success":false,"data":{"host":"quiet.example","output":"\n[timeout: 20s exceeded]"}})"
       "\n"},
  };
  // All at once, so the test lasts as long as the longest deadline.
  std::vector<std::future<HttpResponse>> answers;
  for (const auto& c : cases) {
    // The async policy gives each request its own thread at once; a deferred call would run only
    // inside get(), one after another. The server is captured by reference, which holds because
    // answers is declared after it and so destroyed first, and such a future waits for its thread
    // in its destructor.
    answers.push_back(std::async(std::launch::async, [&server, target = c.target] {
      return httpRequest(server.port(), "GET", target);
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].target);
    auto res = answers[i].get();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, cases[i].body);
  }
}

TEST(ProbeEndpoints, ClientLeavingStopsTheCommandAndWhatItStarted) {
  FakeCommands fake;
  // The shell writes its own process id, then that of the sleep it started in the background, and
  // wait keeps it alive. Seeing both processes go shows that the stop reaches the command's
  // children and not just the command.
  fake.add("ping", R"(echo $$ > pids; /bin/sleep 60 & echo $! >> pids; wait)");
  TestServer server(fake.serverOptions());
  const auto pidFile = server.workDir() / "pids";
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET /api/tools/ping?host=gone.example HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::vector<pid_t> pids;
    // Polls for up to 5 s (500 times 10 ms). The count is checked because the file can be read
    // between the two writes, when it holds only one id.
    for (int i = 0; i < 500 && pids.size() < 2; ++i) {
      std::this_thread::sleep_for(10ms);
      pids = readPids(pidFile);
    }
    ASSERT_EQ(pids.size(), 2u) << "the stand-in ping did not start";
    client.close();
    // The log line follows every run, a cancelled one included.
    EXPECT_TRUE(server.waitForLog(std::string(kPingLog) + "gone.example\n", 5s));
    for (pid_t pid : pids) {
      SCOPED_TRACE(pid);
      EXPECT_TRUE(becomesGone(pid));
    }
  }
  // A request without a host is answered without running a command, so this checks that the server
  // still serves after the cancelled run.
  auto res = httpRequest(server.port(), "GET", "/api/tools/ping");
  EXPECT_EQ(res.status, 400);
}

TEST(ProbeEndpoints, RealCommandsAgainstLoopback) {
  TestServer server;
  const struct {
    const char* probe;
    const char* tool;
    const char* expected;
  } cases[] = {
      {"ping -c 1 -W 2 127.0.0.1", "ping", "4 packets transmitted"},
      {"traceroute -m 2 -w 2 127.0.0.1", "traceroute", "traceroute to 127.0.0.1"},
  };
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The trial run is shorter than what the server asks for, one packet or two hops, and only
    // decides whether the tool can be used here. The expected "4 packets transmitted" comes from
    // the server's own -c 4.
    if (!commandWorks(c.probe)) continue;
    ++ran;
    auto res = httpRequest(server.port(), "GET", std::string("/api/tools/") + c.tool + "?host=127.0.0.1");
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body.starts_with(R"({"success":true,"data":{"host":"127.0.0.1","output":")")) << res.body;
    EXPECT_NE(res.body.find(c.expected), std::string::npos) << res.body;
  }
  // One working tool is enough for the test to count; it is skipped only when both trial runs
  // failed.
  if (ran == 0) GTEST_SKIP() << "neither ping nor traceroute works on this machine";
}

TEST(WhoamiEndpoint, ReportsTheMachineAndTheVisitorInKeyOrder) {
  TestServer server;
  // DELETE and an unknown query parameter are used on purpose: neither changes the answer.
  auto res = httpRequest(server.port(), "DELETE", "/api/tools/whoami?ignored=1");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  expectCors(res);
  EXPECT_TRUE(res.body.starts_with("{\"success\":true,\"data\":{")) << res.body;
  EXPECT_TRUE(res.body.ends_with("\"}}\n")) << res.body;
  const std::vector<std::string> keys = dataKeys(res.body);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_ip", "hostname", "os", "server", "server_ip", "time", "uptime"}));
  EXPECT_TRUE(isLoopbackRemote(jsonText(res.body, "client_ip"))) << res.body;
  EXPECT_EQ(jsonText(res.body, "server"), "Orvane (C++/Beast)");
  const std::string serverIP = jsonText(res.body, "server_ip");
  EXPECT_TRUE(serverIP == "unknown" || (allOf(serverIP, "0123456789.") && !serverIP.starts_with("127."))) << serverIP;
  // "YYYY-MM-DD HH:MM:SS ZONE"
  const std::string time = jsonText(res.body, "time");
  // 19 characters of date and time, a space and at least one character of zone make 21. Stopping
  // here also keeps the fixed positions read below inside the string.
  ASSERT_GT(time.size(), 20u) << time;
  std::string digits = time.substr(0, 19);
  for (std::size_t i : {4, 7}) EXPECT_EQ(digits[i], '-');
  EXPECT_EQ(digits[10], ' ');
  for (std::size_t i : {13, 16}) EXPECT_EQ(digits[i], ':');
  // The five separators have been checked, so they are overwritten with a digit and a single allOf
  // call covers the 14 real digits.
  for (std::size_t i : {4, 7, 10, 13, 16}) digits[i] = '0';
  EXPECT_TRUE(allOf(digits, "0123456789")) << time;
  EXPECT_EQ(time[19], ' ');
  EXPECT_NE(jsonText(res.body, "uptime"), "");

  // Zero-filled, and gethostname gets one byte less than the size, so the name ends in a null even
  // if it was cut short.
  std::array<char, 256> name{};
  ::gethostname(name.data(), name.size() - 1);
  EXPECT_EQ(jsonText(res.body, "hostname"), name.data());
  std::string os = commandOutput("uname -sr");
  while (!os.empty() && (os.back() == '\n' || os.back() == ' ')) os.pop_back();
  EXPECT_EQ(jsonText(res.body, "os"), os);
  EXPECT_NE(jsonText(res.body, "server_ip").substr(0, 4), "127.");
  EXPECT_TRUE(server.waitForLog(std::string(kWhoamiLog) + jsonText(res.body, "client_ip") + "\n"));
}

TEST(WhoamiEndpoint, ForwardedForDecidesTheClientAddress) {
  TestServer server;
  // The client's port is not known before the request, so this marker stands for "whatever address
  // the connection has" and selects the pattern check instead of an exact comparison.
  const std::string kRemote = "<remote>";
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string clientIP;  // kRemote: the connection's own address and port
  } cases[] = {
      {{{"X-Forwarded-For", "203.0.113.7, 198.51.100.2"}}, "203.0.113.7"},
      {{{"x-forwarded-for", "203.0.113.7 , 198.51.100.2"}}, "203.0.113.7 "},
      {{{"X-Forwarded-For", ",198.51.100.2"}}, ""},
      {{{"X-Forwarded-For", "not-an-address"}}, "not-an-address"},
      {{{"X-Forwarded-For", ""}}, kRemote},
      {{{"X-Forwarded-For", ""}, {"X-Forwarded-For", "198.51.100.2"}}, kRemote},
      {{{"X-Forwarded-For", "198.51.100.9"}, {"X-Forwarded-For", "192.0.2.1"}}, "198.51.100.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientIP);
    auto res = httpRequest(server.port(), "GET", "/api/tools/whoami", {}, c.headers);
    EXPECT_EQ(res.status, 200);
    const std::string clientIP = jsonText(res.body, "client_ip");
    if (c.clientIP == kRemote) {
      EXPECT_TRUE(isLoopbackRemote(clientIP)) << res.body;
    } else {
      EXPECT_EQ(clientIP, c.clientIP) << res.body;
    }
    EXPECT_TRUE(server.waitForLog(std::string(kWhoamiLog) + clientIP + "\n"));
  }
}

TEST(WhoamiEndpoint, MissingOrFailingCommandsFallBack) {
  const struct {
    const char* uptimeScript;  // nullptr: no uptime at all
    const char* uptime;
  } cases[] = {
      {nullptr, "unknown"},
      {R"(if [ "$1" = -p ]; then echo "uptime: invalid option -- 'p'" >&2; exit 1; fi
echo "  10:00:00 up 1 day,  load average: 0.00  ")",
       "10:00:00 up 1 day,  load average: 0.00"},
      {R"(echo "usage" >&2; exit 1)", "unknown"},
      {R"(echo "  up 5 minutes  ")", "up 5 minutes"},
  };
  // The second script rejects -p and answers only without it, so its expected text shows that
  // plain uptime is tried after uptime -p fails. Output is trimmed at both ends, and "unknown"
  // remains when both ways fail or the command does not exist.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uptime);
    FakeCommands fake;  // never a uname
    if (c.uptimeScript != nullptr) fake.add("uptime", c.uptimeScript);
    TestServer server(fake.serverOptions());
    auto res = httpRequest(server.port(), "GET", "/api/tools/whoami");
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body.starts_with("{\"success\":true,")) << res.body;
    EXPECT_EQ(jsonText(res.body, "os"), "unknown");
    EXPECT_EQ(jsonText(res.body, "uptime"), c.uptime);
  }
}

// uname and uptime ran without a time limit, and the report's queue had no bound: with slow
// commands, requests waited for minutes. Now a report takes at most 10 s, like a ping, and
// whatever is not known by then is left empty. More requests than the 16 slots, all at once.
TEST(WhoamiEndpoint, SlowCommandsCostAtMostTenSecondsAndLeaveTheirValueEmpty) {
  FakeCommands fake;
  fake.add("uname", "echo 'Linux 6.1'");
  // exec replaces the shell, so the sleep is the very process the server started and stopping that
  // one is enough.
  fake.add("uptime", "exec /bin/sleep 60");
  TestServer server(fake.serverOptions());
  // Four more than the 16 slots, so some requests have to wait for a running report to end.
  constexpr int kRequests = 20;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::pair<HttpResponse, std::chrono::steady_clock::duration>>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(std::async(std::launch::async, [&server, start] {
      HttpResponse res = httpRequest(server.port(), "GET", "/api/tools/whoami");
      // Measured in the request's own thread, from a start shared by all. Taken after get()
      // instead, the time would include waiting for the answers collected earlier.
      return std::pair(std::move(res), std::chrono::steady_clock::now() - start);
    }));
  }
  int withSystem = 0;
  for (auto& answer : answers) {
    auto [res, took] = answer.get();
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body.starts_with("{\"success\":true,")) << res.body;
    EXPECT_LT(took, 15s) << "a generous bound around the 10 s";
    // Empty means not known in time, unlike "unknown" for a command that is missing or fails.
    EXPECT_EQ(jsonText(res.body, "uptime"), "") << res.body;
    const std::string os = jsonText(res.body, "os");
    // Those that waited for a slot until the end have no time left for uname either.
    EXPECT_TRUE(os == "Linux 6.1" || os.empty()) << res.body;
    withSystem += os == "Linux 6.1" ? 1 : 0;
    EXPECT_EQ(jsonText(res.body, "server"), "Orvane (C++/Beast)");
    EXPECT_NE(jsonText(res.body, "time"), "");
  }
  // A lower bound and not an exact count, because a request that waited may still get its slot
  // with enough time left for the quick uname.
  EXPECT_GE(withSystem, 16) << "the first 16 have a slot at once";
}

TEST(SpeedtestEndpoint, SendsTenMebibytesOfFreshRandomBytes) {
  TestServer server;
  auto first = httpRequest(server.port(), "GET", "/api/tools/speedtest");
  // Another method and a size parameter must make no difference: the length stays the same.
  auto second = httpRequest(server.port(), "POST", "/api/tools/speedtest?size=1");
  for (const auto* res : {&first, &second}) {
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(res->header("Content-Length"), "10485760");
    EXPECT_EQ(res->header("Cache-Control"), "no-store");
    EXPECT_FALSE(res->hasHeader("Transfer-Encoding"));
    expectCors(*res);
    // Asserted, not just expected, because the loop below compares at fixed offsets and compare
    // throws for an offset past the end.
    ASSERT_EQ(res->body.size(), kSpeedtestBytes);
  }
  EXPECT_NE(first.body, second.body);
  // Every 64 KiB chunk is new: no chunk repeats the one before it.
  constexpr std::size_t kChunk = 65536;
  // Starts at the second chunk, since each is compared with the one before it: 160 chunks make 159
  // comparisons. A result of 0 would mean two equal neighbours.
  for (std::size_t at = kChunk; at < kSpeedtestBytes; at += kChunk) {
    ASSERT_NE(first.body.compare(at, kChunk, first.body, at - kChunk, kChunk), 0) << "chunk at " << at;
  }
}

TEST(SpeedtestEndpoint, HeadGetsTheHeadersAndNoBody) {
  TestServer server;
  const std::string raw =
      rawExchange(server.port(), "HEAD /api/tools/speedtest HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto res = orvane::testing::parseResponse(raw, true);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res.header("Content-Length"), "10485760");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  // The raw text must stop at the blank line that ends the headers, so not one byte of the
  // announced 10485760 follows. A failure prints the size only, as the text could be that long.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw.size();
}

TEST(SpeedtestEndpoint, ClientClosingEarlyLeavesTheServerHealthy) {
  TestServer server;
  for (int i = 0; i < 3; ++i) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET /api/tools/speedtest HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Reading 200000 of the 10485760 bytes makes sure the body is under way, with most of it still
    // unread, when the client goes at the end of the round.
    EXPECT_GE(client.receive(200000), 200000u);
  }
  auto res = httpRequest(server.port(), "GET", "/api/tools/speedtest");
  EXPECT_EQ(res.body.size(), kSpeedtestBytes);
  // Four access lines, and nothing else from the handler.
  const std::string access = "[GET] /api/tools/speedtest 127.0.0.1:";
  std::string log;
  // Three abandoned downloads and one complete one make four. The log is polled for up to 5 s
  // because a line may appear after its client has finished.
  for (int i = 0; i < 500 && countOf(log, access) < 4; ++i) {
    std::this_thread::sleep_for(10ms);
    log = server.log();
  }
  EXPECT_EQ(countOf(log, access), 4u) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    if (line.find("/api/tools/speedtest") != std::string::npos) {
      EXPECT_NE(line.find(access), std::string::npos);
    }
    // Checked on each line of the log, not just those naming the endpoint, so a hang-up reported
    // in other words without the path would be caught too if it mentions an error.
    EXPECT_EQ(line.find("error"), std::string::npos);
  }
}

}  // namespace
