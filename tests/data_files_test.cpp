// What the server does at start with data files it cannot use: documents of another kind, files that
// are not regular files, and the half-written copies a killed process leaves behind.
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::testing::httpRequest;
using orvane::testing::ScratchDir;
using orvane::testing::servingFrom;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;

constexpr const char* kMessages = "data/messages.toon";
constexpr const char* kViews = "data/pageviews.toon";
const std::string kWarn = "\xE2\x9A\xA0\xEF\xB8\x8F  ";
const std::string kContact = R"({"name":"Ana","email":"a@b","message":"hi"})";

// The one entry of ./data whose name starts with prefix ("NAME.corrupt-"); empty when there is not
// exactly one.
fs::path asideCopy(const ScratchDir& dir, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir.path() / "data")) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  EXPECT_EQ(found.size(), 1u) << prefix;
  return found.size() == 1 ? found[0] : fs::path();
}

std::string escapeRegex(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The warning lines each store writes for a file it sets aside, reason being the reason's text.
void expectSetAsideLines(const std::string& log, const std::string& messagesReason, const std::string& viewsReason) {
  const std::string stamp = R"(\.corrupt-\d{8}T\d{6})";
  EXPECT_TRUE(std::regex_search(
      log, std::regex(escapeRegex(kWarn + "No existing TOON data, starting fresh: " + messagesReason) + "\n.*" +
                      escapeRegex(kWarn + "Unreadable TOON data set aside: ./data/messages.toon moved to ./data/messages.toon") +
                      stamp + "\n")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(escapeRegex(kWarn + "Page views not loaded: " + viewsReason +
                                  "; moved ./data/pageviews.toon to ./data/pageviews.toon") +
                      stamp + "\n")))
      << log;
}

// Waits until the page-view file holds a row for path.
bool viewReachesFile(const ScratchDir& dir, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (dir.read(kViews).find("\n  " + path + ",") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Each entry of ./data with its kind, size and change time, in name order: what a process that
// touches nothing leaves as it was.
std::string listing(const ScratchDir& dir) {
  std::vector<std::string> rows;
  for (const auto& entry : fs::directory_iterator(dir.path() / "data")) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    rows.push_back(entry.path().filename().string() + " mode " + std::to_string(st.st_mode) + " size " +
                   std::to_string(st.st_size) + " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec) + " ctime " + std::to_string(st.st_ctim.tv_sec) + "." +
                   std::to_string(st.st_ctim.tv_nsec) + "\n");
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& row : rows) out += row;
  return out;
}

// Waits until the statistics' journal holds a whole line: the view is written there once a second,
// after it reached the page-view file.
bool journalHoldsALine(const ScratchDir& dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string journal = dir.read("data/stats-today.txt");
    if (!journal.empty() && journal.back() == '\n') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A messages.toon that decodes but is no message list used to load as an empty store, and the first
// message then replaced it.
TEST(DataFiles, DocumentsOfAnotherKindAreSetAsideNotOverwritten) {
  const struct {
    const char* name;
    std::string messages;
    std::string views;
  } cases[] = {
      {"each other's document",
       "views[#1]{path,ip,user_agent,timestamp}:\n  /a,\"10.0.0.1:5\",x,\"2025-01-02T03:04:05+07:00\"",
       "messages[#1]{id,name,email,subject,message,created_at}:\n  1,Ana,a@b,\"\",hi,\"2025-01-02T03:04:05+07:00\""},
      {"another list key", "notes[#0]:", "hits[#1]{path}:\n  /a"},
      {"plain keys and values", "name: Ana\nemail: a@b", "owner: me\nsite:\n  title: Home"},
      {"a single value", "hello", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write(kMessages, c.messages);
    dir.write(kViews, c.views);
    TestServer server(servingFrom(dir));
    ASSERT_TRUE(server.waitForLog("TOON store initialized"));
    const std::string messagesReason = c.messages == "hello"
                                           ? "unmarshal toon: toon: expected object for struct, got text"
                                           : "unmarshal toon: no \"messages\" list in the document";
    const std::string viewsReason = c.views == "42" ? "toon: expected object for struct, got number"
                                                    : "no \"views\" list in the document";
    expectSetAsideLines(server.log(), messagesReason, viewsReason);
    const fs::path messagesAside = asideCopy(dir, "messages.toon.corrupt-");
    const fs::path viewsAside = asideCopy(dir, "pageviews.toon.corrupt-");

    EXPECT_EQ(httpRequest(server.port(), "POST", "/api/contact", kContact, {{"Content-Type", "application/json"}}).body,
              "{\"success\":true,\"message\":\"pesan berhasil dikirim\",\"data\":{\"id\":1}}\n");
    httpRequest(server.port(), "GET", "/after");
    EXPECT_TRUE(viewReachesFile(dir, "/after"));
    EXPECT_EQ(orvane::testing::readText(messagesAside), c.messages);
    EXPECT_EQ(orvane::testing::readText(viewsAside), c.views);
  }
}

// A FIFO in place of a data file blocked the start for ever; a link to /dev/zero read until memory ran out.
TEST(DataFiles, SpecialFilesAreSetAsideAtOnceAndTheStoresStartEmpty) {
  const struct {
    const char* name;
    void (*make)(const fs::path&);
    const char* reason;
    fs::file_type asideType;
  } cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file",
       fs::file_type::fifo},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file",
       fs::file_type::symlink},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "Is a directory",
       fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    fs::create_directories(dir.path() / "data");
    c.make(dir.path() / kMessages);
    c.make(dir.path() / kViews);
    TestServer server(servingFrom(dir));
    ASSERT_TRUE(server.waitForLog("running on"));
    expectSetAsideLines(server.log(), std::string("read ./data/messages.toon: ") + c.reason, c.reason);
    const fs::path messagesAside = asideCopy(dir, "messages.toon.corrupt-");
    const fs::path viewsAside = asideCopy(dir, "pageviews.toon.corrupt-");
    EXPECT_EQ(fs::symlink_status(messagesAside).type(), c.asideType);
    EXPECT_EQ(fs::symlink_status(viewsAside).type(), c.asideType);

    EXPECT_EQ(httpRequest(server.port(), "GET", "/api/health").status, 200);
    EXPECT_EQ(httpRequest(server.port(), "GET", "/api/messages").body, "{\"success\":true,\"data\":[]}\n");
    EXPECT_EQ(httpRequest(server.port(), "POST", "/api/contact", kContact, {{"Content-Type", "application/json"}}).status,
              200);
    httpRequest(server.port(), "GET", "/after");
    EXPECT_TRUE(viewReachesFile(dir, "/after"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / kMessages)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / kViews)));
  }
}

