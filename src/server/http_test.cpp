/*
 * Drives ResponseWriter through a table of answers and compares the bytes that reach the sink with
 * the text expected. A case says what a handler sets and sends; runCase plays that handler in a
 * coroutine on its own io_context and returns what was collected by CaptureSink, or by FramedSink
 * when the sink does the framing. The writer's verdict on reuse and its count of body bytes come
 * back through reference parameters, so they are to be read only after runCase has returned.
 * bodyOf takes the body out of the expected text to give the count to compare with.
 */
#include "server/http.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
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

// The cases use designated initializers, which must follow the order of these fields; moving a
// field means reordering the cases that name it. Fields left out keep the defaults here: a GET
// answered 200 over HTTP/1.1 on a connection that stays reusable.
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
  bool framed = false;                       // the sink frames the answer itself (as HTTP/2 does)
};

// What a sink that frames answers itself is given, as text: "[status length body|end]" for the
// head, the body's bytes as they come, "[end]" or "[cut]" for the end of the body.
class FramedSink final : public orvane::server::ResponseSink {
 public:
  [[nodiscard]] bool framesAnswer() const override { return true; }
  // The header fields are not recorded, so framed cases check only the status, the length and
  // whether a body follows. A length of -1 stands for one that is not known, as in "[200 -1
  // body]".
  net::awaitable<error_code> writeHead(int status, const orvane::server::Headers&, std::int64_t contentLength,
                                       bool bodyFollows) override {
    bytes_ += "[" + std::to_string(status) + " " + std::to_string(contentLength) + (bodyFollows ? " body]" : " end]");
    co_return error_code{};
  }
  net::awaitable<error_code> writeBytes(std::span<const net::const_buffer> buffers, bool) override {
    for (const auto& buffer : buffers) bytes_.append(static_cast<const char*>(buffer.data()), buffer.size());
    co_return error_code{};
  }
  net::awaitable<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    std::string piece(count, '\0');
    // pread takes its own offset and ignores the descriptor's position, which runCase has left at
    // the end of the file by writing to it. Only the bytes really read are recorded, so a short
    // read shows up as a difference in the text.
    const ssize_t got = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(offset));
    bytes_.append(piece.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    co_return error_code{};
  }
  net::awaitable<error_code> endBody(bool complete) override {
    bytes_ += complete ? "[end]" : "[cut]";
    co_return error_code{};
  }
  [[nodiscard]] const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Every case sets its own Date, so the expected bytes are fixed.
constexpr std::string_view kDate = "Wed, 16 Dec 2026 08:00:00 GMT";

// The coroutine holds the locals and both results by reference. That works because run() comes
// back only after the coroutine has ended, while they are all still alive.
std::string runCase(const FramingCase& c, bool& reusable, std::uint64_t& bodyBytes) {
  CaptureSink capture(c.peerGone);
  FramedSink framed;
  // The cast gives both branches a common type, so the conditional yields a reference to one of
  // the two sinks and copies neither.
  orvane::server::ResponseSink& sink = c.framed ? static_cast<orvane::server::ResponseSink&>(framed) : capture;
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
        // The status is set before the header fields, yet Date and Content-Length still reach the
        // head: nothing is sent until the first stream() or sendFile(), or else finish().
        w.writeHeader(c.status);
        w.header().set("Date", kDate);
        if (!c.contentLength.empty()) w.header().set("Content-Length", c.contentLength);
        if (!c.buffered.empty()) w.write(c.buffered);
        // One call for each piece, since the split shows in the chunks: "hello", "" and "ab" give
        // chunks of 5 and 2. The empty piece must add none, because a chunk of size 0 would end
        // the body.
        for (std::string_view piece : c.streamed) co_await w.stream(piece);
        if (!c.sentFile.empty()) {
          std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
          if (!file) throw std::runtime_error("no temporary file");
          std::fputs(std::string(c.sentFile).c_str(), file.get());
          // sendFile reads through the descriptor, so the text must leave the stdio buffer first
          // or the file would look empty.
          std::fflush(file.get());
          co_await w.sendFile(::fileno(file.get()), 0, c.sentFile.size());
        }
        reusable = co_await w.finish();
        bodyBytes = w.bodyBytesSent();
      },
      [](const std::exception_ptr& e) {
        // Thrown from the completion handler, the exception leaves ioc.run() and fails the test
        // instead of being lost in the coroutine.
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  return c.framed ? framed.bytes() : capture.bytes();
}

