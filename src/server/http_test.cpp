#include "server/http.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "support/capture_sink.hpp"

namespace {

namespace net = boost::asio;
using orvane::server::error_code;
using orvane::server::ResponseWriter;

using orvane::testing::CaptureSink;

struct FramingCase {
  std::string_view name{};
  std::string_view method = "GET";
  int status = 200;
  std::string_view contentLength{};          // the handler's Content-Length, none when empty
  std::string_view buffered{};               // given to write()
  std::vector<std::string_view> streamed{};  // given to stream(), one call each
  std::string_view sentFile{};               // given to sendFile() from a file holding it
  enum { Http11, Http10KeepAlive, Http10Close } version = Http11;
  bool peerGone = false;                     // every write fails
  std::string_view expected{};               // every byte sent; {D} stands for kDate
  bool reusable = true;                      // what finish() reports
};

// Every case sets its own Date, so the expected bytes are fixed.
constexpr std::string_view kDate = "Wed, 16 Dec 2026 08:00:00 GMT";

std::string runCase(const FramingCase& c, bool& reusable) {
  CaptureSink sink(c.peerGone);
  net::io_context ioc;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        ResponseWriter w(sink, c.method == "HEAD");
        if (c.version == FramingCase::Http10KeepAlive) w.http10(true);
        if (c.version == FramingCase::Http10Close) {
          w.http10(false);
          w.closeAfter();
        }
        w.writeHeader(c.status);
        w.header().set("Date", kDate);
        if (!c.contentLength.empty()) w.header().set("Content-Length", c.contentLength);
        if (!c.buffered.empty()) w.write(c.buffered);
        for (std::string_view piece : c.streamed) co_await w.stream(piece);
        if (!c.sentFile.empty()) {
          std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
          if (!file) throw std::runtime_error("no temporary file");
          std::fputs(std::string(c.sentFile).c_str(), file.get());
          std::fflush(file.get());
          co_await w.sendFile(::fileno(file.get()), 0, c.sentFile.size());
        }
        reusable = co_await w.finish();
      },
      [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  return sink.bytes();
}

TEST(ResponseWriter, FramesEachKindOfBody) {
  const FramingCase cases[] = {
      {.name = "buffered", .buffered = "hello",
       .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 5\r\n\r\nhello"},
      {.name = "buffered and empty", .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 0\r\n\r\n"},
      {.name = "streamed with the handler's length", .contentLength = "5", .streamed = {"hel", "lo"},
       .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 5\r\n\r\nhello"},
      {.name = "streamed without a length", .streamed = {"hello", "", "ab"},
       .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5\r\nhello\r\n2\r\nab\r\n0\r\n\r\n"},
      {.name = "file with the handler's length", .contentLength = "5", .sentFile = "hello",
       .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 5\r\n\r\nhello"},
      {.name = "file without a length", .sentFile = "hello",
       .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {.name = "HEAD, buffered", .method = "HEAD", .buffered = "hello",
       .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 5\r\n\r\n"},
      {.name = "HEAD, streamed with the handler's length", .method = "HEAD", .contentLength = "5",
       .streamed = {"hello"}, .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 5\r\n\r\n"},
      {.name = "HEAD, file", .method = "HEAD", .contentLength = "5", .sentFile = "hello",
       .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 5\r\n\r\n"},
      {.name = "204, buffered", .status = 204, .buffered = "dropped",
       .expected = "HTTP/1.1 204 No Content\r\nDate: {D}\r\n\r\n"},
      {.name = "304, streamed", .status = 304, .streamed = {"dropped"},
       .expected = "HTTP/1.1 304 Not Modified\r\nDate: {D}\r\n\r\n"},
      {.name = "304 keeps no Content-Length", .status = 304, .contentLength = "7",
       .expected = "HTTP/1.1 304 Not Modified\r\nDate: {D}\r\n\r\n"},
      {.name = "short body: fewer bytes than promised", .contentLength = "10", .streamed = {"hello"},
       .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 10\r\n\r\nhello", .reusable = false},
      {.name = "more bytes than promised are not sent", .contentLength = "3", .streamed = {"hel", "lo"},
       .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 3\r\n\r\nhel"},
      {.name = "HTTP/1.0 kept open, buffered", .buffered = "hello", .version = FramingCase::Http10KeepAlive,
       .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello"},
      {.name = "HTTP/1.0 kept open, streamed without a length: ends with the connection",
       .streamed = {"hello"}, .version = FramingCase::Http10KeepAlive,
       .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nConnection: close\r\n\r\nhello", .reusable = false},
      {.name = "HTTP/1.0, streamed without a length: ends with the connection", .streamed = {"hel", "lo"},
       .version = FramingCase::Http10Close,
       .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nConnection: close\r\n\r\nhello", .reusable = false},
      {.name = "HTTP/1.0, buffered", .buffered = "hello", .version = FramingCase::Http10Close,
       .expected = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       .reusable = false},
      {.name = "the peer is gone, buffered", .buffered = "hello", .peerGone = true, .reusable = false},
      {.name = "the peer is gone, streamed", .streamed = {"hello"}, .peerGone = true, .reusable = false},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected(c.expected);
    if (const auto at = expected.find("{D}"); at != std::string::npos) expected.replace(at, 3, kDate);
    bool reusable = !c.reusable;
    EXPECT_EQ(runCase(c, reusable), expected);
    EXPECT_EQ(reusable, c.reusable);
  }
}

}  // namespace
