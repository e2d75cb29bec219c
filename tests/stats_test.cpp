// The statistics against the real server: a synthetic day of requests with the exact figures it must
// give, the same after a clean restart and after kill -9, the log's views rebuilt into closed days,
// a day's rollover across a restart, a stop at each step of the files' writes, and the owner's own
// views left out.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/test_server.hpp"
#include "support/user_agents.hpp"
#include "toon/document.hpp"
#include "views/view_record.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::testing::httpRequest;
using orvane::testing::HttpResponse;
using orvane::testing::ScratchDir;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kChrome = orvane::testing::kChromeOnWindows;
constexpr const char* kIPhone = orvane::testing::kSafariOnIPhone;
constexpr const char* kFirefox = orvane::testing::kFirefoxOnLinux;
constexpr const char* kToken = "stats-owner-token-0123456789abcdef";

#ifdef ORVANE_FAILPOINTS
constexpr bool kCrashPoints = true;
#else
constexpr bool kCrashPoints = false;
#endif

// Another browser of the same family, for another visitor from the one loopback address.
std::string chromeNumber(int n) { return std::string(kChrome) + " v" + std::to_string(n); }

void writeSite(const ScratchDir& dir) {
  dir.write("index.html", "<!doctype html><title>home</title>");
  dir.write("about.html", "<!doctype html><title>about</title>");
  dir.write("blog/index.html", "<!doctype html><title>blog</title>");
  dir.write("css/site.css", "body{}");
  dir.write("js/site.js", "1;");
  dir.write("robots.txt", "User-agent: *");
  dir.write("owner-token", kToken);
}

ServerOptions optionsFor(const ScratchDir& dir, const char* zone = "UTC0") {
  ServerOptions options;
  options.workDir = dir.path();
  options.env = {{"TZ", zone}, {"ORVANE_OWNER_TOKEN_FILE", (dir.path() / "owner-token").string()}};
  return options;
}

const Headers kOwner = {{"Authorization", std::string("Bearer ") + kToken}};

HttpResponse get(const TestServer& server, const std::string& target, Headers headers = {}) {
  return httpRequest(server.port(), "GET", target, {}, headers);
}

