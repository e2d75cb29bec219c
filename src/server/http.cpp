// Header fields and the response writer shared by the connection loop and the handlers.
#include "server/http.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <tuple>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "server/client_address.hpp"
#include "server/http_date.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"

namespace orvane::server {

// A visitorAddress that is already filled in wins; only when it is empty is the answer worked out
// from remoteAddr and the headers, with a default-constructed TrustedProxies.
std::string Request::visitor() const {
  if (!visitorAddress.empty()) return visitorAddress;
  return visitorOf(remoteAddr, headers, TrustedProxies());
}

namespace {

using text::equalsIgnoreCase;

// What a head holds besides its fields: the status line, Date, the length or chunked framing,
// Connection and the closing blank line.
constexpr std::size_t kHeadRoomBeyondFields = 160;

// The length a handler declared, or -1 when it declared none (or no number).
std::int64_t declaredLength(std::string_view text) { return text::parseWhole<std::int64_t>(text).value_or(-1); }

}  // namespace

// The first field of that name wins, in the order they were added. A missing field and one with an
// empty value both give an empty view; has() tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (equalsIgnoreCase(field.first, name)) return true;
  }
  return false;
}

// Replaces every field of that name, whatever its letter case, with a single one that goes to the
// end of the list.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

// Keeps fields of the same name, so a repeated one such as Set-Cookie goes out as separate lines.
void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
}

void Headers::remove(std::string_view name) {
  // Most calls come from set() for a field that is not there yet: one look, and no pass that moves.
  const auto named = [&](const auto& field) { return equalsIgnoreCase(field.first, name); };
  const auto first = std::find_if(fields_.begin(), fields_.end(), named);
  // Nothing before the first match has to move, so the pass starts there; the remaining fields
  // keep their order.
  if (first != fields_.end()) fields_.erase(std::remove_if(first, fields_.end(), named), fields_.end());
}

bool statusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The writer calls this only when framesAnswer() is true, so a sink that answers true there has to
// override it; otherwise its answers fail with operation_not_supported.
net::awaitable<error_code> ResponseSink::writeHead(int, const Headers&, std::int64_t, bool) {
  co_return error_code(boost::system::errc::operation_not_supported, boost::system::generic_category());
}

net::awaitable<error_code> ResponseSink::endBody(bool) { co_return error_code{}; }

net::awaitable<error_code> ResponseSink::waitForRoom() { co_return error_code{}; }

// The first status set stays and later calls are ignored; 0 stands for not set yet.
void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::write(std::string_view bytes) {
  assert(!headersSent_ && "buffered writes cannot follow a streamed body");
  body_.append(bytes);
}

// Builds the whole HTTP/1.1 head. A contentLength of 0 or more writes Content-Length, kChunked
// writes Transfer-Encoding, and another negative value writes neither, leaving the close to end
// the body.
std::string ResponseWriter::headBlock(std::int64_t contentLength) {
  const int code = status();
  // Room for every field at once: a head that outgrew a guess would be copied while it is built.
  std::size_t room = kHeadRoomBeyondFields;
  // The 4 is the ": " and the CR LF around each field: "ETag" with a 10-byte value takes 4 + 10 +
  // 4 = 18 bytes.
  for (const auto& [name, value] : headers_.fields()) room += name.size() + value.size() + 4;
  std::string out;
  out.reserve(room);
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  // Every piece goes in by its length: no piece's end is searched for.
  const auto put = [&out](std::string_view piece) { out.append(piece.data(), piece.size()); };
  put("HTTP/1.1 ");
  text::appendDecimal(out, code);
  out.push_back(' ');
  put({reason.data(), reason.size()});
  put("\r\n");
  bool hasDate = false;
  for (const auto& [name, value] : headers_.fields()) {
    // The framing lines come from contentLength alone, further down; a handler's own copy beside
    // them could contradict how the body is really sent.
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding")) continue;
    if (equalsIgnoreCase(name, "Date")) hasDate = true;
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }
  if (!hasDate) {
    put("Date: ");
    put(httpDate());
    put("\r\n");
  }
  if (!statusHasNoBody(code)) {
    if (contentLength >= 0) {
      put("Content-Length: ");
      text::appendDecimal(out, contentLength);
      put("\r\n");
    } else if (contentLength == kChunked) {
      put("Transfer-Encoding: chunked\r\n");
    }
  }
  if (closeAfter_) {
    put("Connection: close\r\n");
  } else if (announceKeepAlive_) {
    put("Connection: keep-alive\r\n");
  }
  put("\r\n");
  return out;
}

