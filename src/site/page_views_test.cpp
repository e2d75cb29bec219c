// The page-view log: the file's exact text, loading, setting aside and concurrent views.
#include "site/page_views.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support/scratch.hpp"
#include "storage/time_text.hpp"
#include "views/view_record.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::site::PageViewLog;
using orvane::testing::readText;
using orvane::views::ViewEntry;
using orvane::views::ViewsPayload;

// Drives a PageViewLog against a real file in a scratch directory and compares what reaches the
// disk with the views handed in. The usual order is to construct the log, call load(), add views
// with trackView() and then wait in Flush(), since a separate thread writes the file and it may
// lag behind until then. Results are read back as raw text or decoded into a ViewsPayload. Stamps
// come from the clock, so expected values borrow them from the decoded file. A recording observer
// checks the same views as they pass through the log.
void writeText(const fs::path& path, std::string_view text) {
  // The write below passes an explicit length, so embedded NULs survive; trunc drops whatever an
  // earlier case left in the file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A failed decode is reported without stopping the caller, which still gets the payload as the
// decoder left it. Check the number of views with ASSERT before indexing into it.
ViewsPayload decodeFile(const fs::path& path) {
  ViewsPayload payload;
  auto decoded = orvane::views::decodeDocument(readText(path), payload);
  EXPECT_TRUE(decoded) << decoded.error().message();
  return payload;
}

// Gives the reference text for a whole log. After a failed encoding it returns an empty string, so
// the caller has something to compare and the failure is already reported.
std::string encodeWhole(const ViewsPayload& payload) {
  auto text = orvane::views::encodeDocument(payload, orvane::toon::kDataFileOptions);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

class PageViewLogTest : public testing::Test {
 protected:
  // Creates only the directory, so a test starts with no log file unless it writes one.
  void SetUp() override { fs::create_directories(dir_ / "data"); }

  // Members are initialised in the order they are declared, and each path is built from the member
  // above it, so this order must stay.
  orvane::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  const fs::path file_ = dir_ / "data" / "pageviews.toon";
};

TEST(WritableText, EscapesOnlyTheControlsTheWriterRefuses) {
  // The inputs are std::string so that a case can hold a NUL: the length 4 keeps "/a\0b" whole,
  // and it becomes "/a%00b". Tab, line feed, carriage return, DEL, UTF-8 bytes and "%" itself must
  // pass unchanged.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/plain path", "/plain path"},
      {std::string("/a\0b", 4), "/a%00b"},
      {"bell\a", "bell%07"},
      {"esc\x1B[", "esc%1B["},
      {"\x0B\x0C\x1F", "%0B%0C%1F"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {"del\x7F \xC3\xA9", "del\x7F \xC3\xA9"},
      {"100%", "100%"},
  };
  for (const auto& c : cases) {
    // PrintToString shows control characters as escapes, which keeps a failure message readable.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(orvane::site::writableText(c.in), c.out);
  }
}

TEST(MaskedAddress, ZeroesTheHostPartAndDropsThePort) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"203.0.113.77:5123", "203.0.113.0"},
      {"203.0.113.77", "203.0.113.0"},
      {"[2001:db8:abcd:12::1]:443", "2001:db8:abcd::"},
      {"2001:db8:abcd:ffff:1:2:3:4", "2001:db8:abcd::"},
      {"[::ffff:198.51.100.9]:80", "198.51.100.0"},
      {"[fe80::1%eth0]:80", "fe80::"},
      {"[::1]:8080", "::"},
      {"not an address", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(orvane::site::maskedAddress(c.in), c.out);
  }
}

