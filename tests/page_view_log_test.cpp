// The page-view file over the server's life: files in other forms taken and rewritten in the writer's
// form, long logs extended byte for byte and in place, a valid file after every kill and after a
// crash or a power cut at each step of a write, and failed writes in the log.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.hpp"
#include "toon/document.hpp"
#include "views/view_record.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::testing::httpRequest;
using orvane::testing::ScratchDir;
using orvane::testing::servingFrom;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;
using orvane::views::ViewEntry;
using orvane::views::ViewsPayload;

constexpr const char* kViews = "data/pageviews.toon";
constexpr const char* kIntent = "data/.pageviews.toon.pending";
const std::string kWarn = "\xE2\x9A\xA0\xEF\xB8\x8F  ";

#ifdef ORVANE_FAILPOINTS
constexpr bool kCrashPoints = true;
#else
constexpr bool kCrashPoints = false;
#endif

std::string writerText(const ViewsPayload& payload) {
  auto text = orvane::views::encodeDocument(payload, orvane::toon::kDataFileOptions);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

// The views of the file, or a failure naming the reader's complaint.
ViewsPayload decodeViews(const std::string& text) {
  ViewsPayload payload;
  auto decoded = orvane::views::decodeDocument(text, payload);
  EXPECT_TRUE(decoded) << decoded.error().message() << "\n" << text.substr(0, 300);
  return payload;
}

// Waits until the file holds count views; gives its text.
std::string waitForCount(const ScratchDir& dir, std::size_t count) {
  const std::string prefix = "views[#" + std::to_string(count) + "]";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = dir.read(kViews);
    if (text.starts_with(prefix)) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the file never held " << count << " views; it begins:\n" << text.substr(0, 200);
  return text;
}

ViewEntry view(int i) {
  return {"/p/" + std::to_string(i) + (i % 5 == 0 ? ",x" : ""), "10.0.0." + std::to_string(i % 200) + ":" + std::to_string(1000 + i),
          i % 3 == 0 ? "" : "Mozilla/5.0 (X11; \"q\")", "2025-01-02T03:04:05+07:00"};
}

// The view the server recorded last, as decoded from the file; its path must be path.
void expectLastView(const ViewsPayload& written, const std::string& path) {
  ASSERT_FALSE(written.Views.empty());
  EXPECT_EQ(written.Views.back().Path, path);
  EXPECT_THAT(written.Views.back().IP, testing::StartsWith("127.0.0.1:"));
}

// A file the reader accepts but the writer would not have written is taken as it is and, with the
// first view, rewritten as the writer's text for all its views and the new one.
TEST(PageViewLog, FilesInOtherFormsAreRewrittenInTheWritersForm) {
  const std::string stamp = "\"2025-01-02T03:04:05+07:00\"";
  const ViewsPayload two{{{"/a", "10.0.0.1:5", "Agent, 1", "2025-01-02T03:04:05+07:00"},
                          {"/b c", "[::1]:6", "", "2025-01-02T03:04:05+07:00"}}};
  const std::string writer = writerText(two);
  const struct {
    const char* name;
    std::string text;
    ViewsPayload expected;
  } cases[] = {
      {"line feed at the end", writer + "\n", two},
      {"CR LF", "views[#2]{path,ip,user_agent,timestamp}:\r\n  /a,\"10.0.0.1:5\",\"Agent, 1\"," + stamp +
                    "\r\n  /b c,\"[::1]:6\",\"\"," + stamp + "\r\n", two},
      {"pipe delimiter", "views[#2|]{path|ip|user_agent|timestamp}:\n  /a|\"10.0.0.1:5\"|Agent, 1|" + stamp +
                             "\n  \"/b c\"|\"[::1]:6\"|\"\"|" + stamp, two},
      {"tab delimiter", "views[#2\t]{path\tip\tuser_agent\ttimestamp}:\n  /a\t\"10.0.0.1:5\"\tAgent, 1\t" + stamp +
                            "\n  /b c\t\"[::1]:6\"\t\t" + stamp, two},
      {"every value quoted, no length marker",
       "views[2]{path,ip,user_agent,timestamp}:\n  \"/a\",\"10.0.0.1:5\",\"Agent, 1\"," + stamp +
           "\n  \"/b c\",\"[::1]:6\",\"\"," + stamp, two},
      {"columns in another order", "views[#1]{timestamp,path}:\n  " + stamp + ",/a",
       ViewsPayload{{{"/a", "", "", "2025-01-02T03:04:05+07:00"}}}},
      {"blank lines around", "\n\n" + writer + "\n\n  \n", two},
      {"a control character the writer refuses", "views[#1]{path,ip,user_agent,timestamp}:\n  \"/bell\a\",x,y,z",
       ViewsPayload{{{"/bell%07", "x", "y", "z"}}}},
      {"other keys beside the list", "site: home\nviews[#1]{path,ip,user_agent,timestamp}:\n  /a,x,y,z\nowner:\n  name: me",
       ViewsPayload{{{"/a", "x", "y", "z"}}}},
      {"a list written item by item",
       "views[#1]:\n  - path: /a\n    ip: \"10.0.0.1:5\"\n    user_agent: x\n    timestamp: " + stamp,
       ViewsPayload{{{"/a", "10.0.0.1:5", "x", "2025-01-02T03:04:05+07:00"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write(kViews, c.text);
    TestServer server(servingFrom(dir));
    EXPECT_EQ(server.log().find("Page views"), std::string::npos) << server.log();
    EXPECT_EQ(dir.read(kViews), c.text);  // nothing is written before the first view
    httpRequest(server.port(), "GET", "/new");
    const std::size_t count = c.expected.Views.size() + 1;
    const std::string text = waitForCount(dir, count);
    ViewsPayload expected = c.expected;
    const ViewsPayload written = decodeViews(text);
    ASSERT_EQ(written.Views.size(), count);
    expectLastView(written, "/new");
    expected.Views.push_back(written.Views.back());
    EXPECT_EQ(written, expected);
    EXPECT_EQ(text, writerText(expected));
  }
}

// A long log in the writer's form is extended, not rebuilt: the old rows stay byte for byte, also
// when the count gains a digit and the header grows.
TEST(PageViewLog, LongLogsAreExtendedByteForByte) {
  for (const int rows : {9, 99, 20000}) {
    SCOPED_TRACE(rows);
    ViewsPayload payload;
    for (int i = 0; i < rows; ++i) payload.Views.push_back(view(i));
    const std::string before = writerText(payload);
    ScratchDir dir;
    dir.write(kViews, before);
    TestServer server(servingFrom(dir));
    for (int round = 1; round <= 3; ++round) {
      httpRequest(server.port(), "GET", "/new/" + std::to_string(round));
      const std::string text = waitForCount(dir, static_cast<std::size_t>(rows + round));
      ViewsPayload written = decodeViews(text);
      ASSERT_EQ(written.Views.size(), static_cast<std::size_t>(rows + round));
      expectLastView(written, "/new/" + std::to_string(round));
      EXPECT_EQ(text, writerText(written));
      written.Views.resize(static_cast<std::size_t>(rows));
      EXPECT_EQ(written, payload);
    }
  }
}

// kill -9 at any moment of a write: the next start finds a file the reader takes, never with fewer
// views than an earlier round saw, and leaves no half-written copy. Right after the kill the file is
// whole, or a write in place was cut short and its intent record lies beside it for that start.
TEST(PageViewLog, EveryKillLeavesAValidFile) {
  ViewsPayload payload;
  for (int i = 0; i < 30000; ++i) payload.Views.push_back(view(i));
  ScratchDir dir;
  dir.write(kViews, writerText(payload));
  std::size_t seen = payload.Views.size();
  // Runs after each start, which repairs what the last kill cut short.
  const auto expectWholeAfterStart = [&] {
    const ViewsPayload written = decodeViews(dir.read(kViews));
    EXPECT_GE(written.Views.size(), seen);
    EXPECT_EQ(dir.read(kViews), writerText(written));
    EXPECT_FALSE(fs::exists(dir.path() / kIntent));
    seen = written.Views.size();
  };
  std::mt19937 random(7);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TestServer server(servingFrom(dir));
    expectWholeAfterStart();
    std::atomic<bool> stop = false;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        try {
          for (int i = 0; !stop; ++i) httpRequest(server.port(), "GET", "/r" + std::to_string(c) + "/" + std::to_string(i));
        } catch (const std::exception&) {
          // the server is gone
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random() % 1500));
    server.stop(SIGKILL);
    stop = true;
    for (auto& client : clients) client.join();
    ViewsPayload atKill;
    if (!orvane::views::decodeDocument(dir.read(kViews), atKill)) {
      EXPECT_TRUE(fs::exists(dir.path() / kIntent)) << "a file cut short without its intent record";
    }
  }
  TestServer last(servingFrom(dir));
  expectWholeAfterStart();
  EXPECT_GT(seen, payload.Views.size());  // the writes happened while the rounds ran
  for (const auto& entry : fs::directory_iterator(dir.path() / "data")) {
    EXPECT_THAT(entry.path().filename().string(), testing::Not(testing::HasSubstr(".tmp-")));
  }
}

ino_t inodeOf(const ScratchDir& dir, const char* name) {
  struct stat info {};
  EXPECT_EQ(::stat((dir.path() / name).c_str(), &info), 0) << name;
  return info.st_ino;
}

ViewsPayload firstViews(int count) {
  ViewsPayload payload;
  for (int i = 0; i < count; ++i) payload.Views.push_back(view(i));
  return payload;
}

// Nothing set aside and no half-written copy beside the file.
void expectNothingAside(const ScratchDir& dir) {
  for (const auto& entry : fs::directory_iterator(dir.path() / "data")) {
    const std::string name = entry.path().filename().string();
    EXPECT_THAT(name, testing::Not(testing::HasSubstr(".corrupt-")));
    EXPECT_THAT(name, testing::Not(testing::HasSubstr(".tmp-")));
  }
}

// Starts the server on what dir holds and checks that the file loaded with exactly expected (the
// file's text then being the writer's for them), nothing set aside; gives the server's log.
std::string expectLoads(const ScratchDir& dir, const ViewsPayload& expected) {
  TestServer server(servingFrom(dir));
  const std::string log = server.log();
  EXPECT_EQ(log.find("Page views not loaded"), std::string::npos) << log;
  EXPECT_EQ(dir.read(kViews), writerText(expected));
  expectNothingAside(dir);
  EXPECT_FALSE(fs::exists(dir.path() / kIntent));  // the start removed it once the file was whole
  return log;
}

// The header grows only when the count gains a digit: then the file is built anew and renamed over
// the old one; every other write adds to the file where it lies.
TEST(PageViewLog, HeaderWidthBoundaryRebuildsAndOtherWritesAppendInPlace) {
  for (const int rows : {9, 99999, 20}) {
    SCOPED_TRACE(rows);
    ViewsPayload payload = firstViews(rows);
    ScratchDir dir;
    dir.write(kViews, writerText(payload));
    TestServer server(servingFrom(dir));
    ino_t inode = inodeOf(dir, kViews);
    const bool widens = std::to_string(rows).size() != std::to_string(rows + 1).size();
    for (int round = 1; round <= 2; ++round) {
      httpRequest(server.port(), "GET", "/new/" + std::to_string(round));
      const std::string text = waitForCount(dir, static_cast<std::size_t>(rows + round));
      const ViewsPayload written = decodeViews(text);
      ASSERT_EQ(written.Views.size(), static_cast<std::size_t>(rows + round));
      expectLastView(written, "/new/" + std::to_string(round));
      payload.Views.push_back(written.Views.back());
      EXPECT_EQ(written, payload);
      EXPECT_EQ(text, writerText(payload));
      const ino_t now = inodeOf(dir, kViews);
      if (round == 1 && widens) {
        EXPECT_NE(now, inode) << "a wider header is a new file";
      } else {
        EXPECT_EQ(now, inode) << "written in place";
        EXPECT_TRUE(fs::exists(dir.path() / kIntent));
      }
      inode = now;
    }
  }
}

// A crash (SIGKILL) at each step of a write: the next start finds the file with exactly the views of
// the last finished write or of the one cut short, never one twice, never set aside, and later
// writes go on from there.
TEST(PageViewLog, CrashAtEachStepOfAWriteLeavesTheLastOrTheNextWholeLog) {
  if (!kCrashPoints) GTEST_SKIP() << "needs a build with -DORVANE_FAILPOINTS=ON (make test configures one)";
  const struct {
    const char* step;
    int rows;          // views in the file before: 20 is written in place, 9 gains a digit
    bool keepsNewView;  // the view of the write cut short is in the file after the next start
    const char* repairLine;
  } steps[] = {
      {"intent-written", 20, false, nullptr},
      {"rows-half-appended", 20, false, "Page views: undid a write cut short by a stop; ./data/pageviews.toon holds 20 views again"},
      {"rows-appended", 20, true, "Page views: finished a write cut short by a stop; ./data/pageviews.toon holds 21 views"},
      {"header-written", 20, true, nullptr},
      {"file-flushed", 20, true, nullptr},
      {"rebuild-written", 9, false, nullptr},
      {"rebuild-renamed", 9, true, nullptr},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    ViewsPayload expected = firstViews(s.rows);
    ScratchDir dir;
    dir.write(kViews, writerText(expected));
    {
      ServerOptions options = servingFrom(dir);
      options.env.emplace_back("ORVANE_FAILPOINT", s.step);
      TestServer crashing(options);
      httpRequest(crashing.port(), "GET", "/cut-short");
      const int status = crashing.waitExit(std::chrono::seconds(10));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status << "\n" << crashing.log();
    }
    ViewsPayload afterStart = expected;
    if (s.keepsNewView) afterStart.Views.push_back({"/cut-short", "", "", ""});
    {
      TestServer server(servingFrom(dir));
      const std::string log = server.log();
      EXPECT_EQ(log.find("Page views not loaded"), std::string::npos) << log;
      if (s.repairLine) {
        EXPECT_THAT(log, testing::HasSubstr(kWarn + s.repairLine + "\n"));
      } else {
        EXPECT_EQ(log.find("cut short"), std::string::npos) << log;
      }
      EXPECT_FALSE(fs::exists(dir.path() / kIntent));
      expectNothingAside(dir);
      const ViewsPayload loaded = decodeViews(dir.read(kViews));
      ASSERT_EQ(loaded.Views.size(), afterStart.Views.size());
      if (s.keepsNewView) {
        expectLastView(loaded, "/cut-short");
        afterStart.Views.back() = loaded.Views.back();
      }
      EXPECT_EQ(loaded, afterStart);
      EXPECT_EQ(dir.read(kViews), writerText(afterStart));

      httpRequest(server.port(), "GET", "/after");
      const ViewsPayload later = decodeViews(waitForCount(dir, afterStart.Views.size() + 1));
      ASSERT_EQ(later.Views.size(), afterStart.Views.size() + 1);
      expectLastView(later, "/after");
      afterStart.Views.push_back(later.Views.back());
      EXPECT_EQ(later, afterStart);
    }
  }
}

// What a power cut can leave: the new rows on disk up to any byte, under the old or the new header
// (the order in which the kernel writes pages back is not the order of the writes). Each start
// finds the file with the views of the last finished write, or, when every new byte is there, with
// those of the write cut short; never a view twice, never set aside.
TEST(PageViewLog, CutAtEveryByteOfTheLastAppendedRowsLoadsWhole) {
  if (!kCrashPoints) GTEST_SKIP() << "needs a build with -DORVANE_FAILPOINTS=ON (make test configures one)";
  const ViewsPayload before = firstViews(20);
  const std::string oldText = writerText(before);
  ScratchDir dir;
  dir.write(kViews, oldText);
  {
    ServerOptions options = servingFrom(dir);
    options.env.emplace_back("ORVANE_FAILPOINT", "header-written");
    TestServer crashing(options);
    httpRequest(crashing.port(), "GET", "/cut");
    const int status = crashing.waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
  }
  const std::string full = dir.read(kViews);
  const std::string intent = dir.read(kIntent);
  ViewsPayload after = decodeViews(full);
  ASSERT_EQ(after.Views.size(), 21u);
  expectLastView(after, "/cut");
  ASSERT_EQ(full, writerText(after));
  const std::string oldHeader = orvane::views::viewsHeader(20, orvane::toon::kDataFileOptions);
  const std::string newHeader = orvane::views::viewsHeader(21, orvane::toon::kDataFileOptions);
  ASSERT_EQ(oldHeader.size(), newHeader.size());
  for (const std::string& header : {oldHeader, newHeader}) {
    for (std::size_t size = oldText.size(); size <= full.size(); ++size) {
      SCOPED_TRACE(header + " cut at " + std::to_string(size));
      dir.write(kViews, header + full.substr(header.size(), size - header.size()));
      dir.write(kIntent, intent);
      const bool whole = size == full.size();
      const std::string log = expectLoads(dir, whole ? after : before);
      const bool changed = size != oldText.size() || header != oldHeader;
      EXPECT_EQ(log.find("cut short") != std::string::npos, changed && !(whole && header == newHeader)) << log;
      if (HasFailure()) return;
    }
  }
}

// Writes that fail (here: the data directory is gone) are logged once when they begin, with the
// reason, and once when a write succeeds again; the views meanwhile wait and all reach the file.
TEST(PageViewLog, FailedWritesAreLoggedWhenTheyBeginAndWhenTheyEnd) {
  ScratchDir dir;
  dir.write(kViews, writerText(firstViews(20)));
  TestServer server(servingFrom(dir));
  httpRequest(server.port(), "GET", "/ok");
  waitForCount(dir, 21);
  fs::rename(dir.path() / "data", dir.path() / "data-away");
  dir.write("data", "a file where the directory was");
  for (int i = 0; i < 3; ++i) {
    httpRequest(server.port(), "GET", "/waiting/" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // a write attempt each time
  }
  const std::string failed = "Page views not written to ./data/pageviews.toon: Not a directory;";
  EXPECT_TRUE(server.waitForLog(failed)) << server.log();
  fs::remove(dir.path() / "data");
  fs::rename(dir.path() / "data-away", dir.path() / "data");
  httpRequest(server.port(), "GET", "/back");
  const ViewsPayload written = decodeViews(waitForCount(dir, 25));
  expectLastView(written, "/back");
  EXPECT_EQ(written.Views[21].Path, "/waiting/0");
  EXPECT_TRUE(server.waitForLog("\xE2\x9C\x85 Page views written to ./data/pageviews.toon again: 25 views\n"));
  const std::string log = server.log();
  std::size_t failures = 0;
  for (std::size_t at = log.find(failed); at != std::string::npos; at = log.find(failed, at + 1)) ++failures;
  EXPECT_EQ(failures, 1u) << log;
  EXPECT_THAT(log, testing::HasSubstr(kWarn + failed + " the views wait in memory for the next write\n"));
}

// The files aside of the data directory ("pageviews.toon.corrupt-..."), by name.
std::vector<fs::path> filesAside(const ScratchDir& dir) {
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir.path() / "data")) {
    if (entry.path().filename().string().starts_with("pageviews.toon.corrupt-")) aside.push_back(entry.path());
  }
  return aside;
}

// A log whose end does not read keeps every row before the first bad one: the rest (only the rest)
// is written aside, the file is built anew in the writer's form, one line says what was kept and
// what was set aside, and the next view is added to the kept ones. A file that does not begin as a
// page-view document is still set aside whole.
TEST(PageViewLog, AnEndThatDoesNotReadKeepsTheRowsBeforeIt) {
  const std::string whole = writerText(firstViews(20));
  const std::size_t row11 = [&] {
    std::size_t at = 0;
    for (int i = 0; i < 11; ++i) at = whole.find('\n', at + 1);
    return at;
  }();
  std::string crlf;
  for (const char c : whole.substr(0, whole.size() - 2)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const struct {
    const char* name;
    std::string text;
    std::size_t kept;    // views kept; 0: the file is set aside whole
    std::string aside;   // what is set aside, when views are kept
    const char* reason;  // the reader's complaint
  } cases[] = {
      {"the last row torn", whole.substr(0, whole.size() - 2), 19, whole.substr(whole.rfind('\n'), whole.rfind('\n') < whole.size() - 2 ? whole.size() - 2 - whole.rfind('\n') : 0),
       "line 21: unterminated string in delimited values"},
      {"a row that does not read, then good ones", whole.substr(0, row11) + "\n  \"broken,x" + whole.substr(row11), 10,
       "\n  \"broken,x" + whole.substr(row11), "line 12: unterminated string in delimited values"},
      {"a row cut short at its end, in another form", crlf, 19, crlf.substr(crlf.rfind("\r\n") + 1), "line 21: unterminated string in delimited values"},
      {"not a page-view document", "hello world\n  /a,b,c,d", 0, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write(kViews, c.text);
    TestServer server(servingFrom(dir));
    const std::string log = server.log();
    const auto aside = filesAside(dir);
    ASSERT_EQ(aside.size(), 1u) << log;
    if (c.kept == 0) {
      EXPECT_EQ(orvane::testing::readText(aside.front()), c.text);
      EXPECT_THAT(log, testing::HasSubstr("Page views not loaded: "));
      EXPECT_FALSE(fs::exists(dir.path() / kViews));
      continue;
    }
    ViewsPayload kept = firstViews(static_cast<int>(c.kept));
    EXPECT_EQ(dir.read(kViews), writerText(kept));
    EXPECT_TRUE(orvane::testing::readText(aside.front()) == c.aside) << orvane::testing::readText(aside.front());
    EXPECT_THAT(log, testing::HasSubstr(kWarn + "Page views: the end of ./data/pageviews.toon does not read (" + c.reason +
                                        "); kept its first " + std::to_string(c.kept) + " views and set " +
                                        std::to_string(c.aside.size()) + " bytes aside in ./data/" +
                                        aside.front().filename().string() + "\n"));
    EXPECT_EQ(log.find("Page views not loaded"), std::string::npos) << log;

    httpRequest(server.port(), "GET", "/next");
    const ViewsPayload later = decodeViews(waitForCount(dir, c.kept + 1));
    expectLastView(later, "/next");
    kept.Views.push_back(later.Views.back());
    EXPECT_EQ(dir.read(kViews), writerText(kept));
  }
}

// A stop at either step of keeping the rows of a torn log: the next start finds the torn file as it
// was (and does the same again) or the kept rows already rebuilt; never fewer rows, never a view lost.
TEST(PageViewLog, AStopWhileKeepingTheRowsOfATornLogLosesNothing) {
  if (!kCrashPoints) GTEST_SKIP() << "needs a build with -DORVANE_FAILPOINTS=ON (make test configures one)";
  const std::string whole = writerText(firstViews(20));
  const std::string torn = whole.substr(0, whole.size() - 2);
  for (const char* step : {"torn-tail-aside", "torn-tail-rebuilt"}) {
    SCOPED_TRACE(step);
    ScratchDir dir;
    dir.write(kViews, torn);
    {
      ServerOptions options = servingFrom(dir);
      options.env.emplace_back("ORVANE_FAILPOINT", step);
      options.waitUntilReady = false;
      TestServer crashing(options);
      const int status = crashing.waitExit(std::chrono::seconds(10));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status << "\n" << crashing.log();
    }
    const bool rebuilt = std::string(step) == "torn-tail-rebuilt";
    EXPECT_EQ(dir.read(kViews), rebuilt ? writerText(firstViews(19)) : torn);
    TestServer server(servingFrom(dir));
    EXPECT_EQ(dir.read(kViews), writerText(firstViews(19)));
    EXPECT_EQ(filesAside(dir).size(), rebuilt ? 1u : 2u);
    for (const auto& aside : filesAside(dir)) EXPECT_EQ(orvane::testing::readText(aside), torn.substr(torn.rfind('\n')));
  }
}

}  // namespace
