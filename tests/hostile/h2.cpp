// HTTP/2 over TLS on a non-blocking socket: OpenSSL's session read and written as the socket is
// ready, the frames built and split here.
#include "hostile/h2.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>

namespace orvane::hostile {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds the TLS handshake loop in open(). The waits below are likewise upper limits: readUntil
// and send return as soon as their condition is met, the connection fails or stop is set.
constexpr milliseconds kConnectWait{10000};
constexpr milliseconds kAnswerWait{20000};
constexpr milliseconds kSendWait{10000};
constexpr milliseconds kShortWait{1500};
constexpr std::size_t kKeptBody = 2 * 1024 * 1024;
constexpr std::size_t kMaxFrame = 16384;  // the default SETTINGS_MAX_FRAME_SIZE, which this client keeps
// The windows this client gives: its streams' at the start, the connection's raised to match.
constexpr std::uint32_t kWindow = 16 * 1024 * 1024;
// The server's header time limit for the preface, and how much later it may still be open.
constexpr milliseconds kHeaderLimit{30000};
constexpr milliseconds kHeaderLimitSlack{3000};

enum Type : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRst = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9
};
// kEndStream and kAck share the value 1 because a flag's meaning depends on the frame type: on
// HEADERS and DATA it ends the stream, on SETTINGS and PING it marks an acknowledgement.
enum Flag : std::uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4, kPadded = 8, kPriorityFlag = 0x20 };

// These 24 bytes must come before the first frame. planH2Scenario also uses the size to choose
// where a preface is cut.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Big-endian, as HTTP/2 sends its integers: 0x01020304 is appended as 01 02 03 04.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The inverse of put32. The view must hold at least four bytes, since nothing is checked here;
// callers test the payload size first.
std::uint32_t get32(std::string_view in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return v;
}

// Puts the nine-byte frame header before the payload: 24-bit length, type, flags, 32-bit stream
// number. A five-byte PING on stream 0 begins 00 00 05 06 00 00 00 00 00. Nothing here validates
// the combination, which lets badFrame build forbidden frames, and a payload above kMaxFrame must
// be split by the caller.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put32(out, stream);
  out.append(payload);
  return out;
}

std::string word(std::uint32_t v) {
  std::string out;
  put32(out, v);
  return out;
}

// One SETTINGS entry of six bytes, so entries can simply be concatenated into a payload:
// setting(4, 1) gives 00 04 00 00 00 01.
std::string setting(std::uint16_t id, std::uint32_t value) {
  std::string out;
  out.push_back(static_cast<char>(id >> 8));
  out.push_back(static_cast<char>(id & 0xff));
  put32(out, value);
  return out;
}

// An HPACK integer with an n-bit prefix (RFC 7541, 5.1) after the given first-byte bits.
void hpackInteger(std::string& out, std::uint8_t bits, int prefix, std::size_t value) {
  // The largest value the prefix can hold is kept as a mark that more bytes follow. With a 7-bit
  // prefix the limit is 127, so 15000 is written as 127, then the rest 14873 in groups of seven
  // bits, lowest first: 25 with the high bit set (153), then 116. A value of exactly 127 needs a
  // second byte of 0.
  const std::size_t limit = (std::size_t{1} << prefix) - 1;
  if (value < limit) {
    out.push_back(static_cast<char>(bits | value));
    return;
  }
  out.push_back(static_cast<char>(bits | limit));
  value -= limit;
  while (value >= 128) {
    out.push_back(static_cast<char>((value % 128) | 128));
    value /= 128;
  }
  out.push_back(static_cast<char>(value));
}

// A header block of literals without indexing: it leaves the server's table as it was.
std::string headerBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // A zero byte means a literal that is not indexed and whose name is spelled out. The zero bits
    // passed to hpackInteger leave the Huffman bit off, so the strings go out as plain bytes.
    out.push_back(0);
    hpackInteger(out, 0, 7, name.size());
    out.append(name);
    hpackInteger(out, 0, 7, value.size());
    out.append(value);
  }
  return out;
}

std::string requestBlock(const std::string& method, const std::string& path,
                         std::vector<std::pair<std::string, std::string>> extra = {}) {
  // The pseudo-header fields must stand before the ordinary ones, so extra is appended after them.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
  for (auto& field : extra) fields.push_back(std::move(field));
  return headerBlock(fields);
}

// One client context for every connection: no certificate check (the server is ours), h2 asked.
SSL_CTX* clientContext() {
  // Built once, on the first call, and shared by later ones; C++ makes this initialisation
  // thread-safe. It may hold null if OpenSSL could not create it, which open() checks.
  static SSL_CTX* const context = [] {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a server that has closed must not end us.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx != nullptr) {
      // ALPN names are length-prefixed: one byte saying 2, then the two letters.
      static const unsigned char alpn[] = {2, 'h', '2'};
      SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
      // Frames are queued while a write waits, so a retried write may be longer and elsewhere.
      SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    return ctx;
  }();
  return context;
}

// What one stream has received so far. An entry is made before the request's frames are sent and
// stays until judge() has read it, so late frames for a finished or cancelled stream still find
// their record.
struct Stream {
  bool head = false;
  const SiteFile* file = nullptr;
  int status = 0;
  std::optional<std::uint64_t> contentLength;
  // Kept for comparing content. bodyLength goes on counting past the cap, so the content-length
  // check also works for answers larger than this.
  std::string body;  // at most kKeptBody of it
  std::uint64_t bodyLength = 0;
  bool ended = false;
  // Optional rather than zero by default, because 0 is itself a valid reset code.
  std::optional<std::uint32_t> reset;  // the server's RST_STREAM code
  bool cancelled = false;              // reset by this client
  std::uint32_t credit = 0;            // bytes taken since the last WINDOW_UPDATE for it
};