// Views recorded while old rows are removed wait and go in after the kept ones; rows that read no time
// stamp are kept.
TEST_F(PageViewLogTest, ViewsRecordedDuringARemovalFollowTheKeptRows) {
  ViewsPayload old;
  for (int i = 0; i < 2000; ++i) old.Views.push_back({"/old/" + std::to_string(i), "10.0.0.1:1", "ua", "2020-01-01T00:00:00Z"});
  old.Views.push_back({"/odd", "10.0.0.2:1", "ua", "yesterday"});
  old.Views.push_back({"/recent", "10.0.0.3:1", "ua", orvane::storage::rfc3339(std::time(nullptr) - 3600)});
  writeText(file_, encodeWhole(old));
  PageViewLog log(file_);
  log.setKeepDays(30);
  log.load();
  for (int i = 0; i < 50; ++i) log.trackView("/new/" + std::to_string(i), "192.0.2.1:9", "ua");
  auto removed = log.removeOldViews();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(log.size(), 52u);
  ASSERT_TRUE(log.flush());
  const ViewsPayload now = decodeFile(file_);
  ASSERT_EQ(now.Views.size(), 52u);
  EXPECT_EQ(now.Views[0], old.Views[2000]);
  EXPECT_EQ(now.Views[1], old.Views[2001]);
  EXPECT_EQ(now.Views[51].Path, "/new/49");
  EXPECT_EQ(readText(file_), encodeWhole(now));
  auto again = log.removeOldViews();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// A flood of views while a removal runs: every one of them is in the file afterwards, in order.
TEST_F(PageViewLogTest, AFloodDuringARemovalLosesNoView) {
  ViewsPayload old;
  for (int i = 0; i < 100000; ++i) old.Views.push_back({"/old", "10.0.0.1:1", "ua", "2020-01-01T00:00:00Z"});
  writeText(file_, encodeWhole(old));
  PageViewLog log(file_);
  log.setKeepDays(30);
  log.load();
  // Fewer than the backlog's bound holds, so that none is dropped.
  std::atomic<int> tracked{0};
  std::thread flood([&] {
    for (int i = 0; i < 300000; ++i) log.trackView("/new/" + std::to_string(tracked.fetch_add(1)), "192.0.2.1:9", "ua");
  });
  auto removed = log.removeOldViews();
  flood.join();
  ASSERT_TRUE(removed) << removed.error().message();
  log.trackView("/last", "192.0.2.1:9", "ua");
  ASSERT_TRUE(log.flush());
  const ViewsPayload now = decodeFile(file_);
  ASSERT_EQ(now.Views.size(), static_cast<std::size_t>(tracked.load()) + 1);
  for (int i = 0; i < tracked.load(); ++i) ASSERT_EQ(now.Views[static_cast<std::size_t>(i)].Path, "/new/" + std::to_string(i));
  EXPECT_EQ(now.Views.back().Path, "/last");
}

TEST_F(PageViewLogTest, FileIsExactlyTheDocumentOfTheWholeLog) {
  const struct {
    const char* path;
    const char* ip;
    const char* agent;
  } views[] = {
      {"/", "127.0.0.1:40000", "curl/8.0"},
      {"/a file.html", "[::1]:40001", ""},
      {"/x,y", "127.0.0.1:40002", "Mozilla/5.0 (X11; Linux), like Gecko"},
      {"/true", "127.0.0.1:40003", "-dash \"quoted\" back\\slash"},
  };
  PageViewLog log(file_);
  log.load();
  ViewsPayload expected;
  for (const auto& v : views) {
    log.trackView(v.path, v.ip, v.agent);
    ASSERT_TRUE(log.flush());
    const ViewsPayload written = decodeFile(file_);
    ASSERT_EQ(written.Views.size(), expected.Views.size() + 1);
    expected.Views.push_back({v.path, v.ip, v.agent, written.Views.back().Timestamp});
    // Built from the rows kept in memory, the file must equal the writer's text for the whole log.
    EXPECT_EQ(readText(file_), encodeWhole(expected));
  }
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  for (const ViewEntry& view : expected.Views) EXPECT_TRUE(std::regex_match(view.Timestamp, stamp)) << view.Timestamp;
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(log.size(), 4u);
}

TEST_F(PageViewLogTest, ControlCharactersAreKeptAsPercentEscapes) {
  PageViewLog log(file_);
  log.load();
  log.trackView(std::string("/bell\a", 6), "127.0.0.1:1", "agent\x1B");
  log.trackView("/after", "127.0.0.1:2", "");
  ASSERT_TRUE(log.flush());
  const ViewsPayload written = decodeFile(file_);
  ASSERT_EQ(written.Views.size(), 2u);
  EXPECT_EQ(written.Views[0].Path, "/bell%07");
  EXPECT_EQ(written.Views[0].UserAgent, "agent%1B");
  EXPECT_EQ(written.Views[1].Path, "/after");
}

TEST_F(PageViewLogTest, LoadedViewsAreKeptAndExtended) {
  const std::string premade =
      "views[#2]{path,ip,user_agent,timestamp}:\n"
      "  /old,\"10.0.0.1:5\",Agent/1,\"2025-01-02T03:04:05+07:00\"\n"
      "  \"/with, comma\",\"10.0.0.2:6\",\"\",\"2025-01-02T03:04:06+07:00\"";
  writeText(file_, premade);
  PageViewLog log(file_);
  log.load();
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(readText(file_), premade);  // loading writes nothing
  log.trackView("/new", "127.0.0.1:7", "");
  ASSERT_TRUE(log.flush());
  const std::string text = readText(file_);
  EXPECT_TRUE(text.starts_with("views[#3]{path,ip,user_agent,timestamp}:\n" + premade.substr(premade.find('\n') + 1) +
                               "\n  /new,\"127.0.0.1:7\",\"\",\""))
      << text;
  EXPECT_EQ(decodeFile(file_).Views.size(), 3u);
}

TEST_F(PageViewLogTest, BlankAndMissingFilesGiveAnEmptyLogWithoutSettingAside) {
  const char* const contents[] = {"", " \n\n\t", "views[#0]:", nullptr};
  for (const char* content : contents) {
    SCOPED_TRACE(content ? testing::PrintToString(std::string(content)) : "missing");
    if (content != nullptr) {
      writeText(file_, content);
    } else {
      fs::remove(file_);
    }
    testing::internal::CaptureStderr();
    {
      PageViewLog log(file_);
      log.load();
      EXPECT_EQ(log.size(), 0u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fs::exists(file_), content != nullptr);
    for (const auto& entry : fs::directory_iterator(dir_ / "data")) {
      EXPECT_THAT(entry.path().filename().string(), testing::Not(testing::HasSubstr("corrupt")));
    }
  }
}

TEST_F(PageViewLogTest, UnloadableFileIsSetAsideWithAWarning) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"row width", "views[#1]{path,ip,user_agent,timestamp}:\n  /a,b"},
      {"count", "views[#2]{path,ip,user_agent,timestamp}:\n  /a,\"1:2\",x,\"t\""},
      {"not a view list", "messages[#0]:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "data");
    fs::create_directories(dir_ / "data");
    writeText(file_, c.content);
    testing::internal::CaptureStderr();
    PageViewLog log(file_);
    log.load();
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.size(), 0u);
    EXPECT_FALSE(fs::exists(file_));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir_ / "data")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(pageviews\.toon\.corrupt-\d{8}T\d{6})")));
    EXPECT_EQ(readText(aside[0]), c.content);
    EXPECT_THAT(warning, testing::HasSubstr("\u26A0\uFE0F  Page views not loaded: "));
    EXPECT_THAT(warning, testing::HasSubstr(file_.string() + " to " + aside[0].string() + "\n"));

    log.trackView("/first", "127.0.0.1:1", "");
    ASSERT_TRUE(log.flush());
    EXPECT_EQ(decodeFile(file_).Views.size(), 1u);
    EXPECT_EQ(readText(aside[0]), c.content);
  }
}