// The body's bytes in what was sent: after the head, out of their chunks; a framed sink's without
// the bracketed head and end.
std::string bodyOf(std::string_view sent, bool framed) {
  std::string body;
  if (framed) {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (sent[i] == '[') {
        // Lands on the closing bracket, and the loop's own step moves past it. This relies on
        // bodies that contain no '[' themselves.
        i = sent.find(']', i);
      } else {
        body.push_back(sent[i]);
      }
    }
    return body;
  }
  const auto headEnd = sent.find("\r\n\r\n");
  // Nothing sent, as when the peer is gone, has no head and so counts as an empty body.
  if (headEnd == std::string_view::npos) return body;
  std::string_view rest = sent.substr(headEnd + 4);
  if (sent.substr(0, headEnd).find("Transfer-Encoding: chunked") == std::string_view::npos) return std::string(rest);
  while (!rest.empty()) {
    const auto lineEnd = rest.find("\r\n");
    const std::size_t size = std::stoul(std::string(rest.substr(0, lineEnd)), nullptr, 16);
    body.append(rest.substr(lineEnd + 2, size));
    // Drops the size line, the data and the line end after each. For "5\r\nhello\r\n" that is 1 +
    // 2 + 5 + 2 = 10 bytes; the last chunk, "0\r\n\r\n", takes 5 and empties the rest, which ends
    // the loop.
    rest.remove_prefix(std::min(rest.size(), lineEnd + 2 + size + 2));
  }
  return body;
}

TEST(ResponseWriter, FramesEachKindOfBody) {
  // A connection is reusable only if the client can tell where the body ended. Five bytes after a
  // promise of 10 leave it waiting, so the connection is lost; with 3 promised, the surplus "lo"
  // is dropped and the connection survives. HTTP/1.0 has no chunks, so a stream of unknown length
  // ends by closing, even where keep-alive was asked for.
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
      // A sink that frames the answer itself gets the length, never chunks, and the body's end.
      {.name = "framed, buffered", .buffered = "hello", .expected = "[200 5 body]hello[end]", .framed = true},
      {.name = "framed, buffered and empty", .expected = "[200 0 end]", .framed = true},
      {.name = "framed, streamed without a length", .streamed = {"hello", "ab"},
       .expected = "[200 -1 body]helloab[end]", .framed = true},
      {.name = "framed, file with the handler's length", .contentLength = "5", .sentFile = "hello",
       .expected = "[200 5 body]hello[end]", .framed = true},
      {.name = "framed, HEAD", .method = "HEAD", .buffered = "hello", .expected = "[200 5 end]", .framed = true},
      {.name = "framed, 304", .status = 304, .streamed = {"dropped"}, .expected = "[304 -1 end]", .framed = true},
      {.name = "framed, short body: cut off", .contentLength = "10", .streamed = {"hello"},
       .expected = "[200 10 body]hello[cut]", .reusable = false, .framed = true},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected(c.expected);
    // Framed cases and those with the peer gone have no {D}, and their text is used as it is.
    if (const auto at = expected.find("{D}"); at != std::string::npos) expected.replace(at, 3, kDate);
    // Both results start with values that no case expects, so a run that never sets them fails the
    // checks below.
    bool reusable = !c.reusable;
    std::uint64_t bodyBytes = 12345;
    EXPECT_EQ(runCase(c, reusable, bodyBytes), expected);
    EXPECT_EQ(reusable, c.reusable);
    // What the access log and the metrics count as sent: the body's bytes alone.
    EXPECT_EQ(bodyBytes, bodyOf(expected, c.framed).size());
  }
}

}  // namespace
