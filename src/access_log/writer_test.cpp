/*
 * Sends answers through a real ResponseWriter into an AccessLog and reads the files back. A line
 * is handed over on the test's own thread but written by the log's writer thread, so a test must
 * flush the log or destroy it before it looks at the file or the counters. The cases cover
 * appending, rotation, a device that refuses writes, a path that cannot be opened and the lines
 * still pending at the end.
 */
#include "access_log/writer.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/capture_sink.hpp"
#include "support/scratch.hpp"

namespace {

using orvane::access_log::AccessLog;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t linesOf(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Answers one request for path through a writer observed by the log.
void answer(AccessLog& log, const std::string& path) {
  // run() returns only once the coroutine has ended, so the captured references stay valid and the
  // line has been handed over when this function returns.
  boost::asio::io_context ioc;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        orvane::testing::CaptureSink sink;
        orvane::server::Request req;
        req.method = "GET";
        req.target = path;
        req.path = path;
        req.remoteAddr = "[2001:db8::7]:5555";
        orvane::server::ResponseWriter w(sink, false);
        w.observe(&log);
        w.write("hello");
        co_await w.finish();
        // Comes after finish(), when the five bytes of "hello" are already counted as the body;
        // the tests look for that 5 in the line.
        w.answered(req);
      },
      [](const std::exception_ptr& e) {
        // Without this an exception in the coroutine would be lost; rethrown, it leaves ioc.run()
        // and fails the test.
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
}

TEST(AccessLog, AppendsOneLinePerAnswerAndReopensAfterARotation) {
  orvane::testing::ScratchDir dir;
  const auto path = dir.path() / "access.log";
  dir.write("access.log", "a line from before\n");
  auto log = AccessLog::open(path);
  ASSERT_TRUE(log) << log.error();
  answer(**log, "/one");
  answer(**log, "/two");
  (*log)->flush();
  const std::string first = readAll(path);
  // rfind with position 0 looks at the start alone. The address has lost the brackets and port it
  // had in remoteAddr.
  EXPECT_EQ(first.rfind("a line from before\n2001:db8::7 - - [", 0), 0U) << first;
  EXPECT_NE(first.find("\"GET /two HTTP/1.1\" 200 5 \"-\" \"-\"\n"), std::string::npos) << first;
  EXPECT_EQ(linesOf(first), 3U);

  // As logrotate does: the file moved away, then SIGUSR1.
  std::filesystem::rename(path, dir.path() / "access.log.1");
  answer(**log, "/three");  // still goes to the moved file: the writer holds it open
  (*log)->flush();
  (*log)->reopen();
  (*log)->flush();
  // The flush before this has waited for the round that reopens the path, so this line can only go
  // to the new file.
  answer(**log, "/four");
  (*log)->flush();
  // The line from before, /one, /two and /three.
  EXPECT_EQ(linesOf(readAll(dir.path() / "access.log.1")), 4U);
  const std::string fresh = readAll(path);
  EXPECT_EQ(linesOf(fresh), 1U);
  // Made by the server: not for others' eyes (the lines hold visitors' addresses).
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
  EXPECT_NE(fresh.find("GET /four "), std::string::npos);
  // Counts what this log wrote, across both files: the line that was there beforehand is not among
  // the four.
  EXPECT_EQ((*log)->linesWritten(), 4U);
  EXPECT_EQ((*log)->linesDropped(), 0U);
}

TEST(AccessLog, AFullDiskDropsLinesAndCountsThem) {
  // Linux's /dev/full opens normally but fails each write with ENOSPC, so open succeeds and the
  // loss shows only in the counters.
  auto log = AccessLog::open("/dev/full");
  ASSERT_TRUE(log) << log.error();
  for (int i = 0; i < 5; ++i) answer(**log, "/x");
  (*log)->flush();
  EXPECT_EQ((*log)->linesWritten(), 0U);
  EXPECT_EQ((*log)->linesDropped(), 5U);
}

TEST(AccessLog, AFileThatCannotBeOpenedIsRefusedWithItsReason) {
  auto log = AccessLog::open("/nonexistent-dir/access.log");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error(), "open /nonexistent-dir/access.log: No such file or directory");
}

TEST(AccessLog, PendingLinesAreWrittenWhenItEnds) {
  orvane::testing::ScratchDir dir;
  {
    auto log = AccessLog::open(dir.path() / "access.log");
    ASSERT_TRUE(log);
    for (int i = 0; i < 100; ++i) answer(**log, "/p");
  }
  // No flush is needed: the destructor at the end of the block joins the writer after its last
  // round.
  EXPECT_EQ(linesOf(readAll(dir.path() / "access.log")), 100U);
}

}  // namespace
