// The HTTP/2 session of one connection on nghttp2: frames are read and written through the
// connection's TLS session by two coroutines (a reader, a writer), and each request runs the
// handler in a coroutine of its own whose answer nghttp2 takes through a data provider, within the
// stream's flow-control window.
#include "server/http2.hpp"

#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/awaitable.hpp"
#include "base/system_error.hpp"
#include "server/answer_budget.hpp"
#include "server/connection.hpp"
#include "server/framing.hpp"
#include "server/http_date.hpp"
#include "text/ascii.hpp"

namespace orvane::server {

namespace {

using base::asResult;
using Clock = SteadyClock;

// Streams open at once, as SETTINGS_MAX_CONCURRENT_STREAMS tells the client.
constexpr std::uint32_t kMaxStreams = 100;
// Handlers still running for streams that were reset: past this many, new streams are refused.
constexpr std::size_t kMaxRunning = 2 * kMaxStreams;
// Handlers of one connection that may wait at once for windows to open. Past them, a request whose
// own window cannot take a whole piece (kStreamBuffer) waits to begin until its window opens or one
// of them goes on: an answer that cannot move is not begun, so a client that opens streams it never
// lets through costs each of them its request alone, not a running handler.
constexpr std::size_t kWaitingHandlers = 4;
// Bytes of an answer a handler may have waiting for the window before it waits too; a handler gives
// more only while the window can take more than waits already (one chunk past the window at most).
constexpr std::size_t kStreamBuffer = 64 * 1024;
// Bytes the answers of one connection may hold at once, whatever their windows say.
constexpr std::size_t kSessionBuffer = 1024 * 1024;
// An answer whose room is used up (the process's budget) looks again this often.
constexpr std::chrono::milliseconds kBudgetPoll{10};
// A connection whose answers have stood still this long while others wait for room is sent GOAWAY,
// and closed this long after if the GOAWAY cannot go out either.
constexpr std::chrono::seconds kStallGrace{2};
constexpr std::chrono::seconds kStallClose{1};
// A connection that opened this many streams, or held this much, asks the allocator to give its
// memory back to the system once it ends.
constexpr std::size_t kManyStreams = 64;
constexpr std::size_t kMuchHeld = 256 * 1024;
// Bytes gathered from nghttp2 before they are written.
constexpr std::size_t kWriteGather = 64 * 1024;
constexpr std::size_t kFilePiece = 16 * 1024;
// Streams a client may reset at once, and then each second, before its connection ends.
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetsPerSecond = 33;

error_code brokenPipe() { return error_code(net::error::broken_pipe); }

// Wakes every coroutine waiting on the timer; its expiry never comes, so only this ends a wait.
void wakeAll(net::steady_timer& timer) { timer.cancel(); }

net::awaitable<void> waitWake(net::steady_timer& timer) { co_await timer.async_wait(asResult); }

struct Session;

struct Stream {
  Stream(std::int32_t streamId, const net::any_io_executor& executor)
      : id(streamId), wake(executor, Clock::time_point::max()) {}

  std::int32_t id;
  Request request;
  std::string authority;
  std::string cookies;  // the cookie fields, which HTTP/2 may split, joined again
  std::size_t headerBytes = 0;
  std::optional<Refusal> refusal;  // the server's own answer instead of the handler's
  bool headersDone = false;
  bool started = false;  // the whole request is in: the handler (or the refusal) has its turn
  bool closed = false;   // nghttp2 has closed the stream: answered, or reset by either side
  // Until the request is in: when its header block, then its body, must be complete.
  Clock::time_point deadline;
  // Once answered: when the answer's bytes last moved, or began to wait (see writeStalled).
  Clock::time_point progress;

  // The answer's body: bytes given by the handler, not yet taken by nghttp2 from `taken` on.
  std::string out;
  std::size_t taken = 0;
  std::size_t charged = 0;  // out's room as counted in the session's and the process's budget
  bool ended = false;     // the handler has given its last byte
  bool deferred = false;  // nghttp2 waits for bytes (the data provider said so)
  bool waitingRoom = false;  // the handler waits for the window (or the budget) to take more
  bool parked = false;       // the request is in, its handler waits to begin (kWaitingHandlers)
  // Woken when the stream closes or room frees up in out.
  net::steady_timer wake;