// One connection: the TLS session, the frames that came, and what each stream got.
class H2Connection {
 public:
  H2Connection(const std::atomic<bool>& stop, Tally& tally, const H2Scenario& scenario)
      : stop_(stop), tally_(tally), scenario_(scenario) {
    // One inflater serves the whole connection: HPACK's table carries over from one header block
    // to the next.
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~H2Connection() {
    // The session goes before the descriptor it refers to. SSL_set_fd leaves ownership of the
    // socket with this class, so it is closed separately, unless end() has already done so and set
    // fd_ to -1.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    if (inflater_ != nullptr) nghttp2_hd_inflate_del(inflater_);
  }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // Connects and makes the handshake; false when either fails (or h2 was not chosen).
  bool open(unsigned short port) {
    fd_ = connectClient(port, stop_);
    if (fd_ < 0) return false;
    if (clientContext() == nullptr) return false;
    ssl_ = SSL_new(clientContext());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    SSL_set_tlsext_host_name(ssl_, "localhost");
    const auto deadline = Clock::now() + kConnectWait;
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an old entry left there could
      // turn a plain want-read into a failure. The same clearing precedes the reads and writes
      // below.
      ERR_clear_error();
      const int done = SSL_connect(ssl_);
      if (done == 1) break;
      const int why = SSL_get_error(ssl_, done);
      if ((why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) || Clock::now() > deadline || stopped()) {
        return false;
      }
      // The wait is cut into slices of 100 ms so that stop and the deadline are looked at even
      // when the server stays silent.
      waitFor(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, milliseconds(100));
    }
    const unsigned char* name = nullptr;
    unsigned int nameLength = 0;
    SSL_get0_alpn_selected(ssl_, &name, &nameLength);
    // Without an agreed protocol the length is 0, the view is empty and the comparison fails, so
    // open() reports failure.
    return std::string_view(reinterpret_cast<const char*>(name), nameLength) == "h2";
  }

  // The preface, this client's SETTINGS (no push, the given stream window) and a connection window
  // to match.
  bool greet(std::uint32_t streamWindow = kWindow) {
    // Setting 2 turns server push off and setting 4 is the window new streams start with. Passing
    // 0 lets the server send an answer's head but none of its body.
    std::string settings = setting(2, 0) + setting(4, streamWindow);
    // SETTINGS cannot change the connection's window, which starts at 65535, so the difference is
    // added by WINDOW_UPDATE: 65535 + 16711681 = 16777216. This stays so even when the stream
    // window is 0.
    return send(std::string(kPreface) + frame(kSettings, 0, 0, settings) +
                frame(kWindowUpdate, 0, 0, word(kWindow - 65535)));
  }

  // Opens a stream with a request; with a body to follow when endStream is false.
  std::uint32_t request(const H2Request& r, bool endStream = true,
                        std::vector<std::pair<std::string, std::string>> extra = {}) {
    // The record is made before the frame is sent, because send() may read, and headersDone()
    // treats HEADERS on an unrecorded stream as a fault.
    const std::uint32_t id = reserve(r);
    // The result of the send is not passed on; callers see a failed connection through closed() or
    // through their next wait. The header block must fit one frame, as END_HEADERS is set here.
    send(frame(kHeaders, static_cast<std::uint8_t>(kEndHeaders | (endStream ? kEndStream : 0)), id,
               requestBlock(r.method, r.path, std::move(extra))));
    return id;
  }

  // Resets the stream (CANCEL); with send false, the frame is only queued.
  void cancel(std::uint32_t id, bool sendNow = true) {
    // Marked here because the server need not answer a reset: settled() would otherwise wait for a
    // stream that may get nothing more.
    streams_[id].cancelled = true;
    queue(frame(kRst, 0, id, word(8)));
    // An empty send flushes the outbox. Without it the reset goes out with the next send, or at
    // the end of the next read.
    if (sendNow) send("");
  }

  // The next stream, for a request whose frames the caller writes itself.
  std::uint32_t reserve(const H2Request& r) {
    const std::uint32_t id = nextStream_;
    // Streams opened by a client have odd numbers and must increase, so they run 1, 3, 5 and so
    // on. A number is used up here even if the caller then fails to send.
    nextStream_ += 2;
    Stream& stream = streams_[id];
    stream.head = r.method == "HEAD";
    stream.file = r.file;
    return id;
  }

  // Sends every byte (after what is queued), reading what comes meanwhile; false when the
  // connection failed, the server took nothing for the send wait, or stop was set.
  bool send(std::string_view bytes) {
    // New bytes go behind queued frames, so no frame is split by another. After a failure the
    // unsent rest stays in the outbox.
    outbox_.append(bytes);
    const auto deadline = Clock::now() + kSendWait;
    while (!outbox_.empty()) {
      if (broken_ || stopped() || Clock::now() > deadline) return false;
      const int why = writeSome();
      if (why == SSL_ERROR_NONE) continue;
      if (why != SSL_ERROR_WANT_WRITE && why != SSL_ERROR_WANT_READ) return false;
      // The server may wait for us to read before it reads on: read meanwhile.
      if (waitFor(why == SSL_ERROR_WANT_WRITE ? POLLIN | POLLOUT : POLLIN, milliseconds(100)) && !readAvailable()) {
        return false;
      }
    }
    return true;
  }

