// The page-view file over the server's life: files in other forms taken and rewritten in the writer's
// form, long logs extended byte for byte, and a valid file after every kill.
#include <signal.h>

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

namespace {

namespace fs = std::filesystem;
using orvane::testing::httpRequest;
using orvane::testing::ScratchDir;
using orvane::testing::servingFrom;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;
using orvane::toon::ViewEntry;
using orvane::toon::ViewsPayload;

constexpr const char* kViews = "data/pageviews.toon";

std::string writerText(const ViewsPayload& payload) {
  auto text = orvane::toon::encodeDocument(payload, orvane::toon::kDataFileOptions);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

// The views of the file, or a failure naming the reader's complaint.
ViewsPayload decodeViews(const std::string& text) {
  ViewsPayload payload;
  auto decoded = orvane::toon::decodeDocument(text, payload);
  EXPECT_TRUE(decoded) << decoded.error().message() << "\n" << text.substr(0, 300);
  return payload;
}

// Waits until the file holds count views; gives its text.
std::string waitForCount(const ScratchDir& dir, std::size_t count) {
  const std::string prefix = "views[#" + std::to_string(count) + "]";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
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

// kill -9 at any moment of a write leaves the last complete file: always one the reader takes, never
// fewer views than an earlier round saw, and no half-written copy after the next start.
TEST(PageViewLog, EveryKillLeavesAValidFile) {
  ViewsPayload payload;
  for (int i = 0; i < 30000; ++i) payload.Views.push_back(view(i));
  ScratchDir dir;
  dir.write(kViews, writerText(payload));
  std::size_t seen = payload.Views.size();
  std::mt19937 random(7);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TestServer server(servingFrom(dir));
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
    const ViewsPayload written = decodeViews(dir.read(kViews));
    EXPECT_GE(written.Views.size(), seen);
    EXPECT_EQ(dir.read(kViews), writerText(written));
    seen = written.Views.size();
  }
  EXPECT_GT(seen, payload.Views.size());  // the writes happened while the rounds ran
  TestServer last(servingFrom(dir));
  for (const auto& entry : fs::directory_iterator(dir.path() / "data")) {
    EXPECT_THAT(entry.path().filename().string(), testing::Not(testing::HasSubstr(".tmp-")));
  }
}

}  // namespace