  [[nodiscard]] std::size_t buffered() const { return out.size() - taken; }
};

struct Session : std::enable_shared_from_this<Session> {
  Session(SecureChannel& c, const Handler& h, std::string remote, AnswerBudget& b, const net::any_io_executor& e)
      : channel(c),
        handler(h),
        remoteAddr(std::move(remote)),
        budget(b),
        executor(e),
        writerWake(e, Clock::time_point::max()),
        allDone(e, Clock::time_point::max()),
        clock(e, Clock::now() + limits::applied().header) {}
  ~Session() {
    if (ng != nullptr) nghttp2_session_del(ng);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  SecureChannel& channel;
  const Handler& handler;
  std::string remoteAddr;
  AnswerBudget& budget;
  net::any_io_executor executor;
  nghttp2_session* ng = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams;
  net::steady_timer writerWake;
  bool poked = false;
  net::steady_timer allDone;
  // Expires at the session's next time limit, or earlier (see watchTime); at first the client's
  // preface and SETTINGS must be in by the header time limit.
  net::steady_timer clock;
  Clock::time_point prefaceDeadline = clock.expiry();
  bool prefaceDone = false;
  Clock::time_point idleSince;
  std::size_t running = 0;  // handlers that have not returned
  bool writing = false;     // the writer coroutine runs
  bool readerDone = false;
  bool ended = false;  // nothing more is read or written
  // What the answers hold (the sum of the streams' charged), and its most; the streams that wait
  // for the process's budget; the streams opened.
  std::size_t held = 0;
  std::size_t heldPeak = 0;
  std::size_t budgetWaiters = 0;
  std::size_t opened = 0;
  // The handlers that wait for room (kWaitingHandlers), and the streams waiting to begin, in order.
  std::size_t waitingHandlers = 0;
  std::deque<std::int32_t> parked;
  // Sent GOAWAY for standing still while others waited: the connection closes at this time at the
  // latest.
  std::optional<Clock::time_point> closeBy;

  // There may be frames to send.
  void poke() {
    poked = true;
    wakeAll(writerWake);
  }

  Stream* find(std::int32_t id) {
    const auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // A time limit falls due at `when`: the clock is moved forward to it if it would ring later.
  void due(Clock::time_point when) {
    if (when < clock.expiry()) clock.expires_at(when);
  }

  // No stream is open and no handler runs: the idle time limit counts from now. Nothing else is
  // due, so the clock is set to that limit alone.
  void maybeIdle() {
    if (!prefaceDone || !streams.empty() || running > 0 || ended) return;
    idleSince = Clock::now();
    clock.expires_at(idleSince + limits::applied().idle);
  }

  // Counts what the stream's answer holds now (its buffer's room) in place of what it held.
  void recharge(Stream& stream) {
    const std::size_t now = stream.out.capacity();
    if (now >= stream.charged) {
      budget.charge(now - stream.charged);
      held += now - stream.charged;
      heldPeak = std::max(heldPeak, held);
    } else {
      budget.release(stream.charged - now);
      held -= stream.charged - now;
    }
    stream.charged = now;
  }

  // The stream's answer will not be sent: what it holds goes.
  void dropAnswer(Stream& stream) {
    std::string().swap(stream.out);
    stream.taken = 0;
    recharge(stream);
  }

  // Room may have come for the streams that wait for it (a window opened, bytes left).
  void wakeWaiting() {
    for (auto& [id, stream] : streams) {
      if (stream->waitingRoom) wakeAll(stream->wake);
    }
  }

  void end() {
    if (ended) return;
    ended = true;
    for (auto& [id, stream] : streams) {
      stream->closed = true;
      dropAnswer(*stream);
      wakeAll(stream->wake);
    }
    wakeAll(writerWake);
    clock.cancel();
  }
};

// The copy of the answer's bytes that nghttp2 asks for when the window lets it send.
ssize_t readAnswer(nghttp2_session*, std::int32_t, std::uint8_t* into, std::size_t length, std::uint32_t* flags,
                   nghttp2_data_source* source, void* user) {
  auto* stream = static_cast<Stream*>(source->ptr);
  auto& session = *static_cast<Session*>(user);
  const std::size_t n = std::min(length, stream->buffered());
  if (n > 0) {
    std::memcpy(into, stream->out.data() + stream->taken, n);
    stream->progress = Clock::now();
  }
  stream->taken += n;
  if (stream->taken == stream->out.size()) {
    // All sent: the buffer goes, so that an answer whose window then shuts holds nothing.
    const bool wasFull = session.held >= kSessionBuffer;
    session.dropAnswer(*stream);
    if (wasFull && session.held < kSessionBuffer) session.wakeWaiting();
  } else if (n > 0 && stream->buffered() * 4 < stream->out.capacity()) {
    // Mostly sent, the rest kept back by the window: only the rest stays held.
    const bool wasFull = session.held >= kSessionBuffer;
    stream->out.erase(0, stream->taken);
    stream->taken = 0;
    stream->out.shrink_to_fit();
    session.recharge(*stream);
    if (wasFull && session.held < kSessionBuffer) session.wakeWaiting();
  }
  if (stream->buffered() < kStreamBuffer) wakeAll(stream->wake);
  if (stream->buffered() == 0 && stream->ended) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    stream->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// Bytes of the answer begin to wait to be sent: they must move within the write time limit, and
// the connection is looked at after the stall grace in case others wait for room meanwhile.
void beginWaiting(Session& session, Stream& stream) {
  stream.progress = Clock::now();
  session.due(stream.progress + kStallGrace);
}

// The bytes the stream may still send now: its window and the connection's.
std::size_t windowOf(const Session& session, const Stream& stream) {
  const std::int32_t own = nghttp2_session_get_stream_remote_window_size(session.ng, stream.id);
  const std::int32_t shared = nghttp2_session_get_remote_window_size(session.ng);
  return static_cast<std::size_t>(std::max(0, std::min(own, shared)));
}

// Whether the window takes more than waits already, within the stream's and the connection's room.
bool windowTakesMore(const Session& session, const Stream& stream) {
  return stream.buffered() < std::min(windowOf(session, stream), kStreamBuffer) && session.held < kSessionBuffer;
}

// Whether the stream's handler may give more of its answer now (or learn that it is gone).
bool mayGive(const Session& session, const Stream& stream) {
  if (stream.closed || session.ended) return true;
  return windowTakesMore(session, stream) && session.budget.hasRoom();
}

void resumeAnswer(Session& session, Stream& stream) {
  if (stream.deferred && !stream.closed) {
    stream.deferred = false;
    nghttp2_session_resume_data(session.ng, stream.id);
  }
  session.poke();
}

// Fields that belong to an HTTP/1.1 connection and have no place in HTTP/2.
bool connectionSpecific(std::string_view name) {
  using text::equalsIgnoreCase;
  return equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Keep-Alive") ||
         equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Upgrade") ||
         equalsIgnoreCase(name, "Proxy-Connection") || equalsIgnoreCase(name, "Content-Length");
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// Submits the head of an answer (nghttp2 copies the fields), with the stream's data provider when a
// body follows.
int submitAnswer(Session& session, Stream& stream, int status, const Headers& headers, std::int64_t contentLength,
                 bool bodyFollows) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(headers.fields().size() + 3);
  fields.emplace_back(":status", std::to_string(status));
  bool hasDate = false;
  for (const auto& [name, value] : headers.fields()) {
    if (connectionSpecific(name)) continue;
    std::string lower(name);
    for (char& c : lower) c = text::asciiLower(c);
    if (lower == "date") hasDate = true;
    fields.emplace_back(std::move(lower), value);
  }
  if (!hasDate) fields.emplace_back("date", std::string(httpDate()));
  if (contentLength >= 0 && !statusHasNoBody(status)) fields.emplace_back("content-length", std::to_string(contentLength));
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (const auto& [name, value] : fields) nv.push_back(field(name, value));
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = readAnswer;
  const int rv = nghttp2_submit_response(session.ng, stream.id, nv.data(), nv.size(), bodyFollows ? &provider : nullptr);
  session.poke();
  return rv;
}

void launchParked(Session& session);

// The stream's handler no longer waits for room: the next in line may begin.
void stopWaiting(Session& session, Stream& stream) {
  if (!stream.waitingRoom) return;
  stream.waitingRoom = false;
  --session.waitingHandlers;
  if (!session.ended) launchParked(session);
}

// Where a handler's answer goes on one stream.
class StreamSink final : public ResponseSink {
 public:
  StreamSink(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  [[nodiscard]] bool framesAnswer() const override { return true; }

  net::awaitable<error_code> writeHead(int status, const Headers& fields, std::int64_t contentLength,
                                       bool bodyFollows) override {
    if (stream_->closed || session_->ended) co_return brokenPipe();
    if (submitAnswer(*session_, *stream_, status, fields, contentLength, bodyFollows) != 0) co_return brokenPipe();
    co_return error_code{};
  }

  net::awaitable<error_code> writeBytes(std::span<const net::const_buffer> buffers, bool) override {
    for (const auto& buffer : buffers) {
      if (const error_code ec = co_await give(static_cast<const char*>(buffer.data()), buffer.size())) co_return ec;
    }
    co_return error_code{};
  }

  // The file is read a piece at a time straight into the answer's buffer, as the window lets it go.
  net::awaitable<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    while (count > 0) {
      if (!mayGive(*session_, *stream_)) {
        if (const error_code ec = co_await waitForRoom()) co_return ec;
      } else {
        stopWaiting(*session_, *stream_);  // begun as waiting (a small window) and given room since
      }
      if (stream_->closed || session_->ended) co_return brokenPipe();
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, kFilePiece));
      Stream& stream = *stream_;
      if (stream.buffered() == 0) beginWaiting(*session_, stream);
      compact(stream);
      const std::size_t at = stream.out.size();
      stream.out.resize(at + want);
      const ssize_t got = ::pread(fd, stream.out.data() + at, want, static_cast<off_t>(offset));
      stream.out.resize(at + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      session_->recharge(stream);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) co_return base::lastError();
      if (got == 0) co_return error_code(net::error::eof);  // the file shrank under us
      resumeAnswer(*session_, stream);
      offset += static_cast<std::uint64_t>(got);
      count -= static_cast<std::uint64_t>(got);
    }
    co_return error_code{};
  }

  [[nodiscard]] bool hasRoom() const override {
    return !stream_->closed && !session_->ended && mayGive(*session_, *stream_);
  }

  // Waits while the window takes no more than waits already, or the connection's or the process's
  // room is used up; the process's room is looked at again every kBudgetPoll, since what frees it
  // is on other connections.
  net::awaitable<error_code> waitForRoom() override {
    Session& session = *session_;
    Stream& stream = *stream_;
    bool countedWaiting = false;
    while (!mayGive(session, stream)) {
      if (!stream.waitingRoom) {
        stream.waitingRoom = true;
        ++session.waitingHandlers;
        // Standing still from now on: reset at the write limit if it stays so, and looked at after
        // the stall grace.
        if (stream.buffered() == 0) beginWaiting(session, stream);
      }
      if (windowTakesMore(session, stream)) {
        if (!countedWaiting) {
          countedWaiting = true;
          session.budget.beginWaiting();
          ++session.budgetWaiters;
        }
        net::steady_timer poll(session.executor, kBudgetPoll);
        co_await poll.async_wait(asResult);
      } else {
        co_await waitWake(stream.wake);
      }
    }
    stopWaiting(session, stream);
    if (countedWaiting) {
      session.budget.endWaiting();
      --session.budgetWaiters;
    }
    co_return stream.closed || session.ended ? brokenPipe() : error_code{};
  }

  net::awaitable<error_code> endBody(bool complete) override {
    if (stream_->closed || session_->ended) co_return brokenPipe();
    if (!complete) {
      nghttp2_submit_rst_stream(session_->ng, NGHTTP2_FLAG_NONE, stream_->id, NGHTTP2_INTERNAL_ERROR);
      session_->poke();
      co_return error_code{};
    }
    stream_->ended = true;
    resumeAnswer(*session_, *stream_);
    co_return error_code{};
  }

 private:
  // Bytes already sent leave the front of the buffer before more is added.
  static void compact(Stream& stream) {
    if (stream.taken == 0) return;
    stream.out.erase(0, stream.taken);
    stream.taken = 0;
  }

  // Adds bytes to the answer, at most kStreamBuffer at a time, each once there is room for it.
  net::awaitable<error_code> give(const char* data, std::size_t size) {
    if (stream_->closed || session_->ended) co_return brokenPipe();
    while (size > 0) {
      if (!mayGive(*session_, *stream_)) {
        if (const error_code ec = co_await waitForRoom()) co_return ec;
      } else {
        stopWaiting(*session_, *stream_);  // begun as waiting (a small window) and given room since
      }
      if (stream_->closed || session_->ended) co_return brokenPipe();
      const std::size_t piece = std::min(size, kStreamBuffer);
      Stream& stream = *stream_;
      if (stream.buffered() == 0) beginWaiting(*session_, stream);
      compact(stream);
      stream.out.append(data, piece);
      session_->recharge(stream);
      resumeAnswer(*session_, stream);
      data += piece;
      size -= piece;
    }
    co_return stream_->closed || session_->ended ? brokenPipe() : error_code{};
  }

  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> stream_;
};

// Completes when the stream closes (the client reset it) or the connection ends.
net::awaitable<void> streamGone(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream) {
  if (!session || !stream) co_return;
  while (!stream->closed && !session->ended) co_await waitWake(stream->wake);
}

void handlerReturned(Session& session) {
  --session.running;
  wakeAll(session.allDone);
  session.maybeIdle();
}

net::awaitable<void> runHandler(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream) {
  if (stream->closed || session->ended) {
    // Reset by the client before its turn came (in the same read as its request, as a client that
    // opens and resets streams in a row does): there is no one to answer.
    stopWaiting(*session, *stream);
    handlerReturned(*session);
    co_return;
  }
  Request& req = stream->request;
  StreamSink sink(session, stream);
  try {
    ResponseWriter writer(sink, req.method == "HEAD");
    if (!req.headers.has("host") && !stream->authority.empty()) req.headers.add("host", stream->authority);
    if (!stream->cookies.empty()) req.headers.add("cookie", stream->cookies);
    req.remoteAddr = session->remoteAddr;
    req.version = 20;
    // Weak: the stream holds its request, and a strong hold on the session from there would keep
    // both alive for ever once the connection ends with the stream still open.
    req.clientGone = [weakSession = std::weak_ptr<Session>(session), weakStream = std::weak_ptr<Stream>(stream)]() {
      return streamGone(weakSession.lock(), weakStream.lock());
    };
    co_await session->handler(req, writer);
    co_await writer.finish();
    writer.answered(req);
  } catch (const std::exception&) {
    if (!stream->closed && !session->ended) {
      nghttp2_submit_rst_stream(session->ng, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
      session->poke();
    }
  }
  stopWaiting(*session, *stream);  // ended without waiting for room after all (no body, or gone)
  handlerReturned(*session);
}

// The server's own plain answer to a request it does not take, as HTTP/1.1 gives it.
void refuse(Session& session, Stream& stream, const Refusal& refusal) {
  Headers headers;
  headers.add("content-type", "text/plain; charset=utf-8");
  const std::string body = std::to_string(refusal.status) + " " + std::string(refusal.reason) + "\n";
  stream.out = body;
  session.recharge(stream);
  stream.ended = true;
  beginWaiting(session, stream);
  submitAnswer(session, stream, refusal.status, headers, static_cast<std::int64_t>(body.size()), true);
}

void launch(Session& session, Stream& stream);

// The streams waiting to begin whose windows have opened begin, and so do the first in line while
// fewer handlers than kWaitingHandlers wait for room.
void launchParked(Session& session) {
  if (session.parked.empty()) return;
  std::deque<std::int32_t> still;
  for (const std::int32_t id : session.parked) {
    Stream* stream = session.find(id);
    if (stream == nullptr || !stream->parked || stream->closed) continue;
    if (windowOf(session, *stream) >= kStreamBuffer || session.waitingHandlers < kWaitingHandlers) {
      launch(session, *stream);
    } else {
      still.push_back(id);
    }
  }
  session.parked.swap(still);
}

// The whole request is in: its handler begins, or waits to begin (launchParked).
void start(Session& session, Stream& stream) {
  if (stream.started) return;
  stream.started = true;
  if (stream.refusal) {
    refuse(session, stream, *stream.refusal);
    return;
  }
  auto split = splitTarget(stream.request.target);
  if (!split) {
    refuse(session, stream, Refusal{400, "Bad Request"});
    return;
  }
  stream.request.path = std::move(split->first);
  stream.request.rawQuery = std::move(split->second);
  if (session.waitingHandlers >= kWaitingHandlers && windowOf(session, stream) < kStreamBuffer) {
    stream.parked = true;
    stream.progress = Clock::now();
    session.due(stream.progress + kStallGrace);
    session.parked.push_back(stream.id);
    return;
  }
  launch(session, stream);
}

// The stream's handler begins (or the stream is refused when too many still run). While its window
// cannot take a whole piece it counts as waiting for room from the start, until it has been given
// some.
void launch(Session& session, Stream& stream) {
  stream.parked = false;
  if (session.running >= kMaxRunning) {
    nghttp2_submit_rst_stream(session.ng, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
    session.poke();
    return;
  }
  if (windowOf(session, stream) < kStreamBuffer) {
    stream.waitingRoom = true;
    ++session.waitingHandlers;
    beginWaiting(session, stream);
  }
  ++session.running;
  // Begun after the read in hand is done (co_spawn alone would begin it here, inside nghttp2's
  // callback), so that a reset which follows the request in the same read is seen first.
  net::post(session.executor, [session = session.shared_from_this(), stream = session.streams.at(stream.id)]() {
    net::co_spawn(session->executor, runHandler(session, stream), net::detached);
  });
}

Session& of(void* user) { return *static_cast<Session*>(user); }

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Session& session = of(user);
  try {
    auto stream = std::make_shared<Stream>(frame->hd.stream_id, session.executor);
    ++session.opened;
    stream->deadline = Clock::now() + limits::applied().header;
    session.due(stream->deadline);
    session.streams.emplace(stream->id, std::move(stream));
  } catch (const std::exception&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
             const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
  Session& session = of(user);
  Stream* stream = session.find(frame->hd.stream_id);
  if (stream == nullptr || stream->refusal || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // Counted as HPACK counts a field's size (RFC 7541, 4.1), under the header block's limit.
  stream->headerBytes += nameLength + valueLength + 32;
  if (stream->headerBytes > limits::kHeaderBytes) {
    stream->refusal = Refusal{431, "Request Header Fields Too Large"};
    return 0;
  }
  const std::string_view key(reinterpret_cast<const char*>(name), nameLength);
  const std::string_view text(reinterpret_cast<const char*>(value), valueLength);
  try {
    Request& req = stream->request;
    if (key == ":method") {
      req.method = text;
    } else if (key == ":path") {
      req.target = text;
    } else if (key == ":authority") {
      stream->authority = text;
    } else if (key == "cookie") {
      if (!stream->cookies.empty()) stream->cookies.append("; ");
      stream->cookies.append(text);
    } else if (!key.starts_with(':')) {
      req.headers.add(key, text);
    }
  } catch (const std::exception&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// Whether the request's Content-Length announces more than the body limit (nghttp2 has checked
// that it is a number, and will check that the body matches it).
bool announcedTooLarge(const Stream& stream) {
  const std::string_view text = stream.request.headers.get("content-length");
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  return ec == std::errc{} && end == text.data() + text.size() && length > limits::kBodyBytes;
}

int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                void* user) {
  Session& session = of(user);
  Stream* stream = session.find(id);
  if (stream == nullptr || stream->started || stream->refusal) return 0;
  if (stream->request.body.size() + length > limits::kBodyBytes) {
    // Answered at once; what else the client sends for this stream is dropped.
    stream->refusal = Refusal{413, "Payload Too Large"};
    start(session, *stream);
    return 0;
  }
  try {
    stream->request.body.append(reinterpret_cast<const char*>(data), length);
  } catch (const std::exception&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Session& session = of(user);
  if (frame->hd.type == NGHTTP2_SETTINGS && !session.prefaceDone) {
    // The client's preface ends with its first SETTINGS: the connection waits for requests now.
    session.prefaceDone = true;
    session.maybeIdle();
    return 0;
  }
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE || frame->hd.type == NGHTTP2_SETTINGS) {
    // A window opened (the connection's, a stream's, or every stream's initial one).
    if (frame->hd.stream_id == 0) {
      session.wakeWaiting();
    } else if (Stream* stream = session.find(frame->hd.stream_id)) {
      wakeAll(stream->wake);
    }
    launchParked(session);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* stream = session.find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->headersDone) {
    stream->headersDone = true;
    stream->deadline = Clock::now() + limits::applied().body;
    if (announcedTooLarge(*stream)) {
      // Refused before its body comes, as on HTTP/1.1.
      stream->refusal = Refusal{413, "Payload Too Large"};
      start(session, *stream);
      return 0;
    }
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    try {
      start(session, *stream);
    } catch (const std::exception&) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  return 0;
}

// Once the server's own refusal has gone out whole while the client still sends the request's body,
// the stream is reset with NO_ERROR: the client stops sending what would only be dropped.
int onFrameSent(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  Session& session = of(user);
  const Stream* stream = session.find(frame->hd.stream_id);
  if (stream == nullptr || !stream->refusal || nghttp2_session_get_stream_remote_close(ng, stream->id) != 0) return 0;
  nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  return 0;
}

int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  Session& session = of(user);
  const auto it = session.streams.find(id);
  if (it == session.streams.end()) return 0;
  it->second->closed = true;
  const bool wasFull = session.held >= kSessionBuffer;
  session.dropAnswer(*it->second);
  wakeAll(it->second->wake);
  session.streams.erase(it);
  if (wasFull && session.held < kSessionBuffer) session.wakeWaiting();
  session.maybeIdle();
  return 0;
}

// Writes what nghttp2 has to send whenever there is something, until the session ends.
net::awaitable<void> writeFrames(std::shared_ptr<Session> session) {
  std::string out;
  while (!session->ended) {
    session->poked = false;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session->ng, &data);
      if (n <= 0) {
        if (n < 0) session->end();
        break;
      }
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out.size() >= kWriteGather) break;
    }
    if (!out.empty()) {
      const error_code ec = co_await session->channel.sendAll(out.data(), out.size());
      out.clear();
      if (ec) session->end();
      continue;
    }
    if (session->ended) break;
    const bool done = nghttp2_session_want_read(session->ng) == 0 && nghttp2_session_want_write(session->ng) == 0;
    if (done || session->readerDone) break;  // GOAWAY sent, or nothing more can come in
    if (!session->poked) co_await waitWake(session->writerWake);
  }
  // A session that ended by itself (GOAWAY sent, or a failed write) takes the connection along,
  // even while the reader still waits for bytes.
  if (!session->readerDone) session->channel.stop();
  session->writing = false;
  wakeAll(session->allDone);
}

// Whether the answer stands still: bytes wait to be sent, or its handler waits for the window.
bool standsStill(const Stream& stream) { return stream.buffered() > 0 || stream.waitingRoom || stream.parked; }

// Whether the answer has stood still for the write time limit (the client keeps its window shut,
// or reads nothing).
bool writeStalled(const Stream& stream, Clock::time_point now) {
  return standsStill(stream) && now >= stream.progress + limits::applied().write;
}

// Acts on the time limits that have passed; gives when the next one falls due.
Clock::time_point checkTime(Session& session, Clock::time_point now) {
  auto next = Clock::time_point::max();
  const auto cancel = [&](std::int32_t id) {
    nghttp2_submit_rst_stream(session.ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    session.poke();
  };
  if (!session.prefaceDone) {
    if (now >= session.prefaceDeadline) {
      nghttp2_session_terminate_session(session.ng, NGHTTP2_NO_ERROR);
      session.poke();
      return next;
    }
    next = session.prefaceDeadline;
  }
  if (session.closeBy && now >= *session.closeBy) {
    // The GOAWAY could not go out either: the connection ends, and what its answers held with it.
    session.end();
    session.channel.stop();
    return Clock::time_point::max();
  }
  // Others wait for room while this connection's answers stand still: it makes room.
  const bool othersWait = session.budget.waiting() > session.budgetWaiters;
  bool stalled = false;
  bool blocked = false;
  for (const auto& [id, stream] : session.streams) {
    if (stream->closed) continue;
    if (!stream->started) {
      if (now < stream->deadline) {
        next = std::min(next, stream->deadline);
        continue;
      }
      stream->started = true;  // nothing more is taken for it
      // A header block cut short holds the whole connection: no other frame may come before its end.
      if (!stream->headersDone) blocked = true;
      cancel(id);
    } else if (standsStill(*stream)) {
      if (writeStalled(*stream, now)) {
        cancel(id);
        continue;
      }
      next = std::min(next, stream->progress + limits::applied().write);
      if (now >= stream->progress + kStallGrace) {
        stalled = true;
      } else {
        next = std::min(next, stream->progress + kStallGrace);
      }
    }
  }
  if (stalled && !session.closeBy) {
    if (othersWait) {
      nghttp2_session_terminate_session(session.ng, NGHTTP2_ENHANCE_YOUR_CALM);
      session.poke();
      session.closeBy = now + kStallClose;
      return *session.closeBy;
    }
    next = std::min(next, now + kStallGrace);  // looked at again, in case others come to wait
  }
  if (blocked) {
    // The streams already in are answered; then the connection ends.
    nghttp2_submit_goaway(session.ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session.ng),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    session.poke();
  }
  if (session.prefaceDone && session.streams.empty() && session.running == 0) {
    if (now >= session.idleSince + limits::applied().idle) {
      nghttp2_session_terminate_session(session.ng, NGHTTP2_NO_ERROR);
      session.poke();
      return Clock::time_point::max();
    }
    next = std::min(next, session.idleSince + limits::applied().idle);
  }
  return next;
}

// Wakes at each time limit of the session as it falls due: a stream whose request is not in by its
// limit, or whose answer does not move, is reset; a connection idle for the idle limit gets GOAWAY.
// Whoever brings a limit closer moves the clock (Session::due, Session::maybeIdle), which ends the
// wait early; a limit that moves away is found at the old time and waited for anew.
net::awaitable<void> watchTime(std::shared_ptr<Session> session) {
  while (!session->ended) {
    co_await session->clock.async_wait(asResult);
    if (session->ended) break;
    const auto now = Clock::now();
    if (now < session->clock.expiry()) continue;  // moved meanwhile: wait for the new time
    session->clock.expires_at(checkTime(*session, now));
  }
}

// nghttp2's session with the server's callbacks and settings; nullptr when it has no memory.
nghttp2_session* newSession(Session& session) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSent);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return nullptr;
  }
  // A client that opens streams and resets them at once makes the server start work it never
  // sends ("rapid reset"): past a burst of resets, more than a steady rate ends the connection with
  // GOAWAY.
  nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetsPerSecond);
  nghttp2_session* ng = nullptr;
  const int rv = nghttp2_session_server_new2(&ng, callbacks, &session, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return nullptr;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits::kHeaderBytes)},
  };
  if (nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    nghttp2_session_del(ng);
    return nullptr;
  }
  return ng;
}

}  // namespace

