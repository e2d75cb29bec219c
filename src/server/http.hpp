// The request and response types every handler and middleware works with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio {
class thread_pool;  // handlers are given the pool for disk work (server/blocking.hpp runs work on it)
}

namespace orvane::server {

namespace net = boost::asio;
using boost::system::error_code;

// Header fields in arrival (or setting) order; names compare without regard to letter case.
class Headers {
 public:
  // The first value of the field, or the empty text when it is absent.
  [[nodiscard]] std::string_view get(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
  // Replaces every earlier value of the field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // Makes room for count fields at once.
  void reserve(std::size_t count) { fields_.reserve(count); }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;      // as received, compared case-sensitively
  std::string target;      // the request target exactly as in the request line
  std::string path;        // percent-decoded, without the query
  std::string rawQuery;    // after the first '?', still percent-encoded
  std::string remoteAddr;  // "IP:port", an IPv6 address in brackets
  bool secure = false;     // it came over TLS (set by the HTTPS port's handler)
  Headers headers;
  // The protocol the request came in: 10 (HTTP/1.0), 11 (HTTP/1.1) or 20 (HTTP/2).
  int version = 11;
  std::string body;
  // Completes when the client closes its connection while the request is being served; it never
  // completes otherwise, so race it with `||` against the work it should cut short.
  std::function<net::awaitable<void>()> clientGone;
  // The visitor's address without port, as visitorMiddleware found it once for the request (see
  // server::visitorOf); empty until then.
  std::string visitorAddress;

  // Who the visitor is, for everything counted or limited per visitor: visitorAddress, or for a
  // request no visitorMiddleware has seen (one built in-process), the visitor that the default
  // trusted proxies (the loopback addresses) give.
  [[nodiscard]] std::string visitor() const;
};

// Where a response's bytes go: the connection, or a capture in tests.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // moreFollows: more of the answer is sent right after, so the bytes may wait to share a packet.
  virtual net::awaitable<error_code> writeBytes(std::span<const net::const_buffer> buffers, bool moreFollows) = 0;
  // Sends count bytes of the open file fd from offset straight to the peer.
  virtual net::awaitable<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) = 0;

  // A sink that frames the answer itself (an HTTP/2 stream) takes the status and fields through
  // writeHead instead of a head block's bytes, the body's bytes as they are (never in chunks), and
  // endBody after the last of them.
  [[nodiscard]] virtual bool framesAnswer() const { return false; }
  // contentLength: the body's length, or -1 when unknown; bodyFollows: false when the answer ends
  // with its head.
  virtual net::awaitable<error_code> writeHead(int status, const Headers& fields, std::int64_t contentLength,
                                               bool bodyFollows);
  // complete: false when the body is shorter than announced, so the answer must be cut off.
  virtual net::awaitable<error_code> endBody(bool complete);

  // Whether the peer can take more of the body now. A sink that keeps what the peer's window holds
  // back (an HTTP/2 stream) says no while that window is shut or its room is used up; the others
  // always say yes, since their writes wait for the peer themselves.
  [[nodiscard]] virtual bool hasRoom() const { return true; }
  // Completes once hasRoom() holds, or with an error once the answer can go no further.
  virtual net::awaitable<error_code> waitForRoom();
};

class ResponseWriter;

// Told of each answer once it has gone (or could not go): what it was and how many bytes of body
// went. Called on the connection's loop; it must not block.
class AnswerObserver {
 public:
  virtual void answered(const Request& req, const ResponseWriter& w) = 0;

 protected:
  ~AnswerObserver() = default;
};

// The answer being built. A handler sets headers and status, then either appends to the buffered
// body with write() (sent whole, with Content-Length, after the handler returns) or streams with
// stream()/sendFile(), which send the status line and headers on first use: with the handler's
// Content-Length when it set one, else in chunked form.
class ResponseWriter {
 public:
  ResponseWriter(ResponseSink& sink, bool headRequest) : sink_(&sink), head_(headRequest) {
    headers_.reserve(kUsualFields);
  }

  Headers& header() { return headers_; }
  [[nodiscard]] const Headers& header() const { return headers_; }
  // The first call fixes the status; later calls are ignored.
  void writeHeader(int status);
  [[nodiscard]] int status() const { return status_ == 0 ? 200 : status_; }

  void write(std::string_view bytes);
  // The body written so far, for a middleware that recodes it once the handler has returned.
  [[nodiscard]] std::string& bufferedBody() { return body_; }
  // Whether the head has gone out (a streamed body): the answer can no longer change.
  [[nodiscard]] bool headSent() const { return headersSent_; }

  net::awaitable<error_code> stream(std::span<const char> bytes);
  net::awaitable<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count);

  // For a handler that makes its streamed body a piece at a time: whether the peer takes more now,
  // and a wait until it does (which sends the head first). A handler that holds memory for its next
  // piece lets it go while there is no room, so that a client which takes nothing costs nothing.
  [[nodiscard]] bool hasRoom() const;
  net::awaitable<error_code> waitForRoom();

  [[nodiscard]] bool isHead() const { return head_; }
  // The bytes of body that went to the connection (no head, no chunk framing): 0 for HEAD.
  [[nodiscard]] std::uint64_t bodyBytesSent() const { return bodySent_; }

  // The observer is told of this answer when the connection calls answered(), after finish().
  void observe(AnswerObserver* observer) { observer_ = observer; }
  void answered(const Request& req) const {
    if (observer_ != nullptr) observer_->answered(req, *this);
  }
  // Marks the answer as the connection's last ("Connection: close").
  void closeAfter() { closeAfter_ = true; }
  // The request came in HTTP/1.0: a kept connection is announced ("Connection: keep-alive"), since
  // such a client otherwise waits for the close, and a body of unknown length is sent as the
  // connection's last bytes instead of in chunks, which HTTP/1.0 does not know.
  void http10(bool keepAlive) {
    http10_ = true;
    announceKeepAlive_ = keepAlive;
  }

  // Sends whatever is still owed once the handler has returned. Reports whether the connection
  // can carry another request (false after a short streamed body or a failed write).
  net::awaitable<bool> finish();

  // How the body's end is told: by its length (any value from 0), in chunks, or by the close.
  static constexpr std::int64_t kChunked = -1;
  static constexpr std::int64_t kUntilClose = -2;
  // The bytes of the status line and headers for a body of the given length (or kChunked, or
  // kUntilClose).
  [[nodiscard]] std::string headBlock(std::int64_t contentLength);

 private:
  // Room made at once for the fields of most answers (CORS, type, length, dates, caching).
  static constexpr std::size_t kUsualFields = 12;

  net::awaitable<error_code> sendHead(bool bodyFollows);
  net::awaitable<bool> finishFramed();

  ResponseSink* sink_;
  bool head_;
  Headers headers_;
  int status_ = 0;
  std::string body_;
  bool headersSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool closeAfter_ = false;
  bool http10_ = false;
  bool announceKeepAlive_ = false;
  std::int64_t declaredLength_ = -1;
  std::uint64_t streamed_ = 0;
  std::uint64_t bodySent_ = 0;
  AnswerObserver* observer_ = nullptr;
};

using Handler = std::function<net::awaitable<void>(Request&, ResponseWriter&)>;

// Whether a status carries no body by definition (1xx, 204, 304).
[[nodiscard]] bool statusHasNoBody(int status);

}  // namespace orvane::server