  // Reads until done(), the end of the connection, the wait or stop; whether done() came true.
  template <class Done>
  bool readUntil(milliseconds wait, Done done) {
    const auto deadline = Clock::now() + wait;
    while (!done()) {
      if (closed_ || broken_ || stopped() || Clock::now() > deadline) return false;
      // Bytes already decrypted inside the session do not make the socket readable, so SSL_pending
      // is asked before poll; otherwise the loop could sleep over data it already has. When the
      // read ends the connection, done() is asked once more, since the last frames may have made
      // it true.
      if ((SSL_pending(ssl_) > 0 || waitFor(POLLIN, milliseconds(100))) && !readAvailable()) return done();
    }
    return true;
  }

  // Every stream opened has ended or been reset (or the server said GOAWAY).
  [[nodiscard]] bool settled() const {
    // After GOAWAY some streams may get no answer, so waiting for them would only run into the
    // time limit. With no streams at all, the test below is true as well.
    if (goaway_) return true;
    return std::all_of(streams_.begin(), streams_.end(),
                       [](const auto& s) { return s.second.ended || s.second.reset || s.second.cancelled; });
  }

  void end(Ending ending) {
    if (fd_ < 0) return;
    if (ending == Ending::Reset) {
      // Lingering switched on with a time of zero makes close() drop unsent data and send a TCP
      // reset instead of an orderly end.
      const linger hard{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (ending == Ending::HalfClose && !broken_) {
      ERR_clear_error();
      // Sends the TLS close alert before the writing side of the socket is shut; after that
      // shutdown it could no longer go out.
      SSL_shutdown(ssl_);
      ::shutdown(fd_, SHUT_WR);
      // The condition is never true, so this reads until the server closes, the connection fails,
      // stop is set or three seconds pass. Answers that arrive here still count, which is why
      // end() must run before judge().
      readUntil(milliseconds(3000), [] { return false; });
    }
    ::close(fd_);
    // Makes a second end() do nothing and keeps the destructor from closing a descriptor number
    // that may by then belong to something else.
    fd_ = -1;
  }

  // Checks what each stream got, adds it to the tally; the faults name the scenario.
  void judge() {
    for (const auto& [id, s] : streams_) {
      if (s.status != 0) ++tally_.answersByStatus["h2:" + std::to_string(s.status)];
      if (s.reset) ++tally_.answersByStatus["h2:reset-" + std::to_string(*s.reset)];
      // Streams that were cut off or reset have incomplete bodies by nature, so the checks below
      // apply to answers that ended normally.
      if (!s.ended || s.reset) continue;
      if (s.status == 0) fault("stream " + std::to_string(id) + " ended without a :status");
      // The answer to HEAD may state a length while carrying no body, so it is left out of this
      // comparison and the next.
      if (s.contentLength && !s.head && *s.contentLength != s.bodyLength) {
        fault("stream " + std::to_string(id) + " has content-length " + std::to_string(*s.contentLength) +
              " but carried " + std::to_string(s.bodyLength) + " bytes");
      }
      if (s.file != nullptr && !s.head && s.status == 200 && s.body != s.file->content) {
        fault("stream " + std::to_string(id) + " is 200 but not the file's content (" + std::to_string(s.bodyLength) +
              " bytes for " + std::to_string(s.file->content.size()) + ")");
      }
      // Looks for the record layouts of the site's data files in the kept part of the body,
      // whatever path was asked for.
      if (s.status == 200 && (s.body.find("{id,name,email,subject,message,created_at}") != std::string::npos ||
                              s.body.find("{path,ip,user_agent,timestamp}") != std::string::npos)) {
        fault("a data file was served");
      }
    }
  }

  // Records the fault and returns; whether the connection goes on is up to the caller. The
  // description lets the scenario be recognised in the report.
  void fault(const std::string& what) { tally_.faults.push_back("h2: " + what + "\n  scenario: " + scenario_.describe()); }

  [[nodiscard]] const Stream* stream(std::uint32_t id) const {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] std::uint64_t received() const { return received_; }
  [[nodiscard]] bool goaway() const { return goaway_; }
  [[nodiscard]] bool closed() const { return closed_ || broken_; }
  [[nodiscard]] std::uint32_t sendWindow() const { return sendWindow_; }
  // An unknown stream counts as a closed window, so a caller that omits openSendWindow() gets 0
  // until a WINDOW_UPDATE names the stream.
  [[nodiscard]] std::uint32_t streamSendWindow(std::uint32_t id) const {
    const auto it = sendWindows_.find(id);
    return it == sendWindows_.end() ? 0 : it->second;
  }
  void spend(std::uint32_t id, std::uint32_t n) {
    // Sent DATA uses up both windows. The counters are unsigned, so the subtraction is limited to
    // what is left: spending 16384 from 100 gives 0 instead of wrapping round to a huge window.
    sendWindow_ -= std::min(sendWindow_, n);
    sendWindows_[id] = streamSendWindow(id) - std::min(streamSendWindow(id), n);
  }
  // Starts the stream at the server's latest announced initial window, or 65535 if no such setting
  // has come. It overwrites the counter, so it belongs right after the request and before the
  // first DATA.
  void openSendWindow(std::uint32_t id) { sendWindows_[id] = serverStreamWindow_; }
  void keepWindowsShut() { replenish_ = false; }
  [[nodiscard]] bool stopped() const { return stop_.load(std::memory_order_relaxed); }

 private:
  bool waitFor(short events, milliseconds wait) {
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  // Reads what the session has now and takes the whole frames in it; false once the connection
  // has ended or failed.
  bool readAvailable() {
    // Reads go on until the session has nothing more, not once per poll, because one readable
    // socket may give several TLS records.
    char buf[65536];
    for (;;) {
      ERR_clear_error();
      std::size_t n = 0;
      const int done = SSL_read_ex(ssl_, buf, sizeof buf, &n);
      if (done == 1) {
        // Counts decrypted bytes, frame headers included, over the whole connection. Scenarios use
        // it to act partway through an answer.
        received_ += n;
        inbox_.append(buf, n);
        if (!takeFrames()) return false;
        continue;
      }
      const int why = SSL_get_error(ssl_, done);
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        // Sends the acknowledgements and window updates that takeFrames() queued, since a caller
        // that merely reads would otherwise leave them waiting and the server could stall. One
        // attempt is enough here; what cannot be written stays queued.
        if (!outbox_.empty()) writeSome();
        return !broken_;
      }
      // A TLS close alert, or an end of the socket with no TLS error behind it, counts as the
      // server closing. Other failures mark the connection broken, for which end() skips the
      // orderly shutdown.
      if (why == SSL_ERROR_ZERO_RETURN || (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        closed_ = true;
      } else {
        broken_ = true;
      }
      return false;
    }
  }

  bool takeFrames() {
    // Splits off whole frames from the front of the inbox. Reads do not respect frame borders, so
    // fewer than nine bytes, or a header without its full payload, stays there for the next read.
    while (inbox_.size() >= 9) {
      const std::size_t length = (static_cast<unsigned char>(inbox_[0]) << 16) |
                                 (static_cast<unsigned char>(inbox_[1]) << 8) | static_cast<unsigned char>(inbox_[2]);
      // Checked before waiting for the payload, so an oversized length is not buffered. A length
      // of 16384 passes, 16385 is a fault.
      if (length > kMaxFrame) {
        fault("a frame of " + std::to_string(length) + " bytes, over the frame size this client allows");
        broken_ = true;
        return false;
      }
      if (inbox_.size() < 9 + length) return true;
      const auto type = static_cast<std::uint8_t>(inbox_[3]);
      const auto flags = static_cast<std::uint8_t>(inbox_[4]);
      // The top bit is reserved in the protocol and must be ignored on receipt.
      const std::uint32_t id = get32(std::string_view(inbox_).substr(5)) & 0x7fffffffu;
      // A copy, because the inbox is erased before the payload is used.
      const std::string payload = inbox_.substr(9, length);
      inbox_.erase(0, 9 + length);
      if (!take(type, flags, id, payload)) return false;
    }
    return true;
  }

  // The payload without its padding (and priority fields, for HEADERS); false when malformed.
  static bool unpad(std::uint8_t flags, std::string_view& payload, bool priority) {
    std::size_t pad = 0;
    if ((flags & kPadded) != 0) {
      if (payload.empty()) return false;
      // The pad length comes first, then the priority fields, then the content, with the padding
      // at the end. The pad is therefore tested after the front has been removed: ten bytes with a
      // pad of 3 leave six of content.
      pad = static_cast<unsigned char>(payload[0]);
      payload.remove_prefix(1);
    }
    if (priority && (flags & kPriorityFlag) != 0) {
      if (payload.size() < 5) return false;
      payload.remove_prefix(5);
    }
    if (pad > payload.size()) return false;
    payload.remove_suffix(pad);
    return true;
  }

  bool take(std::uint8_t type, std::uint8_t flags, std::uint32_t id, std::string_view payload) {
    // A header block may not be interrupted by other frames, on whatever stream, so until
    // END_HEADERS has come just CONTINUATION is accepted.
    if (continuing_ != 0 && type != kContinuation) {
      fault("a frame of type " + std::to_string(type) + " inside a header block");
      return false;
    }
    switch (type) {
      case kHeaders:
      case kContinuation: {
        if (type == kHeaders) {
          if (!unpad(flags, payload, true)) {
            fault("a malformed HEADERS frame");
            return false;
          }
          block_.clear();
          blockStream_ = id;
        } else if (id != continuing_) {
          fault("CONTINUATION without its HEADERS");
          return false;
        }
        block_.append(payload);
        // END_STREAM stands on HEADERS and not on CONTINUATION, so it is remembered until the
        // block is complete.
        if (type == kHeaders) headersEndStream_ = (flags & kEndStream) != 0;
        // Zero means no block is open; stream 0 cannot carry headers, so the value is free for
        // this.
        continuing_ = (flags & kEndHeaders) != 0 ? 0 : id;
        if (continuing_ == 0) return headersDone();
        return true;
      }
      case kData: {
        // Taken before unpad() because flow control counts the whole payload, padding included.
        // Giving back just the content would slowly shrink the window.
        const auto flowLength = static_cast<std::uint32_t>(payload.size());
        if (!unpad(flags, payload, false)) {
          fault("a malformed DATA frame");
          return false;
        }
        const auto it = streams_.find(id);
        if (it == streams_.end() || it->second.status == 0) {
          fault("DATA on stream " + std::to_string(id) + " before its answer's head");
          return false;
        }
        Stream& s = it->second;
        if (s.ended) {
          fault("DATA on stream " + std::to_string(id) + " after its end");
          return false;
        }
        // Room left under the cap: once the body holds 2 MiB this is 0 and nothing more is stored,
        // while the length below still grows.
        const std::size_t room = kKeptBody - std::min(kKeptBody, s.body.size());
        s.body.append(payload.substr(0, std::min(room, payload.size())));
        s.bodyLength += payload.size();
        // Set before giveBack(), which then sends no window update for a stream that has finished.
        if ((flags & kEndStream) != 0) s.ended = true;
        giveBack(id, s, flowLength);
        return true;
      }
      case kRst:
        if (payload.size() == 4) {
          // A reset for a stream without a record is passed over.
          if (const auto it = streams_.find(id); it != streams_.end()) it->second.reset = get32(payload);
        }
        return true;
      case kSettings:
        if ((flags & kAck) == 0) {
          for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
            const unsigned key = (static_cast<unsigned char>(payload[at]) << 8) | static_cast<unsigned char>(payload[at + 1]);
            // Setting 4 is the initial window for the client's uploads; other settings are
            // acknowledged but not acted on.
            if (key == 4) serverStreamWindow_ = get32(payload.substr(at + 2));
          }
          queue(frame(kSettings, kAck, 0, ""));
        }
        return true;
      case kPing:
        // The answer must carry the same payload. Acknowledgements of this client's own pings need
        // no answer.
        if ((flags & kAck) == 0) queue(frame(kPing, kAck, 0, payload));
        return true;
      case kGoaway:
        goaway_ = true;
        return true;
      case kWindowUpdate:
        if (payload.size() == 4) {
          const std::uint32_t more = get32(payload) & 0x7fffffffu;
          if (id == 0) {
            sendWindow_ += more;
          } else {
            sendWindows_[id] += more;
          }
        }
        return true;
      default:
        // Unknown types are ignored, as the protocol asks of a receiver. PRIORITY also ends up
        // here.
        return true;
    }
  }

  bool headersDone() {
    std::map<std::string, std::string> fields;
    auto* in = reinterpret_cast<std::uint8_t*>(block_.data());
    std::size_t left = block_.size();
    for (;;) {
      nghttp2_nv nv{};
      int inflateFlags = 0;
      // The final argument says the block is complete, which holds because take() calls this after
      // END_HEADERS. The inflater returns after each field it decodes, hence the loop. It runs
      // before the stream is looked up, since skipping a block would leave the HPACK table out of
      // step for later ones.
      const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflateFlags, in, left, 1);
      if (used < 0) {
        fault("a header block HPACK cannot decode");
        return false;
      }
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((inflateFlags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        // A repeated name keeps its last value.
        fields[std::string(reinterpret_cast<const char*>(nv.name), nv.namelen)] =
            std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      }
      if ((inflateFlags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        // Prepares the inflater for the next block; it must be called once a block has been
        // decoded to its end.
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      // Neither input used nor a field given means no progress, so the loop ends instead of
      // spinning.
      if (used == 0 && (inflateFlags & NGHTTP2_HD_INFLATE_EMIT) == 0) break;
    }
    const auto it = streams_.find(blockStream_);
    if (it == streams_.end()) {
      fault("HEADERS on stream " + std::to_string(blockStream_) + ", which this client never opened");
      return false;
    }
    Stream& s = it->second;
    const auto status = fields.find(":status");
    if (status == fields.end()) {
      // Trailers (which this server never sends) or a head without a status.
      fault("HEADERS without :status on stream " + std::to_string(blockStream_));
      return false;
    }
    // Text that does not begin with a number becomes 0, which the range check reports.
    s.status = std::atoi(status->second.c_str());
    if (s.status < 100 || s.status > 599) fault("status out of range: " + status->second);
    if (const auto length = fields.find("content-length"); length != fields.end()) {
      s.contentLength = std::strtoull(length->second.c_str(), nullptr, 10);
    }
    if (headersEndStream_) s.ended = true;
    return true;
  }

  // Gives the window back as answers are read, unless the scenario keeps it shut.
  void giveBack(std::uint32_t id, Stream& s, std::uint32_t n) {
    // Nothing is even counted here while the scenario keeps the windows shut.
    if (!replenish_) return;
    credit_ += n;
    s.credit += n;
    // Credit is saved up to half the window, 8 MiB, so that there is not an update for each DATA
    // frame: 512 full frames of 16384 bytes reach it. The server still has the other half to send
    // into meanwhile.
    if (credit_ >= kWindow / 2) {
      queue(frame(kWindowUpdate, 0, 0, word(credit_)));
      credit_ = 0;
    }
    if (s.credit >= kWindow / 2 && !s.ended) {
      queue(frame(kWindowUpdate, 0, id, word(s.credit)));
      s.credit = 0;
    }
  }

  // Frames the reading side owes (acknowledgements, windows): written at the end of the read, or
  // with the next send.
  void queue(std::string_view bytes) { outbox_.append(bytes); }

  // Writes from the front of the outbox, once; the session's error (SSL_ERROR_NONE when it wrote).
  int writeSome() {
    ERR_clear_error();
    std::size_t n = 0;
    // Both callers make sure the outbox is not empty. Partial writes are not enabled, so success
    // means everything offered was written, and after a want-read or want-write the same bytes
    // must be offered again from the front.
    const int done = SSL_write_ex(ssl_, outbox_.data(), outbox_.size(), &n);
    if (done == 1) {
      outbox_.erase(0, n);
      return SSL_ERROR_NONE;
    }
    const int why = SSL_get_error(ssl_, done);
    if (why != SSL_ERROR_WANT_WRITE && why != SSL_ERROR_WANT_READ) broken_ = true;
    return why;
  }

  // These three are references, so the flag, the tally and the scenario must outlive the
  // connection.
  const std::atomic<bool>& stop_;
  Tally& tally_;
  const H2Scenario& scenario_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  // Between reads this holds at most the beginning of a frame.
  std::string inbox_;
  std::string outbox_;
  std::string block_;
  std::uint32_t blockStream_ = 0;
  std::uint32_t continuing_ = 0;
  bool headersEndStream_ = false;
  std::map<std::uint32_t, Stream> streams_;
  std::uint32_t nextStream_ = 1;
  std::uint64_t received_ = 0;
  bool goaway_ = false;
  bool closed_ = false;
  bool broken_ = false;
  bool replenish_ = true;
  std::uint32_t credit_ = 0;
  // How much DATA the server still accepts on the connection as a whole. HTTP/2 starts it at
  // 65535, and WINDOW_UPDATE on stream 0 raises it, not SETTINGS.
  std::uint32_t sendWindow_ = 65535;
  std::uint32_t serverStreamWindow_ = 65535;
  std::map<std::uint32_t, std::uint32_t> sendWindows_;
};

// The names of the kinds, in the order H2Kind lists them.
constexpr const char* kKindNames[] = {"requests", "cut-early",  "reset-mid-answer", "rapid-reset",
                                      "too-many-streams", "big-headers", "garbage", "bad-frame",
                                      "upload",   "shut-window", "ping-flood", "slow-preface"};
// Catches a kind added without a name, which would make kindName() read past the array. It
// compares the number, not the order, and relies on SlowPreface being the last kind.
static_assert(std::size(kKindNames) == static_cast<std::size_t>(H2Kind::SlowPreface) + 1);

const char* kindName(H2Kind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

// The frames the protocol forbids, one per variant.
std::string badFrame(unsigned variant) {
  // The remainder lets planH2Scenario draw from a wide range: variant 1000 gives case 1.
  switch (variant % 9) {
    case 0:
      // DATA must belong to a stream, and 0 is the connection itself.
      return frame(kData, 0, 0, "data on the connection");
    case 1:
      // A window increment of zero is an error.
      return frame(kWindowUpdate, 0, 0, word(0));
    case 2:
      // An acknowledgement of SETTINGS must have an empty payload.
      return frame(kSettings, kAck, 0, setting(4, 1));
    case 3:
      // A PING must carry exactly eight bytes; this has five.
      return frame(kPing, 0, 0, "short");
    case 4:
      // Even numbers are not for a client to open. Stream 2 has no record here, so if the server
      // answered it, headersDone() would report that as a fault.
      return frame(kHeaders, kEndHeaders | kEndStream, 2, requestBlock("GET", "/"));
    case 5:
      // The first word names the stream depended on, so stream 1 is made to depend on itself.
      return frame(kPriority, 0, 1, word(1) + std::string(1, '\x10'));
    case 6:
      // No HEADERS came before it, so there is no block to continue.
      return frame(kContinuation, kEndHeaders, 1, requestBlock("GET", "/"));
    case 7:
      // One above the largest window allowed, 2147483647.
      return frame(kSettings, 0, 0, setting(4, 0x80000000u));
    default:
      return frame(0x42, 0xff, 7, "an extension frame, which must be ignored");
  }
}

// What many streams at once ask for: a small answer, so that their number is the burden.
const H2Request kSmall{"GET", "/api/health"};

// A request for the site, well-formed.
H2Request drawRequest(Rng& rng, const Site& site) {
  const double r = std::uniform_real_distribution<double>(0, 1)(rng);
  // An empty list falls through to the next test: with no files, a draw of 0.3 gives a directory,
  // and with no directories either, the health address.
  if (r < 0.6 && !site.files.empty()) {
    const SiteFile& file = site.files[between(rng, 0, site.files.size() - 1)];
    // The pointer leads into the site's own list, so the site must stay alive and unchanged until
    // the scenario has been judged.
    return {chance(rng, 0.15) ? "HEAD" : "GET", file.target, &file};
  }
  if (r < 0.75 && !site.directories.empty()) return {"GET", site.directories[between(rng, 0, site.directories.size() - 1)]};
  if (r < 0.85) return {"GET", "/api/health"};
  if (r < 0.9) return {"GET", "/api/tools/speedtest"};
  return {"GET", "/no/such/file.html"};
}

}  // namespace

std::string H2Scenario::describe() const {
  std::string out = std::string("h2 ") + kindName(kind);
  for (std::size_t i = 0; i < requests.size(); ++i) out += (i ? ", " : " ") + requests[i].method + " " + requests[i].path;
  out += " count=" + std::to_string(count) + " variant=" + std::to_string(variant) +
         " pause=" + std::to_string(pause.count()) + "ms";
  out += std::string(" ending=") + endingName(ending);
  return out;
}

H2Scenario planH2Scenario(Rng& rng, const Site& site) {
  H2Scenario s;
  // The draws below come in a fixed order from one generator, so adding or moving one changes the
  // scenarios that a given seed yields.
  const double r = std::uniform_real_distribution<double>(0, 1)(rng);
  // The limits are cumulative, so a kind's share is the difference from the limit before: CutEarly
  // gets 0.47 - 0.4, or 7%. SlowPreface gets 0.5%, as one run can take over half a minute.
  s.kind = r < 0.4    ? H2Kind::Requests
           : r < 0.47 ? H2Kind::CutEarly
           : r < 0.55 ? H2Kind::ResetMidAnswer
           : r < 0.6  ? H2Kind::RapidReset
           : r < 0.65 ? H2Kind::TooManyStreams
           : r < 0.7  ? H2Kind::BigHeaders
           : r < 0.76 ? H2Kind::Garbage
           : r < 0.85 ? H2Kind::BadFrame
           : r < 0.91 ? H2Kind::Upload
           : r < 0.96 ? H2Kind::ShutWindow
           : r < 0.995 ? H2Kind::PingFlood
                       : H2Kind::SlowPreface;
  // The other kinds get one request too, because several of them send requests.front() after their
  // own traffic to see that the connection still works.
  const std::size_t requests = s.kind == H2Kind::Requests ? between(rng, 1, 12) : 1;
  for (std::size_t i = 0; i < requests; ++i) s.requests.push_back(drawRequest(rng, site));
  const double m = std::uniform_real_distribution<double>(0, 1)(rng);
  s.moment = m < 0.55 ? Moment::Never : m < 0.7 ? Moment::AfterRequest : m < 0.85 ? Moment::DuringHandler : Moment::DuringAnswer;
  const double e = std::uniform_real_distribution<double>(0, 1)(rng);
  s.ending = e < 0.45 ? Ending::Close : e < 0.6 ? Ending::HalfClose : Ending::Reset;
  s.variant = static_cast<unsigned>(between(rng, 0, 1000));
  s.pause = milliseconds(between(rng, 0, 300));
  switch (s.kind) {
    case H2Kind::RapidReset:
      s.count = chance(rng, 0.3) ? between(rng, 1000, 1600) : between(rng, 10, 300);
      break;
    case H2Kind::TooManyStreams:
      s.count = between(rng, 101, 180);
      break;
    case H2Kind::CutEarly:
      // Up to 54 bytes of the 111 that CutEarly builds: 24 of preface, 9 of SETTINGS, 9 of the
      // HEADERS frame's header and 12 of its block. The request is therefore never complete.
      s.count = between(rng, 0, kPreface.size() + 30);
      break;
    case H2Kind::Garbage:
      s.count = between(rng, 1, 4096);
      for (std::size_t i = 0; i < s.count; ++i) s.noise.push_back(static_cast<char>(rng()));
      break;
    default:
      // For the remaining kinds the count is a number of received bytes at which to act. Half the
      // draws stay within 64 KiB, so that cuts near the start of an answer are common too.
      s.count = chance(rng, 0.5) ? between(rng, 0, 64 * 1024) : between(rng, 0, 11 * 1024 * 1024);
      break;
  }
  return s;
}

void runH2Scenario(const H2Scenario& s, unsigned short port, const std::atomic<bool>& stop, Tally& tally) {
  H2Connection c(stop, tally, s);
  if (!c.open(port)) {
    // A connection given up because the run is stopping is not counted as a failure.
    if (!stop.load()) ++tally.connectFailures;
    return;
  }
  ++tally.connections;
  ++tally.requestsByKind[std::string("h2 ") + kindName(s.kind)];
  Ending ending = s.ending;
  // Waits until every stream opened has its answer (or was reset, or the connection ended).
  auto expectAnswers = [&] {
    // A server that closes the connection is not counted as unanswered; silence on an open one is.
    if (!c.readUntil(kAnswerWait, [&] { return c.settled(); }) && !c.closed() && !c.stopped()) {
      ++tally.unanswered;
      // Five descriptions are enough to look into; the counter above goes on.
      if (tally.stalls.size() < 5) tally.stalls.push_back(s.describe());
    }
  };
  switch (s.kind) {
    case H2Kind::Requests: {
      if (!c.greet()) break;
      for (const auto& r : s.requests) c.request(r);
      // AfterRequest has no branch of its own: the connection goes straight to its ending once the
      // requests are sent.
      if (s.moment == Moment::Never) {
        expectAnswers();
      } else if (s.moment == Moment::DuringHandler) {
        c.readUntil(s.pause, [] { return false; });
      } else if (s.moment == Moment::DuringAnswer) {
        // Also stops when the answers are complete, since small ones may never reach the count.
        c.readUntil(kAnswerWait, [&] { return c.received() >= s.count || c.settled(); });
      }
      break;
    }
    case H2Kind::CutEarly: {
      std::string bytes = std::string(kPreface) + frame(kSettings, 0, 0, "") +
                          frame(kHeaders, kEndHeaders | kEndStream, 1, requestBlock("GET", "/index.html"));
      c.send(std::string_view(bytes).substr(0, std::min(s.count, bytes.size())));
      c.readUntil(s.pause, [] { return false; });
      break;
    }
    case H2Kind::ResetMidAnswer: {
      if (!c.greet()) break;
      const std::uint32_t big = c.request({"GET", "/api/tools/speedtest"});
      // The wait is limited to 4 MiB received. A count of 0 cancels at once, before the answer
      // need have begun.
      c.readUntil(kAnswerWait, [&] { return c.received() >= std::min<std::size_t>(s.count, 4 << 20) || c.settled(); });
      c.cancel(big);
      // The connection must outlive the reset of one stream, so an ordinary request follows on it.
      c.request(s.requests.front());
      expectAnswers();
      break;
    }
    case H2Kind::RapidReset: {
      if (!c.greet()) break;
      // Most resets are just queued and leave in the same write as the next request's HEADERS;
      // each 64th is flushed at once. This keeps the resets close behind their requests.
      for (std::size_t i = 0; i < s.count && !c.closed(); ++i) c.cancel(c.request(kSmall), i % 64 == 63);
      // Sends the last reset if it is still queued: with a count of 100 the last index is 99,
      // which is not one that flushes.
      c.send("");
      // Waits for GOAWAY and not for settled(), which is already true as the streams are
      // cancelled.
      c.readUntil(kShortWait, [&] { return c.goaway(); });
      break;
    }
    case H2Kind::TooManyStreams: {
      if (!c.greet()) break;
      for (std::size_t i = 0; i < s.count; ++i) c.request(kSmall);
      expectAnswers();
      break;
    }
    case H2Kind::BigHeaders: {
      if (!c.greet()) break;
      std::vector<std::pair<std::string, std::string>> fat;
      // Five values of 15000 bytes make a block of 75129 bytes with names and lengths, so the loop
      // below yields four full frames and a last one of 9593.
      for (int i = 0; i < 5; ++i) fat.emplace_back("x-fat-" + std::to_string(i), std::string(15000, 'f'));
      // Sent as HEADERS and CONTINUATION frames within the frame size.
      const std::uint32_t id = c.reserve({"GET", "/index.html", nullptr});
      const std::string block = requestBlock("GET", "/index.html", fat);
      std::string bytes;
      for (std::size_t at = 0; at < block.size(); at += kMaxFrame) {
        const bool first = at == 0;
        const bool last = at + kMaxFrame >= block.size();
        bytes += frame(first ? kHeaders : kContinuation,
                       static_cast<std::uint8_t>((first ? kEndStream : 0) | (last ? kEndHeaders : 0)), id,
                       std::string_view(block).substr(at, kMaxFrame));
      }
      // Sent as one piece: an acknowledgement queued while this is being written is added behind
      // it and cannot break into the block.
      c.send(bytes);
      // The outcome is not judged here, as the server may refuse with an answer, a reset or
      // GOAWAY. The next request shows whether the connection is still served.
      c.readUntil(kAnswerWait, [&] { return c.settled(); });
      c.request(s.requests.front());
      expectAnswers();
      break;
    }
    case H2Kind::Garbage: {
      // The noise has no frame header of its own, so the server reads its first nine bytes as one.
      c.send(std::string(kPreface) + frame(kSettings, 0, 0, "") + s.noise);
      c.readUntil(kShortWait, [&] { return c.goaway(); });
      break;
    }
    case H2Kind::BadFrame: {
      if (!c.greet()) break;
      c.send(badFrame(s.variant));
      c.request(s.requests.front());
      expectAnswers();
      break;
    }
    case H2Kind::Upload: {
      if (!c.greet()) break;
      const bool announced = s.variant % 2 == 0;
      const std::size_t total = 2 * 1024 * 1024;
      std::vector<std::pair<std::string, std::string>> fields = {{"content-type", "application/json"}};
      // Odd variants leave the length out, so the server can learn the size just by counting DATA.
      if (announced) fields.emplace_back("content-length", std::to_string(total));
      const std::uint32_t id = c.request({"POST", "/api/contact"}, false, fields);
      c.openSendWindow(id);
      const std::string piece(kMaxFrame, 'x');
      std::size_t sent = 0;
      while (sent < total && !c.closed() && !c.stopped()) {
        const Stream* stream = c.stream(id);
        if (stream == nullptr || stream->reset || stream->ended) break;
        // A piece must fit the frame size, what is left and both windows. With windows of 65535
        // and no update from the server, three pieces of 16384 are followed by one of 16383, and
        // then n is 0.
        const std::size_t n = std::min<std::size_t>({kMaxFrame, total - sent, c.sendWindow(), c.streamSendWindow(id)});
        if (n == 0) {
          if (!c.readUntil(kAnswerWait, [&] {
                const Stream* now = c.stream(id);
                return now == nullptr || now->reset || (c.sendWindow() > 0 && c.streamSendWindow(id) > 0);
              })) {
            break;
          }
          // Back to the top, so the stream is looked at again before more is sent.
          continue;
        }
        // The piece that completes the total carries END_STREAM.
        if (!c.send(frame(kData, sent + n == total ? kEndStream : 0, id, std::string_view(piece).substr(0, n)))) break;
        c.spend(id, static_cast<std::uint32_t>(n));
        sent += n;
      }
      c.readUntil(kAnswerWait, [&] {
        const Stream* now = c.stream(id);
        return now == nullptr || now->reset || now->ended;
      });
      const Stream* done = c.stream(id);
      // A reset stream or a closed connection is accepted as a refusal too; a complete answer must
      // be 413.
      if (done != nullptr && done->ended && done->status != 413 && !c.closed()) {
        c.fault("a body over the limit was answered " + std::to_string(done->status));
      }
      break;
    }
    case H2Kind::ShutWindow: {
      if (!c.greet(0)) break;
      // Set before the request, so no DATA is ever credited. No full answer can arrive, so the
      // scenario holds the stream for four times the pause, at most 1.2 seconds, and then ends.
      c.keepWindowsShut();
      c.request({"GET", "/one-mib.bin"});
      c.readUntil(s.pause * 4, [] { return false; });
      break;
    }
    case H2Kind::PingFlood: {
      if (!c.greet()) break;
      std::string pings;
      for (int i = 0; i < 200; ++i) pings += frame(kPing, 0, 0, std::string(8, static_cast<char>(i)));
      // 200 pings of 17 bytes, 50 times: 10000 pings that each ask for an answer. send() reads
      // while it is blocked, so the server's replies do not jam the connection.
      for (int round = 0; round < 50 && !c.closed() && !c.stopped(); ++round) c.send(pings);
      c.readUntil(kShortWait, [&] { return c.goaway(); });
      break;
    }
    case H2Kind::SlowPreface: {
      const std::string bytes = std::string(kPreface) + frame(kSettings, 0, 0, "");
      const auto first = Clock::now();
      bool cut = false;
      // 33 bytes, each followed by a wait of one second, last a little over 33 seconds: just
      // beyond the 30-second limit and its slack of 3.
      for (char byte : bytes) {
        if (!c.send(std::string_view(&byte, 1)) || c.readUntil(milliseconds(1000), [&] { return c.closed(); })) {
          // A failure caused by stop says nothing about the server, so it is not taken for a cut.
          cut = !c.stopped();
          break;
        }
      }
      const auto held = Clock::now() - first;
      // A cut is counted from 29 seconds on, one second early because the loop works in steps of a
      // second. An earlier close is not credited to the time limit.
      if (cut && held >= kHeaderLimit - milliseconds(1000)) ++tally.slowHeadersCut;
      if (!cut && !c.stopped() && held > kHeaderLimit + kHeaderLimitSlack) {
        c.fault("a preface sent a byte a second was still being read past the header time limit");
      }
      break;
    }
  }
  // Skips the up to three seconds of reading that a half-close would take when the run is to stop.
  if (c.stopped()) ending = Ending::Reset;
  ++tally.endings[std::string("h2 ") + kindName(s.kind) + "/" + endingName(ending)];
  c.end(ending);
  c.judge();
}

}  // namespace orvane::hostile