// The requests of a synthetic day; own is the site's own address as a browser names it.
void syntheticDay(const TestServer& server, const std::string& ownCookie) {
  const std::string own = fmt::format("http://127.0.0.1:{}", server.port());
  const auto page = [&](const std::string& target, const std::string& agent, const std::string& referer = {}) {
    Headers h = {{"User-Agent", agent}};
    if (!referer.empty()) h.emplace_back("Referer", referer);
    return get(server, target, h).status;
  };
  // A person from a newsletter: the page, its stylesheet, a missing icon, then another page.
  EXPECT_EQ(page("/?utm_source=news&utm_medium=email&utm_campaign=winter", kChrome), 200);
  EXPECT_EQ(page("/css/site.css", kChrome, own + "/"), 200);
  EXPECT_EQ(page("/favicon.ico", kChrome, own + "/"), 404);
  EXPECT_EQ(page("/about.html", kChrome, own + "/"), 200);
  // A person from Google, whose script is answered 304.
  EXPECT_EQ(page("/blog/", kIPhone, "https://www.google.com/search?q=orvane"), 200);
  const HttpResponse script = get(server, "/js/site.js", {{"User-Agent", kIPhone}});
  EXPECT_EQ(get(server, "/js/site.js", {{"User-Agent", kIPhone}, {"If-None-Match", script.header("ETag")},
                                        {"If-Modified-Since", script.header("Last-Modified")}})
                .status,
            304);
  // A person who follows a dead link from another site.
  EXPECT_EQ(page("/old.html", kFirefox, "https://blog.example.net/links"), 404);
  EXPECT_EQ(page("/", kFirefox, "https://blog.example.net/links"), 200);
  EXPECT_EQ(page("/css/site.css", kFirefox, own + "/"), 200);
  // A robot with a browser's user agent: pages only.
  EXPECT_EQ(page("/", chromeNumber(1), "https://spam.example/"), 200);
  EXPECT_EQ(page("/about.html", chromeNumber(1)), 200);
  // Crawlers, tools, no user agent, a probe.
  EXPECT_EQ(page("/", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"), 200);
  EXPECT_EQ(page("/", "curl/8.5.0"), 200);
  EXPECT_EQ(get(server, "/about.html").status, 200);
  EXPECT_EQ(page("/wp-login.php", chromeNumber(2)), 404);
  // Hostile referrers, each from a person whose stylesheet follows.
  const std::string hostile[] = {"https://" + std::string(60000, 'a') + ".example/", "javascript:alert(1)",
                                 "https://\xff\xfe.example/", "https://<script>.example/",
                                 "https://evil.example/<b>x</b>?q=\"'"};
  int n = 10;
  for (const std::string& referer : hostile) {
    const std::string agent = chromeNumber(n++);
    const char* target = referer.starts_with("https://evil") ? "/?utm_campaign=%3Cb%3Ebold" : "/";
    EXPECT_EQ(page(target, agent, referer), 200);
    EXPECT_EQ(page("/css/site.css", agent), 200);
  }
  // The owner's browser, with its cookie.
  EXPECT_EQ(get(server, "/", {{"User-Agent", kChrome}, {"Cookie", "a=b; " + ownCookie}}).status, 200);
  EXPECT_EQ(get(server, "/css/site.css", {{"User-Agent", kChrome}, {"Cookie", ownCookie}}).status, 200);
}

// The parts of the answer the synthetic day fixes, in the answer's order.
const std::vector<std::string> kExpectedParts = {
    R"("period":"30d","views":9,"views_today":9,"visitors_today":1,"files":9,"missing":3,"days":[)",
    R"(,"views":9,"visitors":1,"files":9,"missing":3,"automated":5}],)",
    R"("top_paths":[{"path":"/","views":7},{"path":"/about.html","views":1},{"path":"/blog/","views":1}],)"
    R"("direct":5,"referrers":[{"site":"Google","views":1},{"site":"blog.example.net","views":1},)"
    R"({"site":"evil.example","views":1}],"campaigns":{"utm_campaign":[{"name":"\u003cb\u003ebold","views":1},)"
    R"({"name":"winter","views":1}],"utm_medium":[{"name":"email","views":1}],"utm_source":[{"name":"news","views":1}]},)"
    R"("broken_links":[{"path":"/favicon.ico","from":"/","views":1},{"path":"/old.html","from":"blog.example.net","views":1}],)",
    R"("automated":{"crawlers":1,"empty":1,"no_assets":2,"tools":1})",
};

void expectSyntheticFigures(const std::string& body) {
  std::size_t at = 0;
  for (const std::string& part : kExpectedParts) {
    const std::size_t found = body.find(part, at);
    EXPECT_NE(found, std::string::npos) << part << "\nin\n" << body;
    if (found != std::string::npos) at = found + part.size();
  }
  for (const char* secret : {"127.0.0.1", "Mozilla", "Googlebot", "curl", "spam.example", "<script>", "javascript", "aaaa"}) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }
}

// The answer without its "time", which is the server's clock.
std::string withoutTime(const std::string& body) {
  const std::size_t at = body.find(R"("time":")");
  return at == std::string::npos ? body : body.substr(0, at) + body.substr(at + 30);
}

std::string statsBody(const TestServer& server, const std::string& query = {}) {
  const HttpResponse answer = get(server, "/api/stats" + query, kOwner);
  EXPECT_EQ(answer.status, 200) << answer.body;
  return answer.body;
}

std::string dateOfToday() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

TEST(Statistics, ASyntheticDayGivesItsFiguresBeforeAndAfterARestartAndAKill) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string day = dateOfToday();
    ScratchDir dir;
    writeSite(dir);
    std::string figures;
    {
      TestServer server(optionsFor(dir));
      // Without the token, the switch and the figures are refused.
      EXPECT_EQ(httpRequest(server.port(), "POST", "/api/stats/ignore?on=1").status, 401);
      EXPECT_EQ(get(server, "/api/stats/export").status, 401);
      const HttpResponse set = httpRequest(server.port(), "POST", "/api/stats/ignore?on=1", {}, kOwner);
      ASSERT_EQ(set.status, 200) << set.body;
      const std::string cookie = set.header("Set-Cookie");
      EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict; Max-Age=31536000"), std::string::npos) << cookie;
      EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP: " << cookie;
      EXPECT_EQ(cookie.find(kToken), std::string::npos);
      const std::string ownCookie = cookie.substr(0, cookie.find(';'));
      EXPECT_NE(get(server, "/api/stats", {kOwner[0], {"Cookie", ownCookie}}).body.find(R"("this_browser_ignored":true)"),
                std::string::npos);
      EXPECT_EQ(httpRequest(server.port(), "GET", "/api/stats/ignore?on=1", {}, kOwner).status, 405);

      syntheticDay(server, ownCookie);
      figures = statsBody(server);
      expectSyntheticFigures(figures);
      EXPECT_EQ(server.stop(SIGTERM), 0);
    }
    {
      TestServer restarted(optionsFor(dir));
      EXPECT_EQ(withoutTime(statsBody(restarted)), withoutTime(figures));
      // One more view, given time to reach the journal, then a kill.
      EXPECT_EQ(get(restarted, "/about.html", {{"User-Agent", kChrome}}).status, 200);
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      restarted.stop(SIGKILL);
    }
    TestServer killed(optionsFor(dir));
    const std::string after = statsBody(killed);
    if (dateOfToday() != day) continue;
    EXPECT_NE(after.find(R"("views":10,"views_today":10,)"), std::string::npos) << after;
    EXPECT_NE(after.find(R"({"path":"/about.html","views":2})"), std::string::npos) << after;

    // One page's figures, and the export.
    const std::string home = statsBody(killed, "?path=%2F");
    EXPECT_NE(home.find(R"("path":"/","views":7,"days":[)"), std::string::npos) << home;
    EXPECT_NE(home.find(R"("date":")" + day + R"(","views":7,"visitors":1}],"direct":5,"referrers":[{"site":"blog.example.net","views":1},{"site":"evil.example","views":1}])"),
              std::string::npos)
        << home;
    const HttpResponse csv = get(killed, "/api/stats/export?period=7d", kOwner);
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"orvane-stats-7d-" + day + ".csv\"");
    EXPECT_TRUE(csv.body.starts_with("date,views,visitors,files,missing,automated\r\n")) << csv.body;
    EXPECT_TRUE(csv.body.ends_with(day + ",10,1,9,3,5\r\n")) << csv.body;
    EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 8);
    EXPECT_EQ(get(killed, "/api/stats?period=year", kOwner).status, 400);
    EXPECT_EQ(get(killed, "/api/stats?path=nope", kOwner).status, 400);
    return;
  }
  FAIL() << "the date changed during both attempts";
}