// The most memory the process ever held (VmHWM), in bytes; 0 when it cannot be read.
std::uint64_t peakMemory(pid_t pid) {
  const std::string status = orvane::testing::readText("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;  // given in kB
}

// The bytes the process has read so far (rchar of /proc/PID/io: read() and the like, whatever the cache).
std::uint64_t bytesRead(pid_t pid) {
  const std::string io = orvane::testing::readText("/proc/" + std::to_string(pid) + "/io");
  const std::size_t at = io.find("rchar:");
  if (at == std::string::npos) return 0;
  return std::strtoull(io.c_str() + at + 6, nullptr, 10);
}

// A data file without line ends was read whole into memory (1 GiB of zeros took 1 GiB and up to
// 24 s, and under a memory limit the start died, again at every restart). Now no line may be
// longer than anything the server writes, and the first one that is ends the reading at once.
TEST(DataFiles, FileWithoutLineEndsIsSetAsideAtOnceWithoutBeingRead) {
  constexpr std::size_t kSize = std::size_t{64} << 20;
  const std::string zeros(kSize, '\0');
  const struct {
    const char* file;
    std::string line;  // logged when it is set aside
  } cases[] = {
      {kMessages, kWarn + "No existing TOON data, starting fresh: read ./data/messages.toon: line 1: longer than "
                          "4194304 bytes\n"},
      {kViews, kWarn + "Page views not loaded: line 1: longer than 4194304 bytes; moved ./data/pageviews.toon to "},
      {"data/notify-queue.txt",
       "Unreadable queue ./data/notify-queue.txt (line 1: longer than 4096 bytes) set aside as "},
  };
  // The server's own peak with no data files: a sanitizer build alone needs about 130 MiB.
  std::uint64_t baseline = 0;
  {
    ScratchDir empty;
    ServerOptions options = servingFrom(empty);
    options.env.emplace_back("ORVANE_NOTIFY_URL", "http://127.0.0.1:9/");
    TestServer server(options);
    baseline = peakMemory(server.pid());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchDir dir;
    dir.write(c.file, zeros);
    ServerOptions options = servingFrom(dir);
    options.env.emplace_back("ORVANE_NOTIFY_URL", "http://127.0.0.1:9/");  // the queue is read only with a route
    TestServer server(options);
    const std::uint64_t readBytes = bytesRead(server.pid());
    EXPECT_GT(readBytes, 0u);
    EXPECT_LT(readBytes, kSize / 4) << "bytes read by the start: the file was read beyond the longest line";
    const std::uint64_t peak = peakMemory(server.pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, baseline + kSize / 2) << "VmHWM in bytes; " << baseline << " with no data files";
    EXPECT_NE(server.log().find(c.line), std::string::npos) << server.log();
    const std::string name = fs::path(c.file).filename().string();
    const fs::path aside = asideCopy(dir, name + ".corrupt-");
    EXPECT_EQ(fs::file_size(aside), kSize);
    const fs::path fresh = dir.path() / c.file;  // the notifier writes its queue anew at once
    EXPECT_TRUE(!fs::exists(fresh) || fs::file_size(fresh) < 4096);
    EXPECT_EQ(httpRequest(server.port(), "GET", "/api/health").status, 200);
  }
}

// A kill in the middle of a page-view write left its temporary copy (up to a whole log) for good.
TEST(DataFiles, HalfWrittenCopiesOfBothFilesAreRemovedAtStart) {
  ScratchDir dir;
  const char* const leftovers[] = {"data/.pageviews.toon.tmp-a1B2c3", "data/.messages.toon.tmp-Zz9yX8"};
  const char* const kept[] = {"data/.pageviews.toon.tmp-notours", "data/pageviews.toon.tmp-abcdef",
                              "data/.pageviews.toon.bak"};
  for (const char* name : leftovers) dir.write(name, "views[#9]{path,ip,user_agent,timestamp}:\n  /half");
  for (const char* name : kept) dir.write(name, "someone else's");
  TestServer server(servingFrom(dir));
  ASSERT_TRUE(server.waitForLog("running on"));
  for (const char* name : leftovers) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const char* name : kept) EXPECT_EQ(dir.read(name), "someone else's") << name;
  EXPECT_EQ(server.log().find("Page views not loaded"), std::string::npos) << server.log();
}