// Fixes the body's framing from the fields as they stand now, so later changes to them have no
// effect. headersSent_ is set before the first wait, so a failed write never leads to a second
// head.
net::awaitable<error_code> ResponseWriter::sendHead(bool bodyFollows) {
  headersSent_ = true;
  declaredLength_ = declaredLength(headers_.get("Content-Length"));
  // Such a sink gets the status and fields unformatted, and the caller's bodyFollows is replaced
  // by what the method and status allow.
  if (sink_->framesAnswer()) {
    bodyFollows = !head_ && !statusHasNoBody(status());
    error_code ec = co_await sink_->writeHead(status(), headers_, declaredLength_, bodyFollows);
    if (ec) failed_ = true;
    co_return ec;
  }
  // With status 200 on a GET, "Content-Length: 500" gives plain framing of 500 bytes, and no such
  // field gives -1 and so chunks.
  chunked_ = declaredLength_ < 0 && !statusHasNoBody(status()) && !head_;
  if (declaredLength_ < 0 && !chunked_ && !statusHasNoBody(status())) {
    // HEAD without a declared length: nothing follows the headers, so the connection stays usable.
    declaredLength_ = 0;
  }
  std::int64_t framing = chunked_ ? kChunked : declaredLength_;
  // HTTP/1.0 has no chunked coding, so the end of the connection marks the end of the body.
  // closeAfter_ must be set before headBlock(), which reads it for the Connection line.
  if (chunked_ && http10_) {
    chunked_ = false;
    closeAfter_ = true;
    framing = kUntilClose;
  }
  const std::string block = headBlock(framing);
  const net::const_buffer buffers[] = {net::buffer(block)};
  bodyFollows = bodyFollows && !head_ && !statusHasNoBody(status());
  error_code ec = co_await sink_->writeBytes(buffers, bodyFollows);
  if (ec) failed_ = true;
  co_return ec;
}

// On a sink that frames answers there is no room until the head is out; waitForRoom() sends it, so
// a caller that waits gets past this.
bool ResponseWriter::hasRoom() const {
  if (!sink_->framesAnswer()) return true;
  return headersSent_ && !failed_ && sink_->hasRoom();
}

net::awaitable<error_code> ResponseWriter::waitForRoom() {
  if (failed_) co_return error_code(boost::asio::error::broken_pipe);
  if (!sink_->framesAnswer()) co_return error_code{};
  if (!headersSent_) {
    if (error_code ec = co_await sendHead(true)) co_return ec;
  }
  co_return co_await sink_->waitForRoom();
}

net::awaitable<error_code> ResponseWriter::stream(std::span<const char> bytes) {
  if (failed_) co_return error_code(boost::asio::error::broken_pipe);
  if (!headersSent_) {
    if (error_code ec = co_await sendHead(!bytes.empty())) co_return ec;
  }
  // An empty piece must stop here: as a chunk, its size of 0 would end the body early.
  if (head_ || statusHasNoBody(status()) || bytes.empty()) co_return error_code{};
  if (chunked_) {
    // The chunk size is hexadecimal: 26 bytes give "1a". The buffers only point at this string, so
    // it has to live until the write is done.
    const std::string size = fmt::format("{:x}\r\n", bytes.size());
    const net::const_buffer buffers[] = {net::buffer(size), net::buffer(bytes.data(), bytes.size()),
                                         net::buffer("\r\n", 2)};
    error_code ec = co_await sink_->writeBytes(buffers, false);
    if (ec) failed_ = true;
    if (!ec) bodySent_ += bytes.size();
    co_return ec;
  }
  // Refused before anything is written, and failed_ stays unset: with 10 declared and 8 streamed,
  // 3 more bytes are refused but 2 still fit.
  if (declaredLength_ >= 0 && streamed_ + bytes.size() > static_cast<std::uint64_t>(declaredLength_)) {
    co_return error_code(boost::system::errc::message_size, boost::system::generic_category());
  }
  const net::const_buffer buffers[] = {net::buffer(bytes.data(), bytes.size())};
  error_code ec = co_await sink_->writeBytes(buffers, false);
  if (ec) {
    failed_ = true;
    co_return ec;
  }
  streamed_ += bytes.size();
  bodySent_ += bytes.size();
  co_return ec;
}