// A page-view file of three days: the days before today are closed from it into the summary file.
void writeLog(const ScratchDir& dir, std::int64_t today) {
  const auto stamp = [](std::int64_t day, int second) {
    const std::time_t when = static_cast<std::time_t>(day * 86400 + second);
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
  };
  orvane::views::ViewsPayload payload;
  for (int ago = 3; ago >= 0; --ago) {
    for (int i = 0; i < 4 - ago; ++i) {
      const std::string ip = fmt::format("192.0.2.{}:1000", i);
      payload.Views.push_back({"/", ip, kChrome, stamp(today - ago, 100 + i)});
      payload.Views.push_back({"/css/site.css", ip, kChrome, stamp(today - ago, 101 + i)});
    }
    payload.Views.push_back({"/about.html", "192.0.2.99:1", kChrome, stamp(today - ago, 200)});  // no files: robot
  }
  auto text = orvane::views::encodeDocument(payload, orvane::toon::kDataFileOptions);
  ASSERT_TRUE(text);
  dir.write("data/pageviews.toon", *text);
}

std::string rowsOf(const std::string& body) {
  const std::size_t from = body.find(R"("days":[)");
  return body.substr(from, body.find(']', from) - from);
}

TEST(Statistics, ClosedDaysComeFromTheLogOnceThenFromTheSummaryFile) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int64_t today = std::time(nullptr) / 86400;
    ScratchDir dir;
    writeSite(dir);
    writeLog(dir, today);
    std::string first;
    {
      TestServer server(optionsFor(dir));
      first = statsBody(server, "?period=7d");
      if (std::time(nullptr) / 86400 != today) continue;
      EXPECT_NE(first.find(R"("views":10,"views_today":4,)"), std::string::npos) << first;
      EXPECT_NE(first.find(R"("views":1,"visitors":1,"files":1,"missing":0,"automated":1},)"), std::string::npos) << first;
      EXPECT_NE(first.find(R"("automated":{"crawlers":0,"empty":0,"no_assets":4,"tools":0})"), std::string::npos) << first;
      EXPECT_TRUE(fs::exists(dir.path() / "data" / "stats.toon"));
    }
    // The summary file is what the closed days come from now: the log's rows of those days are gone.
    orvane::views::ViewsPayload none;
    dir.write("data/pageviews.toon", *orvane::views::encodeDocument(none, orvane::toon::kDataFileOptions));
    {
      TestServer server(optionsFor(dir));
      const std::string again = statsBody(server, "?period=7d");
      const std::string todayRow = R"(,"views":4,"visitors":4,"files":4,"missing":0,"automated":1}])";
      EXPECT_EQ(rowsOf(again), rowsOf(first));
      EXPECT_NE(again.find(todayRow), std::string::npos) << "today's views came from the log into the journal";
    }
    // A summary file that cannot be read is set aside, and the figures rebuilt from the log.
    dir.write("data/stats.toon", "stats[#1]{date,kind}:\n  x");
    writeLog(dir, today);
    {
      TestServer server(optionsFor(dir));
      const std::string rebuilt = statsBody(server, "?period=7d");
      EXPECT_NE(server.log().find("Statistics summary not loaded: "), std::string::npos) << server.log();
      bool aside = false;
      for (const auto& entry : fs::directory_iterator(dir.path() / "data")) {
        aside |= entry.path().filename().string().starts_with("stats.toon.corrupt-");
      }
      EXPECT_TRUE(aside);
      EXPECT_EQ(rowsOf(rebuilt).substr(0, rowsOf(rebuilt).rfind("{\"date\"")),
                rowsOf(first).substr(0, rowsOf(first).rfind("{\"date\"")));
    }
    return;
  }
  FAIL() << "the date changed during both attempts";
}