TEST_F(PageViewLogTest, FailedWriteKeepsViewsForTheNextWrite) {
  PageViewLog log(file_);
  log.load();
  // A plain file where the data directory should be: no write can succeed, whoever runs the test.
  fs::remove_all(dir_ / "data");
  writeText(dir_ / "data", "");
  log.trackView("/one", "127.0.0.1:1", "");
  auto failed = log.flush();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::not_a_directory);
  fs::remove(dir_ / "data");
  fs::create_directories(dir_ / "data");
  log.trackView("/two", "127.0.0.1:2", "");
  ASSERT_TRUE(log.flush());
  const ViewsPayload written = decodeFile(file_);
  ASSERT_EQ(written.Views.size(), 2u);
  EXPECT_EQ(written.Views[0].Path, "/one");
  EXPECT_EQ(written.Views[1].Path, "/two");
}

TEST_F(PageViewLogTest, ConcurrentViewsEachReachTheFileOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  PageViewLog log(file_);
  log.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) {
        log.trackView("/t" + std::to_string(t) + "/" + std::to_string(i), "127.0.0.1:" + std::to_string(t), "");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(log.flush());
  const ViewsPayload written = decodeFile(file_);
  ASSERT_EQ(written.Views.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::string> paths;
  for (const ViewEntry& view : written.Views) paths.insert(view.Path);
  EXPECT_EQ(paths.size(), written.Views.size());
  for (std::size_t i = 1; i < written.Views.size(); ++i) {
    EXPECT_LE(written.Views[i - 1].Timestamp, written.Views[i].Timestamp);  // same zone: text order is time order
  }
}

// Collects what the log hands its observer, one "path|ip|agent|stamp" line per view.
class RecordingObserver final : public orvane::views::ViewObserver {
 public:
  void onView(std::string_view path, std::string_view remoteAddr, std::string_view userAgent,
              std::string_view timestamp, std::string_view /*visitor*/) override {
    std::lock_guard lock(mu_);
    seen_.push_back(std::string(path) + "|" + std::string(remoteAddr) + "|" + std::string(userAgent) + "|" +
                    std::string(timestamp));
  }
  void onLoadDiscarded() override {
    std::lock_guard lock(mu_);
    seen_.clear();
    ++discarded_;
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int discarded() const { return discarded_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  int discarded_ = 0;
};

TEST_F(PageViewLogTest, ObserverSeesEveryLoadedRowThenEveryRecordedView) {
  writeText(file_,
            "views[#2]{path,ip,user_agent,timestamp}:\n"
            "  /old,\"10.0.0.1:5\",\"Agent, 1\",\"2025-01-02T03:04:05+07:00\"\n"
            "  \"/q\\\"x\",\"[::1]:6\",\"\",\"2025-01-02T03:04:06+07:00\"");
  RecordingObserver observer;
  PageViewLog log(file_);
  log.setObserver(&observer);
  log.load();
  EXPECT_THAT(observer.seen(), testing::ElementsAre("/old|10.0.0.1:5|Agent, 1|2025-01-02T03:04:05+07:00",
                                                    "/q\"x|[::1]:6||2025-01-02T03:04:06+07:00"));
  log.trackView("/new", "127.0.0.1:7", "curl/8");
  ASSERT_TRUE(log.flush());
  const ViewsPayload written = decodeFile(file_);
  ASSERT_EQ(written.Views.size(), 3u);
  const auto seen = observer.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], "/new|127.0.0.1:7|curl/8|" + written.Views[2].Timestamp);
  EXPECT_EQ(observer.discarded(), 0);
}

TEST_F(PageViewLogTest, ObserverKeepsNoViewOfARefusedFile) {
  writeText(file_, "views[#3]{path,ip,user_agent,timestamp}:\n  /a,\"1:2\",x,\"t\"\n  /b,\"1:2\",x,\"t\"");
  RecordingObserver observer;
  testing::internal::CaptureStderr();
  PageViewLog log(file_);
  log.setObserver(&observer);
  log.load();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_THAT(observer.seen(), testing::IsEmpty());
  log.trackView("/first", "127.0.0.1:1", "");
  EXPECT_EQ(observer.seen().size(), 1u);
}

// A file system of its own for a test (tmpfs of the given size), unmounted at the end; mounted()
// is false, with the reason, where the test may not mount one (no CAP_SYS_ADMIN).
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at_);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      reason_ = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }

  // Fills what room is left with one file.
  void fill() {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  // Gives back bytes of the filler (all of it when bytes is larger).
  void free(std::uintmax_t bytes) {
    const fs::path filler = at_ / "filler";
    const std::uintmax_t size = fs::file_size(filler);
    fs::resize_file(filler, size > bytes ? size - bytes : 0);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string reason_;
};

// Waits (up to the deadline) until the file's text holds needle.
bool fileHolds(const fs::path& file, const std::string& needle, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  do {
    std::error_code ec;
    if (fs::exists(file, ec) && readText(file).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// A full disk and a flood: the views that wait are bounded (here 8 KiB of rows), the oldest dropped
// and counted in the line that says writes succeed again. Once the disk has room, a view answered
// then reaches the file within 2 s, behind the views that waited, in order; when only part of the
// backlog fits, what fits is written first and the rest follows once there is room for it.
TEST_F(PageViewLogTest, AFullDiskBoundsTheWaitingViewsAndWritesResumeAsSoonAsThereIsRoom) {
  SmallDisk disk(dir_ / "disk", "1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  fs::create_directories(dir_ / "disk" / "data");
  const fs::path file = dir_ / "disk" / "data" / "pageviews.toon";
  constexpr std::size_t kBound = 8 * 1024;
  PageViewLog log(file, kBound);
  log.load();
  log.trackView("/first", "127.0.0.1:1", "agent");
  ASSERT_TRUE(log.flush());
  disk.fill();

  testing::internal::CaptureStderr();
  const std::string padding(60, 'p');
  for (int i = 0; i < 300; ++i) log.trackView("/full/" + std::to_string(i) + "/" + padding, "127.0.0.1:2", "agent");
  EXPECT_FALSE(log.flush());
  EXPECT_LT(log.size(), 301u) << "no view was dropped";
  const std::size_t kept = log.size() - 1;
  EXPECT_LE(kept * 100, kBound + 200);

  disk.free(200 * 1024);
  const auto answered = std::chrono::steady_clock::now();
  log.trackView("/after-room", "127.0.0.1:3", "agent");
  EXPECT_TRUE(fileHolds(file, "/after-room", std::chrono::milliseconds(2000)));
  EXPECT_LE(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(2100));
  ASSERT_TRUE(log.flush());
  const std::string said = testing::internal::GetCapturedStderr();

  const ViewsPayload written = decodeFile(file);
  ASSERT_EQ(written.Views.size(), kept + 2);
  EXPECT_EQ(written.Views.front().Path, "/first");
  for (std::size_t i = 0; i < kept; ++i) {
    EXPECT_EQ(written.Views[1 + i].Path, "/full/" + std::to_string(300 - kept + i) + "/" + padding) << i;
  }
  EXPECT_EQ(written.Views.back().Path, "/after-room");
  EXPECT_EQ(readText(file), encodeWhole(written));
  EXPECT_NE(said.find("Page views written to " + file.string() + " again: " + std::to_string(kept + 2) + " views; " +
                      std::to_string(300 - kept) + " views were dropped, the oldest of those that waited past 8192 bytes\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("Page views not written"), said.rfind("Page views not written")) << said;

  // Part of a backlog fits: it goes first, in order, and the rest once there is room.
  disk.fill();
  PageViewLog wide(dir_ / "disk" / "data" / "wide.toon", std::size_t{1} << 20);
  wide.load();
  disk.free(70 * 1024);  // the first write makes the file (a page or two)
  wide.trackView("/w/first", "127.0.0.1:4", "agent");
  ASSERT_TRUE(wide.flush());
  disk.fill();
  for (int i = 0; i < 1000; ++i) wide.trackView("/w/" + std::to_string(i) + "/" + padding, "127.0.0.1:4", "agent");
  EXPECT_FALSE(wide.flush());
  disk.free(64 * 1024 + 32 * 1024);  // some 300 of the 1,000 views of 100 bytes
  EXPECT_TRUE(fileHolds(dir_ / "disk" / "data" / "wide.toon", "/w/100/", std::chrono::milliseconds(3000)));
  const ViewsPayload part = decodeFile(dir_ / "disk" / "data" / "wide.toon");
  EXPECT_GT(part.Views.size(), 100u);
  EXPECT_LT(part.Views.size(), 1001u);
  for (std::size_t i = 1; i < part.Views.size(); ++i) {
    EXPECT_EQ(part.Views[i].Path, "/w/" + std::to_string(i - 1) + "/" + padding) << i;
  }
  disk.free(std::uintmax_t{1} << 30);
  ASSERT_TRUE(wide.flush());
  const ViewsPayload all = decodeFile(dir_ / "disk" / "data" / "wide.toon");
  ASSERT_EQ(all.Views.size(), 1001u);
  EXPECT_EQ(all.Views.back().Path, "/w/999/" + padding);
}

}  // namespace
