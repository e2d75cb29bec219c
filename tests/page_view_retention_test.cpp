// The page-view log kept for a chosen number of days and with masked addresses: old rows leave the
// file at start (and once a day) crash-safely while the statistics of their days stay what they were,
// and a masked log never holds a full address while the visitors are still counted exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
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
using orvane::views::ViewEntry;
using orvane::views::ViewsPayload;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kChrome = orvane::testing::kChromeOnWindows;
constexpr const char* kToken = "retention-owner-token-0123456789abcdef";
constexpr const char* kViews = "data/pageviews.toon";
const Headers kOwner = {{"Authorization", std::string("Bearer ") + kToken}};

#ifdef ORVANE_FAILPOINTS
// Tested at run time rather than with a second #ifdef, so the crash test compiles in every build
// and reports itself as skipped where the crash points are absent.
constexpr bool kCrashPoints = true;
#else
constexpr bool kCrashPoints = false;
#endif

// Gives UTC with whole seconds, for example stamp(86400) is 1970-01-02T00:00:00Z. tm counts years
// from 1900 and months from 0, hence the two corrections.
std::string stamp(std::time_t when) {
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

// The tests compare the log byte for byte with this text, so it has to be encoded with the data
// file's own options. A failed encoding is recorded as a test failure and yields an empty string,
// and the caller carries on.
std::string writerText(const ViewsPayload& payload) {
  auto text = orvane::views::encodeDocument(payload, orvane::toon::kDataFileOptions);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// Views of days 100, 40, 10 and 1 ago (noon UTC), i + 1 visitors on the i-th of them, pages and files;
// old: only those more than 30 days ago, kept: the others.
struct SampleLog {
  ViewsPayload all, kept;
};
// The four days hold 1, 2, 3 and 4 visitors with two rows each: 20 rows in all, 14 of them kept
// and 6 old. The last address byte is v + 10 * n (0, then 10 and 11, then 20 to 22, then 30 to
// 33), so no visitor appears on two days. Rows run from oldest to newest, which makes the kept
// ones the tail of the whole log.
SampleLog sampleLog(int extraOldRows = 0) {
  SampleLog log;
  const std::time_t today = std::time(nullptr) / 86400 * 86400;
  int n = 0;
  for (const int ago : {100, 40, 10, 1}) {
    for (int v = 0; v <= n; ++v) {
      const std::string ip = fmt::format("192.0.2.{}:{}", v + 10 * n, 4000 + v);
      for (const char* path : {"/", "/css/site.css"}) {
        const ViewEntry row{path, ip, kChrome, stamp(today - ago * 86400 + 43200 + v)};
        log.all.Views.push_back(row);
        // No sample day lies exactly 30 days back, so the tests do not depend on which side of the
        // limit such a day falls.
        if (ago < 30) log.kept.Views.push_back(row);
      }
    }
    if (ago == 100) {
      // The extra rows make the log long without touching the kept part. They follow the noon rows
      // of the same day (50000 seconds is 13:53:20) and share one address.
      for (int i = 0; i < extraOldRows; ++i) {
        log.all.Views.push_back({"/old/" + std::to_string(i), "198.51.100.1:1", kChrome, stamp(today - ago * 86400 + 50000)});
      }
    }
    ++n;
  }
  return log;
}

void writeSite(const ScratchDir& dir) {
  dir.write("index.html", "<!doctype html><title>home</title>");
  dir.write("css/site.css", "body{}");
  dir.write("owner-token", kToken);
}

ServerOptions optionsFor(const ScratchDir& dir, std::vector<std::pair<std::string, std::string>> extra = {}) {
  ServerOptions options;
  options.workDir = dir.path();
  // With TZ at UTC the server's local days are the same as the UTC days from which sampleLog
  // computes its stamps.
  options.env = {{"TZ", "UTC0"}, {"ORVANE_OWNER_TOKEN_FILE", (dir.path() / "owner-token").string()}};
  for (auto& e : extra) options.env.push_back(std::move(e));
  return options;
}

const std::pair<std::string, std::string> kKeep30{"ORVANE_PAGEVIEWS_KEEP_DAYS", "30"};

// The statistics of the last twelve months without the answer's clock.
std::string figures(const TestServer& server) {
  const HttpResponse answer = httpRequest(server.port(), "GET", "/api/stats?period=12m", {}, kOwner);
  EXPECT_EQ(answer.status, 200) << answer.body;
  const std::size_t at = answer.body.find(R"("time":")");
  // Cuts a fixed 30 characters: 8 for the key with its colon and opening quote, 22 for the value
  // and what closes it. A stamp of 20 characters, its quote and a comma fill that exactly; a
  // change of the time format needs a new length here.
  return at == std::string::npos ? answer.body : answer.body.substr(0, at) + answer.body.substr(at + 30);
}

std::vector<std::string> temporaries(const ScratchDir& dir) {
  std::vector<std::string> found;
  // The iterator throws if data/ does not exist, so call this only after a log has been written
  // there.
  for (const auto& entry : fs::directory_iterator(dir.path() / "data")) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.find(".corrupt-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// The removal runs in the server process while the test goes on, so the file is polled until it
// matches as a whole. False means that 20 seconds passed without a match.
bool waitForText(const ScratchDir& dir, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (dir.read(kViews) == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(PageViewRetention, OldRowsLeaveTheLogAndTheirDaysKeepTheirFigures) {
  // Sample days and statistics both depend on the current date. A run counts only if the UTC day
  // is the same at its end as at its start; otherwise it is repeated once with a fresh directory
  // and log.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::time_t day = std::time(nullptr) / 86400;
    ScratchDir dir;
    writeSite(dir);
    const SampleLog log = sampleLog();
    dir.write(kViews, writerText(log.all));
    std::string before;
    {
      TestServer server(optionsFor(dir));  // no retention: the log stays whole
      before = figures(server);
      EXPECT_EQ(dir.read(kViews), writerText(log.all));
    }
    {
      TestServer server(optionsFor(dir, {kKeep30}));
      // With the sample log this waits for "6 views, 14 kept".
      EXPECT_TRUE(server.waitForLog(fmt::format("Page views older than 30 days removed from ./data/pageviews.toon: {} views, {} kept",
                                                log.all.Views.size() - log.kept.Views.size(), log.kept.Views.size())))
          << server.log();
      EXPECT_TRUE(waitForText(dir, writerText(log.kept))) << dir.read(kViews);
      // Compared only after the file has been seen without its old rows, so equal figures show
      // that the removed days no longer need them.
      EXPECT_EQ(figures(server), before);
    }
    // The next start finds nothing to remove and rebuilds no closed day from the shorter log.
    {
      TestServer server(optionsFor(dir, {kKeep30}));
      EXPECT_EQ(figures(server), before);
      EXPECT_EQ(server.log().find("removed from"), std::string::npos) << server.log();
      // New views go in after the kept ones, in place.
      EXPECT_EQ(httpRequest(server.port(), "GET", "/").status, 200);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The row may reach the file after the answer has been sent, so wait for the count in the
      // header to go from 14 to 15.
      while (!dir.read(kViews).starts_with(fmt::format("views[#{}]", log.kept.Views.size() + 1)) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ViewsPayload now;
      ASSERT_TRUE(orvane::views::decodeDocument(dir.read(kViews), now));
      ASSERT_EQ(now.Views.size(), log.kept.Views.size() + 1);
      // The new row has a stamp and a port that cannot be foreseen. Dropping it and comparing the
      // rest shows that the 14 kept rows are unchanged and still come first. The size check above
      // must stay fatal, since pop_back on an empty vector is undefined.
      now.Views.pop_back();
      EXPECT_EQ(now, log.kept);
    }
    EXPECT_TRUE(temporaries(dir).empty());
    if (std::time(nullptr) / 86400 == day) return;
  }
  FAIL() << "the date changed during both attempts";
}

TEST(PageViewRetention, AStopAtEachStepOfARemovalLeavesTheOldOrTheNewFileWhole) {
  if (!kCrashPoints) GTEST_SKIP() << "needs a build with -DORVANE_FAILPOINTS=ON (make test configures one)";
  const SampleLog log = sampleLog();
  const std::string oldText = writerText(log.all);
  const std::string newText = writerText(log.kept);
  // The flag tells whether the new file has already taken the log's name at that step, and so
  // which of the two texts must be found after the crash.
  for (const auto& [step, renamed] : {std::pair{"removal-written", false}, std::pair{"removal-intent-removed", false},
                                      std::pair{"removal-renamed", true}}) {
    SCOPED_TRACE(step);
    ScratchDir dir;
    writeSite(dir);
    dir.write(kViews, oldText);
    std::string before;
    {
      TestServer server(optionsFor(dir));
      before = figures(server);
    }
    {
      ServerOptions options = optionsFor(dir, {kKeep30, {"ORVANE_FAILPOINT", step}});
      // This server dies during its start, so waiting for it to become ready could not succeed.
      options.waitUntilReady = false;
      TestServer crashing(options);
      const int status = crashing.waitExit(std::chrono::seconds(10));
      // The test sends no signal itself: death by SIGKILL shows that the crash point was reached.
      // Any other ending makes the checks below meaningless, hence the fatal assertion.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status << "\n" << crashing.log();
    }
    // Read before the next server starts, because that one completes the removal and would hide
    // the state left by the crash.
    EXPECT_EQ(dir.read(kViews), renamed ? newText : oldText);
    {
      TestServer server(optionsFor(dir, {kKeep30}));
      EXPECT_TRUE(waitForText(dir, newText)) << dir.read(kViews);
      EXPECT_EQ(server.log().find("not loaded"), std::string::npos) << server.log();
      EXPECT_EQ(figures(server), before);
    }
    EXPECT_TRUE(temporaries(dir).empty()) << ::testing::PrintToString(temporaries(dir));
  }
}

// SIGKILL at any moment of a removal of many rows: the next start reads the old file or the new one,
// whole, and finishes the removal.
TEST(PageViewRetention, KillDuringARemovalLeavesAWholeFile) {
  const SampleLog log = sampleLog(60000);
  const std::string oldText = writerText(log.all);
  const std::string newText = writerText(log.kept);
  // The fixed seed gives the same delays, 0 to 59 ms, in every run. The kill may still land
  // before, during or after the removal, so either whole text is accepted below.
  std::mt19937 random(37);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ScratchDir dir;
    writeSite(dir);
    dir.write(kViews, oldText);
    {
      ServerOptions options = optionsFor(dir, {kKeep30});
      options.waitUntilReady = false;
      TestServer server(options);
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
      server.stop(SIGKILL);
    }
    const std::string found = dir.read(kViews);
    EXPECT_TRUE(found == oldText || found == newText) << found.substr(0, 200);
    TestServer server(optionsFor(dir, {kKeep30}));
    EXPECT_TRUE(waitForText(dir, newText)) << dir.read(kViews).substr(0, 200);
    EXPECT_EQ(server.log().find("not loaded"), std::string::npos) << server.log();
  }
}

// Masked: the file holds no address whole and no port; the visitors are still counted by their
// full address (two of one /24 are two), before and after a restart.
TEST(PageViewRetention, MaskedAddressesLeaveTheVisitorFiguresExact) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::time_t day = std::time(nullptr) / 86400;
    ScratchDir dir;
    writeSite(dir);
    const std::pair<std::string, std::string> mask{"ORVANE_PAGEVIEWS_ADDRESS", "mask"};
    std::string before;
    {
      TestServer server(optionsFor(dir, {mask}));
      // Four different addresses, the first of which comes back at the end. With the direct
      // requests below, that makes 5 visitors and 6 views of the page; the stylesheet requests add
      // rows to the log but no views.
      for (const char* visitor : {"198.51.100.7", "198.51.100.8", "2001:db8:1:2::5", "2001:db8:1:3::6", "198.51.100.7"}) {
        for (const char* path : {"/", "/css/site.css"}) {
          EXPECT_EQ(httpRequest(server.port(), "GET", path, {}, {{"X-Forwarded-For", visitor}, {"User-Agent", kChrome}}).status, 200);
        }
      }
      // Without a forwarded address the connection's own loopback address counts, as the fifth
      // visitor.
      for (const char* path : {"/", "/css/site.css"}) {
        EXPECT_EQ(httpRequest(server.port(), "GET", path, {}, {{"User-Agent", kChrome}}).status, 200);
      }
      before = figures(server);
      EXPECT_NE(before.find(R"("views_today":6,"visitors_today":5,)"), std::string::npos) << before;
      // The log is read once below, without polling, so the server has to have stopped first.
      server.stop(SIGTERM);
    }
    const std::string text = dir.read(kViews);
    EXPECT_TRUE(text.starts_with("views[#12]")) << text;
    for (const char* full : {"198.51.100", "2001:db8", "127.0.0.1"}) {
      EXPECT_EQ(text.find(full), std::string::npos) << full << " in\n" << text;
    }
    std::size_t masked = 0;
    // The commas on both sides match only a complete field, so an address followed by a port is
    // not counted.
    for (std::size_t at = 0; (at = text.find(",127.0.0.0,", at)) != std::string::npos; ++at) ++masked;
    EXPECT_EQ(masked, 12u) << text;
    {
      // All 12 rows now carry the same address and browser, so counting visitors from the log
      // alone would give 1. Equal figures show that the exact count of 5 survives the restart by
      // other means.
      TestServer server(optionsFor(dir, {mask}));
      EXPECT_EQ(figures(server), before);
    }
    if (std::time(nullptr) / 86400 == day) return;
  }
  FAIL() << "the date changed during both attempts";
}

}  // namespace