// A server twelve hours behind UTC records today's views; the next start, twelve hours ahead, is a
// day later: the journal's day is closed into the summary file, whatever step the start stops at.
TEST(Statistics, ADayClosesAcrossARestartWhereverTheStartStops) {
  if (!kCrashPoints) GTEST_SKIP() << "needs a build with -DORVANE_FAILPOINTS=ON (make test configures one)";
  for (const char* step : {"stats-summary-written", "stats-start-written", ""}) {
    SCOPED_TRACE(step);
    ScratchDir dir;
    writeSite(dir);
    {
      TestServer west(optionsFor(dir, "WEST+12"));
      for (const char* agent : {kChrome, kFirefox}) {
        EXPECT_EQ(get(west, "/", {{"User-Agent", agent}, {"Referer", "https://duckduckgo.com/"}}).status, 200);
        EXPECT_EQ(get(west, "/css/site.css", {{"User-Agent", agent}}).status, 200);
      }
      EXPECT_EQ(get(west, "/nothing", {{"User-Agent", kChrome}, {"Referer", "https://a.example/"}}).status, 404);
      EXPECT_EQ(west.stop(SIGTERM), 0);
    }
    if (*step != '\0') {
      ServerOptions crashing = optionsFor(dir, "EAST-12");
      crashing.env.emplace_back("ORVANE_FAILPOINT", step);
      crashing.waitUntilReady = false;
      TestServer stopped(crashing);
      const int status = stopped.waitExit(std::chrono::seconds(10));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << stopped.log();
    }
    TestServer east(optionsFor(dir, "EAST-12"));
    const std::string body = statsBody(east, "?period=7d");
    EXPECT_NE(body.find(R"("views":2,"views_today":0,)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"({"site":"DuckDuckGo","views":2})"), std::string::npos) << body;
    EXPECT_NE(body.find(R"({"path":"/nothing","from":"a.example","views":1})"), std::string::npos) << body;
    EXPECT_NE(body.find(R"(,"views":2,"visitors":1,"files":2,"missing":1,"automated":0},)"), std::string::npos) << body;
    EXPECT_EQ(dir.read("data/stats-today.txt"), "");
  }
}

TEST(Statistics, TheOwnersAddressesAreLeftOut) {
  ScratchDir dir;
  writeSite(dir);
  ServerOptions options = optionsFor(dir);
  options.env.emplace_back("ORVANE_STATS_IGNORE", "192.0.2.0/24, 127.0.0.1");
  TestServer server(options);
  EXPECT_NE(server.log().find("Statistics leave out the views of 192.0.2.0/24, 127.0.0.1\n"), std::string::npos) << server.log();
  EXPECT_EQ(get(server, "/", {{"User-Agent", kChrome}}).status, 200);
  EXPECT_EQ(get(server, "/css/site.css", {{"User-Agent", kChrome}}).status, 200);
  const std::string body = statsBody(server);
  EXPECT_NE(body.find(R"("views":0,"views_today":0,"visitors_today":0,"files":0,"missing":0,)"), std::string::npos) << body;
  // The views are logged all the same.
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_NE(dir.read("data/pageviews.toon").find("/css/site.css"), std::string::npos);

  ServerOptions wrong = optionsFor(dir);
  wrong.env.emplace_back("ORVANE_STATS_IGNORE", "192.0.2.0/33");
  wrong.waitUntilReady = false;
  TestServer refused(wrong);
  const int status = refused.waitExit(std::chrono::seconds(10));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(refused.log().find("ORVANE_STATS_IGNORE=\"192.0.2.0/33\": \"192.0.2.0/33\": the prefix length must be 0 to 32"),
            std::string::npos)
      << refused.log();
}

TEST(Statistics, StartEmptyWithoutFiles) {
  ServerOptions options;
  options.env = {{"TZ", "UTC0"}};
  TestServer server(options);
  const auto answer = httpRequest(server.port(), "GET", "/api/stats");
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find(R"(,"views":0,"views_today":0,"visitors_today":0,"files":0,"missing":0,"days":[{"date":")"),
            std::string::npos)
      << answer.body;
  EXPECT_NE(answer.body.find(R"("top_paths":[],)"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("since"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("this_browser_ignored"), std::string::npos) << answer.body;
  // The endpoint itself is not a page view; without the owner's token there is no switch.
  const auto again = httpRequest(server.port(), "GET", "/api/stats");
  EXPECT_NE(again.body.find(R"(,"views":0,)"), std::string::npos) << again.body;
  EXPECT_EQ(httpRequest(server.port(), "POST", "/api/stats/ignore?on=1").status, 404);
}

}  // namespace