net::awaitable<void> serveHttp2(SecureChannel& channel, const Handler& handler, std::string remoteAddr,
                                AnswerBudget& budget) {
  const auto executor = co_await net::this_coro::executor;
  auto session = std::make_shared<Session>(channel, handler, std::move(remoteAddr), budget, executor);
  session->ng = newSession(*session);
  if (session->ng == nullptr) co_return;
  session->writing = true;
  net::co_spawn(executor, writeFrames(session), net::detached);
  net::co_spawn(executor, watchTime(session), net::detached);

  std::vector<std::uint8_t> buffer(16384);
  while (!session->ended) {
    auto [ec, n] = co_await channel.receive(net::buffer(buffer));
    if (ec || session->ended) break;
    const ssize_t used = nghttp2_session_mem_recv(session->ng, buffer.data(), n);
    if (used < 0) {
      // A protocol error nghttp2 could not answer itself with GOAWAY: the session ends here.
      nghttp2_session_terminate_session(session->ng, NGHTTP2_PROTOCOL_ERROR);
      session->readerDone = true;
      session->poke();
      break;
    }
    session->poke();
    if (nghttp2_session_want_read(session->ng) == 0) {
      session->readerDone = true;
      break;
    }
  }
  if (!session->readerDone) session->end();  // the peer left or the session failed: nothing more is sent
  session->readerDone = true;
  session->poke();
  // What is still queued (a GOAWAY) goes out; the handlers see the end and return.
  while (session->writing) co_await waitWake(session->allDone);
  session->end();
  while (session->running > 0) co_await waitWake(session->allDone);
  session->streams.clear();
  if (session->opened >= kManyStreams || session->heldPeak >= kMuchHeld) budget.giveBackSoon(executor);
}

}  // namespace orvane::server