// A second server started over a directory that another one serves from: it must read nothing and
// remove nothing. Reading while the first replaces its files once set aside a live page-view file as
// unreadable, and two servers on two ports wrote over each other's messages.
TEST(DataFiles, ASecondServerOverTheSameDataStopsBeforeTouchingIt) {
  ScratchDir dir;
  TestServer first(servingFrom(dir));
  ASSERT_EQ(httpRequest(first.port(), "POST", "/api/contact", kContact).status, 200);
  ASSERT_EQ(httpRequest(first.port(), "GET", "/").status, 200);
  ASSERT_TRUE(viewReachesFile(dir, "/"));
  // The first server's own writes for that view end before the listing is taken.
  ASSERT_TRUE(journalHoldsALine(dir)) << first.log();
  // What a write of the first server in progress looks like: a temporary file beside its target.
  const char* const inFlight = "data/.messages.toon.tmp-Qq1Ww2";
  dir.write(inFlight, "being written");
  const std::string messages = dir.read(kMessages);
  const std::string views = dir.read(kViews);
  const std::string before = listing(dir);

  for (const bool samePort : {false, true}) {
    ServerOptions options = servingFrom(dir);
    options.waitUntilReady = false;
    if (samePort) options.port = std::to_string(first.port());
    TestServer second(options);
    const int status = second.waitExit(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_THAT(second.log(), ::testing::EndsWith(" Data directory in use: another process serves from ./data\n"));
    EXPECT_EQ(second.log().find("TOON"), std::string::npos) << second.log();
  }
  EXPECT_EQ(dir.read(kMessages), messages);
  EXPECT_EQ(dir.read(kViews), views);
  EXPECT_EQ(dir.read(inFlight), "being written");
  EXPECT_EQ(listing(dir), before);
  EXPECT_EQ(httpRequest(first.port(), "GET", "/api/health").status, 200);

  // The hold ends with the process, however it ends.
  first.stop(SIGKILL);
  TestServer next(servingFrom(dir));
  EXPECT_TRUE(next.waitForLog("Loaded 1 message(s)")) << next.log();
  EXPECT_FALSE(fs::exists(dir.path() / inFlight));
}

}  // namespace