// Follows the same steps as stream(), but the sink takes the bytes from fd.
net::awaitable<error_code> ResponseWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t count) {
  if (failed_) co_return error_code(boost::asio::error::broken_pipe);
  if (!headersSent_) {
    if (error_code ec = co_await sendHead(count > 0)) co_return ec;
  }
  if (head_ || statusHasNoBody(status()) || count == 0) co_return error_code{};
  if (chunked_) {
    // The whole range becomes one chunk, so its size line promises count bytes before the file is
    // read. If a later step fails, failed_ makes finish() return false.
    const std::string size = fmt::format("{:x}\r\n", count);
    const net::const_buffer head[] = {net::buffer(size)};
    error_code ec = co_await sink_->writeBytes(head, true);
    if (!ec) ec = co_await sink_->sendFile(fd, offset, count);
    if (!ec) {
      const net::const_buffer tail[] = {net::buffer("\r\n", 2)};
      ec = co_await sink_->writeBytes(tail, false);
    }
    if (ec) failed_ = true;
    if (!ec) bodySent_ += count;
    co_return ec;
  }
  if (declaredLength_ >= 0 && streamed_ + count > static_cast<std::uint64_t>(declaredLength_)) {
    co_return error_code(boost::system::errc::message_size, boost::system::generic_category());
  }
  error_code ec = co_await sink_->sendFile(fd, offset, count);
  if (ec) {
    failed_ = true;
    co_return ec;
  }
  streamed_ += count;
  bodySent_ += count;
  co_return ec;
}

// Ends the answer and tells whether the connection may carry another request. If nothing was
// streamed, the head and the buffered body go out in one write.
net::awaitable<bool> ResponseWriter::finish() {
  if (sink_->framesAnswer()) co_return co_await finishFramed();
  if (!headersSent_) {
    headersSent_ = true;
    const bool noBody = statusHasNoBody(status());
    // For a status without a body kChunked is only a filler, as headBlock() then writes no framing
    // line. A HEAD answer still states the length of the body it leaves out.
    const std::string block = headBlock(noBody ? kChunked : static_cast<std::int64_t>(body_.size()));
    std::array<net::const_buffer, 2> buffers{net::buffer(block), net::const_buffer()};
    std::size_t count = 1;
    if (!head_ && !noBody && !body_.empty()) buffers[count++] = net::buffer(body_);
    error_code ec = co_await sink_->writeBytes(std::span(buffers.data(), count), false);
    if (!ec && count == 2) bodySent_ = body_.size();
    co_return !ec && !closeAfter_;
  }
  if (failed_) co_return false;
  if (chunked_) {
    // A chunk of size 0 and a blank line end a chunked body.
    const net::const_buffer buffers[] = {net::buffer("0\r\n\r\n", 5)};
    error_code ec = co_await sink_->writeBytes(buffers, false);
    co_return !ec && !closeAfter_;
  }
  if (!head_ && declaredLength_ >= 0 && streamed_ != static_cast<std::uint64_t>(declaredLength_)) {
    co_return false;  // the peer was promised more bytes than it got; only closing ends the body
  }
  co_return !closeAfter_;
}

// The answer's end on a sink that frames it: the buffered body with its length, or the end of the
// streamed one (cut off when it fell short of its announced length).
net::awaitable<bool> ResponseWriter::finishFramed() {
  if (!headersSent_) {
    headersSent_ = true;
    const bool noBody = statusHasNoBody(status());
    const bool bodyFollows = !head_ && !noBody && !body_.empty();
    // A length of -1 tells the sink that none is to be announced.
    error_code ec = co_await sink_->writeHead(status(), headers_, noBody ? -1 : static_cast<std::int64_t>(body_.size()),
                                              bodyFollows);
    if (!ec && bodyFollows) {
      const net::const_buffer buffers[] = {net::buffer(body_)};
      ec = co_await sink_->writeBytes(buffers, false);
      if (!ec) bodySent_ = body_.size();
      if (!ec) ec = co_await sink_->endBody(true);
    }
    co_return !ec;
  }
  if (failed_) co_return false;
  if (head_ || statusHasNoBody(status())) co_return true;
  // Without a declared length any amount is complete; with 100 declared and 60 streamed it is not.
  const bool complete = declaredLength_ < 0 || streamed_ == static_cast<std::uint64_t>(declaredLength_);
  // endBody() stands first so that it runs for an incomplete body too, which the sink must be told
  // to cut off; the result is true only when it succeeds and the body is whole.
  co_return !co_await sink_->endBody(complete) && complete;
}

}  // namespace orvane::server
