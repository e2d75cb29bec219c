// One hostile connection on plain POSIX sockets or over TLS, and the incremental reading of the answers.
#include "hostile/wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <sstream>
#include <thread>

namespace orvane::hostile {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The content checks in runScenario compare this kept part with the whole file or range, so
// content that is to be checked must fit in 2 MiB.
constexpr std::size_t kKeptBody = 2 * 1024 * 1024;  // answer bytes kept for checks; the rest is counted
constexpr std::size_t kMaxHeadBlock = 1024 * 1024;
constexpr milliseconds kAnswerWait{20000};
constexpr milliseconds kProbeAnswerWait{45000};  // a traceroute may use its whole 20 s, behind busy probe slots
constexpr milliseconds kIncompleteWait{1500};
constexpr milliseconds kLateAnswerWait{300};     // for an answer no request asked for
constexpr milliseconds kHalfCloseDrain{3000};
constexpr milliseconds kSendWait{10000};
constexpr milliseconds kConnectWait{10000};
// The server's limit for a header block, counted from its first byte, and how much later than
// that a slow client may still find its connection open (the server's timer, a busy machine).
constexpr milliseconds kHeaderLimit{30000};
// Added to the limit together with one dribble interval, because the client looks at the clock
// only after each byte's wait.
constexpr milliseconds kHeaderLimitSlack{3000};

// The casts matter: tolower on a negative char is undefined, and field bytes may be above 127.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An empty name is refused, and so is a space before the colon, as in "Name : x", because a space
// is not in the set.
bool isToken(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// bodyLength counts the whole body while body stops growing at kKeptBody, so the two differ for a
// large answer.
struct Answer {
  int status = 0;
  std::string head;  // status line and fields
  std::string body;  // at most kKeptBody bytes of it
  std::uint64_t bodyLength = 0;
};

// Splits a byte stream into HTTP/1.x answers as they arrive, and notices any that no correct
// server could send. Body bytes are consumed as they come, so a 10 MiB answer costs no memory.
class AnswerReader {
 public:
  // headFor(i): whether the i-th final answer answers a HEAD request.
  explicit AnswerReader(std::vector<bool> heads) : heads_(std::move(heads)) {}

  // A step returns true when it moved on and more may be parsed, false when it needs bytes that
  // have not come. One call may therefore complete several answers, or none.
  void feed(std::string_view bytes) {
    received_ += bytes.size();
    pending_.append(bytes);
    while (state_ != State::Broken && step()) {
    }
  }

  // For a body without a length the close is its proper end, so that answer is finished here. In
  // the other states an unfinished answer stays out of answers().
  void feedEof() {
    if (state_ == State::UntilEof) finish();
    eof_ = true;
  }

  [[nodiscard]] const std::vector<Answer>& answers() const { return answers_; }
  [[nodiscard]] std::uint64_t received() const { return received_; }
  [[nodiscard]] bool broken() const { return state_ == State::Broken; }
  [[nodiscard]] const std::string& problem() const { return problem_; }
  // The server closed in the middle of an answer.
  [[nodiscard]] bool cutShort() const { return eof_ && state_ != State::Head && state_ != State::Broken; }
  [[nodiscard]] bool midAnswer() const { return state_ != State::Head || !pending_.empty(); }

 private:
  // Head leads to Fixed, ChunkSize or UntilEof, or straight to a finished answer when there is no
  // body. Chunks go round ChunkSize, ChunkData, ChunkEnd until a zero size leads to Trailers.
  // Finishing returns to Head; nothing leaves Broken.
  enum class State { Head, Fixed, ChunkSize, ChunkData, ChunkEnd, Trailers, UntilEof, Broken };

  // Returns false so that a caller can write "return fail(...)" and stop the loop in feed at the
  // same time.
  bool fail(std::string why) {
    problem_ = std::move(why);
    state_ = State::Broken;
    return false;
  }

  // The fresh Answer is needed because a moved-from one has no defined content. The growing size
  // of answers_ is also the index by which takeHead looks up the next HEAD flag.
  void finish() {
    answers_.push_back(std::move(current_));
    current_ = Answer{};
    state_ = State::Head;
  }

  // Takes n bytes off the front of pending_, which must hold at least that many. With 2,097,000
  // bytes already kept and n = 1000, the room is 152: those are appended, the other 848 dropped,
  // and bodyLength still grows by 1000.
  void keep(std::size_t n) {
    const std::size_t room = kKeptBody - std::min(kKeptBody, current_.body.size());
    current_.body.append(pending_, 0, std::min(n, room));
    current_.bodyLength += n;
    pending_.erase(0, n);
  }

  bool step() {
    switch (state_) {
      case State::Head:
        return takeHead();
      case State::Fixed:
      case State::ChunkData: {
        // The minimum is taken in 64 bits before the cast, so a huge announced length is not
        // truncated where size_t is narrower.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, pending_.size()));
        keep(n);
        remaining_ -= n;
        // Bytes still owed mean pending_ is now empty: wait for the next feed.
        if (remaining_ > 0) return false;
        if (state_ == State::Fixed) {
          finish();
        } else {
          state_ = State::ChunkEnd;
        }
        return true;
      }
      case State::ChunkEnd:
        // The CR may arrive without its LF, so nothing is judged until both bytes are here.
        if (pending_.size() < 2) return false;
        if (pending_.compare(0, 2, "\r\n") != 0) return fail("chunk data not followed by CRLF");
        pending_.erase(0, 2);
        state_ = State::ChunkSize;
        return true;
      case State::ChunkSize: {
        const std::size_t eol = pending_.find("\r\n");
        // Without a bound, a server that never ends the line would make pending_ grow for as long
        // as it sends.
        if (eol == std::string::npos) return pending_.size() > 1024 ? fail("chunk size line too long") : false;
        const std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 2);
        // Sixteen hex digits are the most that fit in 64 bits, so stoull below cannot throw. Chunk
        // extensions such as "5;a=b" are refused as well.
        if (line.empty() || line.size() > 16 || line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
          return fail("bad chunk size line '" + printable(line) + "'");
        }
        remaining_ = std::stoull(line, nullptr, 16);
        state_ = remaining_ == 0 ? State::Trailers : State::ChunkData;
        return true;
      }
      case State::Trailers: {
        const std::size_t eol = pending_.find("\r\n");
        if (eol == std::string::npos) return pending_.size() > kMaxHeadBlock ? fail("trailer too long") : false;
        const bool last = eol == 0;
        // A missing colon gives npos, which is also greater than eol. In "Foo\r\nBar: 1\r\n" the
        // line ends at 3 and the first colon is at 8, in the next line, so "Foo" is rightly
        // refused.
        if (!last && pending_.find(':') > eol) return fail("trailer without a colon");
        pending_.erase(0, eol + 2);
        if (last) finish();
        return true;
      }
      case State::UntilEof:
        // There is no end to look for in the bytes; feedEof completes this answer.
        keep(pending_.size());
        return false;
      case State::Broken:
        return false;
    }
    return false;
  }

  bool takeHead() {
    const std::size_t end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (pending_.empty()) return false;
      // Tests as much of the prefix as has arrived: "HT" may still become an answer, "HX" fails
      // now. Garbage is thus reported at once instead of waiting for a blank line that may not
      // come.
      if (!std::string_view("HTTP/1.").starts_with(std::string_view(pending_).substr(0, 7))) {
        return fail("answer does not begin with HTTP/1.x: '" + printable(pending_, 80) + "'");
      }
      return pending_.size() > kMaxHeadBlock ? fail("head block over 1 MiB") : false;
    }
    current_.head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    // The search cut off the last line's CRLF; putting it back lets every line pass the same test
    // for a trailing CR.
    std::istringstream lines(current_.head + "\r\n");
    std::string line;
    std::getline(lines, line, '\n');
    // getline splits at LF alone, so a bare LF in the head shows up as a line without its CR.
    if (line.empty() || line.back() != '\r') return fail("status line not ended by CRLF");
    line.pop_back();
    // "HTTP/1.1 200" is 12 characters, the shortest line accepted. The size test comes first
    // because it guards the indexes after it. "HTTP/1.1 2000" fails, as the character after three
    // digits must be a space.
    if (line.size() < 12 || !(line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 ")) ||
        !std::isdigit(static_cast<unsigned char>(line[9])) || !std::isdigit(static_cast<unsigned char>(line[10])) ||
        !std::isdigit(static_cast<unsigned char>(line[11])) || (line.size() > 12 && line[12] != ' ')) {
      return fail("bad status line '" + printable(line) + "'");
    }
    current_.status = std::stoi(line.substr(9, 3));
    if (current_.status < 100 || current_.status > 599) return fail("status out of range: " + line);
    std::optional<std::uint64_t> length;
    bool chunked = false;
    // Kept for the error text: a badly ended line is easier to find by the good one before it.
    std::string lastLine = line;
    while (std::getline(lines, line, '\n')) {
      if (line.empty() || line.back() != '\r') return fail("field line not ended by CRLF after '" + printable(lastLine, 80) + "'");
      line.pop_back();
      lastLine = line;
      const std::size_t colon = line.find(':');
      // A folded continuation line is refused here too, since it begins with a space or tab and so
      // has no valid name.
      if (colon == std::string::npos || !isToken(line.substr(0, colon))) return fail("bad field line '" + printable(line) + "'");
      // The length of 3 is given because the set begins with NUL, which would otherwise end it at
      // once. The line's own CR is already removed, so a CR found here is a stray one.
      if (line.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return fail("control byte in field");
      const std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      // For a value of nothing but blanks the search gives npos, and the erase empties it.
      value.erase(0, value.find_first_not_of(" \t"));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      if (sameName(name, "Content-Length")) {
        // A repeated length is refused even when both values agree.
        if (length) return fail("two Content-Length fields");
        // The largest 19-digit number is below 2^64, so stoull cannot overflow; 20 digits could.
        if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) {
          return fail("bad Content-Length '" + printable(value) + "'");
        }
        length = std::stoull(value);
      } else if (sameName(name, "Transfer-Encoding")) {
        // The value must be exactly "chunked", in any case. A list such as "gzip, chunked" or a
        // second field is a fault.
        if (chunked || !sameName(value, "chunked")) return fail("unexpected Transfer-Encoding '" + printable(value) + "'");
        chunked = true;
      }
    }
    // Two framings would leave the end of the body, and so the start of the next answer, open to
    // dispute.
    if (chunked && length) return fail("both Content-Length and Transfer-Encoding");
    if (current_.status < 200) {
      if (length || chunked) return fail("interim answer with a body");
      // Nothing is added to answers_, so the final answer still pairs with the same request and
      // its HEAD flag.
      current_ = Answer{};  // an interim answer (100 Continue): the final one follows
      return true;
    }
    // The number of answers finished so far is the index of this one. An answer beyond the list is
    // read as one that is not for HEAD.
    const bool head = answers_.size() < heads_.size() && heads_[answers_.size()];
    // These have no body whatever their fields say: a HEAD answer may give the length a GET would
    // have. Waiting for those bytes would swallow the next answer as body.
    if (head || current_.status == 204 || current_.status == 304) {
      if (current_.status == 204 && (chunked || (length && *length != 0))) return fail("204 with a body");
      finish();
    } else if (chunked) {
      state_ = State::ChunkSize;
    } else if (length) {
      remaining_ = *length;
      state_ = State::Fixed;
      // Must come after the state is set to Fixed, because finish sets it back to Head.
      if (remaining_ == 0) finish();
    } else {
      state_ = State::UntilEof;
    }
    return true;
  }

  std::vector<bool> heads_;
  // Bytes received but not yet parsed; each state erases what it has used.
  std::string pending_;
  State state_ = State::Head;
  Answer current_;
  // Bytes still owed by the fixed-length body or by the current chunk.
  std::uint64_t remaining_ = 0;
  // Raw bytes, with heads and chunk framing counted, unlike bodyLength.
  std::uint64_t received_ = 0;
  std::vector<Answer> answers_;
  std::string problem_;
  bool eof_ = false;
};

enum class ReadEnd { Satisfied, Eof, Failed, Deadline, Stopped };

// One client context for every TLS connection: no certificate check (the server is ours), no ALPN
// (so HTTP/1.1); a write may be cut into records as the window allows.
SSL_CTX* plainTlsContext() {
  static SSL_CTX* const context = [] {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a server that has closed must not end us.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx != nullptr) {
      SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    return ctx;
  }();
  return context;
}

// The handshake on the non-blocking socket, bounded in time and given up once stop is set; the
// session, or none.
SSL* tlsConnect(int fd, const std::atomic<bool>& stop) {
  SSL* ssl = plainTlsContext() != nullptr ? SSL_new(plainTlsContext()) : nullptr;
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    if (ssl != nullptr) SSL_free(ssl);
    return nullptr;
  }
  SSL_set_tlsext_host_name(ssl, "localhost");
  const auto deadline = Clock::now() + kConnectWait;
  for (;;) {
    ERR_clear_error();
    const int done = SSL_connect(ssl);
    if (done == 1) return ssl;
    const int why = SSL_get_error(ssl, done);
    if ((why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) || Clock::now() > deadline ||
        stop.load(std::memory_order_relaxed)) {
      SSL_free(ssl);
      return nullptr;
    }
    pollfd p{fd, static_cast<short>(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    ::poll(&p, 1, 100);
  }
}

class Client {
 public:
  // ssl: the TLS session on fd, or none for the bytes as they are; freed with the client.
  Client(int fd, SSL* ssl, const std::atomic<bool>& stop, AnswerReader& reader)
      : fd_(fd), ssl_(ssl), stop_(stop), reader_(reader) {}
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads into the reader until done() holds, the server closes, the deadline passes or stop is set.
  template <class Done>
  ReadEnd readUntil(milliseconds wait, Done done) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (done()) return ReadEnd::Satisfied;
      if (closedByPeer_) return ReadEnd::Eof;
      if (failed_) return ReadEnd::Failed;
      if (stop_.load(std::memory_order_relaxed)) return ReadEnd::Stopped;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return ReadEnd::Deadline;
      if (ssl_ != nullptr && SSL_pending(ssl_) > 0) {
        readSome();
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
      if (ready > 0) readSome();
    }
  }

  // Sends the bytes (answers that arrive meanwhile are read); the count that went out.
  std::size_t sendAll(std::string_view bytes) {
    std::size_t sent = 0;
    const auto deadline = Clock::now() + kSendWait;
    while (sent < bytes.size() && !failed_ && !stop_.load(std::memory_order_relaxed) && Clock::now() < deadline) {
      pollfd p{fd_, static_cast<short>(POLLOUT | (closedByPeer_ ? 0 : POLLIN)), 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if ((p.revents & POLLIN) != 0) readSome();
      if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
      const ssize_t n = write(bytes.substr(sent));
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        failed_ = true;  // the server has closed or reset: what it answered may still be in our buffer
        drainLeftovers();
      }
    }
    return sent;
  }

  // Shuts the sending side only: the server sees the end of input and its answers can still be
  // read.
  void halfClose() { ::shutdown(fd_, SHUT_WR); }

  // Prepares the ending and must be called before the socket is closed. Ending::Close needs
  // nothing here, as the caller's close does it.
  void end(Ending ending) {
    if (ending == Ending::Reset) {
      // Linger on with a time of zero makes close drop unsent data and send a reset instead of the
      // normal FIN.
      const linger hard{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (ending == Ending::HalfClose) {
      halfClose();
      // The condition is never true, so this reads until the server closes, the connection fails,
      // 3 s pass or the run stops.
      readUntil(kHalfCloseDrain, [] { return false; });
    }
  }

  [[nodiscard]] bool closedByPeer() const { return closedByPeer_; }

 private:
  // One write of the bytes: how many went out, 0 when the socket's window is full, -1 with errno
  // set when the connection is gone.
  ssize_t write(std::string_view bytes) {
    if (ssl_ == nullptr) return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (tlsBroken_) {
      errno = EPIPE;
      return -1;
    }
    std::size_t n = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1) return static_cast<ssize_t>(n);
    const int why = SSL_get_error(ssl_, 0);
    if (why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ) {
      errno = EAGAIN;
      return -1;
    }
    tlsBroken_ = true;
    errno = EPIPE;
    return -1;
  }

  // One read: as ::recv gives it (over TLS: 0 at the session's or the stream's end, -1 with EAGAIN
  // when no whole record is in).
  ssize_t read(char* buf, std::size_t size) {
    if (ssl_ == nullptr) return ::recv(fd_, buf, size, MSG_DONTWAIT);
    std::size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, buf, size, &n) == 1) return static_cast<ssize_t>(n);
    const int why = SSL_get_error(ssl_, 0);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
      return -1;
    }
    tlsBroken_ = true;
    if (why == SSL_ERROR_ZERO_RETURN || why == SSL_ERROR_SYSCALL || why == SSL_ERROR_SSL) {
      // The session's end, the stream's end without it, or a reset: the peer is gone. A record cut
      // short by the close shows in the answers as bytes missing.
      return 0;
    }
    errno = EIO;
    return -1;
  }

  void readSome() {
    char buf[65536];
    const ssize_t n = read(buf, sizeof buf);
    if (n > 0) {
      reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    } else if (n == 0) {
      closedByPeer_ = true;
      reader_.feedEof();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      failed_ = true;
    }
  }

  void drainLeftovers() {
    for (int i = 0; i < 64 && !closedByPeer_; ++i) {
      char buf[65536];
      const ssize_t n = read(buf, sizeof buf);
      if (n <= 0) break;
      reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stop_;
  AnswerReader& reader_;
  bool closedByPeer_ = false;
  bool failed_ = false;
  bool tlsBroken_ = false;  // the session can carry nothing more
};

const char* momentName(Moment m) {
  switch (m) {
    case Moment::Never:
      return "never";
    case Moment::MidRequest:
      return "mid-request";
    case Moment::AfterRequest:
      return "after-request";
    case Moment::DuringHandler:
      return "during-handler";
    case Moment::DuringAnswer:
      return "during-answer";
  }
  return "?";
}

// An incomplete request may rightly get no answer, so it gets the short wait even when it is also
// marked slow.
milliseconds answerWait(const Planned& p) {
  if (!p.answerDue) return kIncompleteWait;
  return p.slow ? kProbeAnswerWait : kAnswerWait;
}

// A 200 alone is not enough; the body must hold both texts.
bool contactStored(const Answer& a) {
  return a.status == 200 && a.body.find("\"success\":true") != std::string::npos &&
         a.body.find("pesan berhasil dikirim") != std::string::npos;
}

}  // namespace

// A non-blocking loopback connection without Nagle delay, or -1. The connect itself is bounded:
// a server that no longer accepts must not hold a client past the end of the run.
int connectClient(unsigned short port, const std::atomic<bool>& stop) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  const auto deadline = Clock::now() + kConnectWait;
  while (errno == EINPROGRESS && !stop.load(std::memory_order_relaxed) && Clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) == 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    // Writable does not mean connected: a refused connect also wakes the poll, and SO_ERROR tells
    // the two apart.
    if (error == 0) return fd;
    break;
  }
  ::close(fd);
  return -1;
}

const char* endingName(Ending e) {
  switch (e) {
    case Ending::Close:
      return "close";
    case Ending::HalfClose:
      return "half-close";
    case Ending::Reset:
      return "reset";
  }
  return "?";
}

// Options are printed just where they had an effect, for example "cut=1@37" when request 1 was cut
// after 37 bytes. With full set, the bytes of each request follow, which faults and stalls use.
std::string Scenario::describe(bool full) const {
  std::string out;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    out += (i ? ", " : "") + requests[i].kind;
    if (!requests[i].mutation.empty()) out += "+" + requests[i].mutation;
  }
  out += pipelined ? " (pipelined)" : "";
  out += std::string(" moment=") + momentName(moment);
  if (moment == Moment::MidRequest) out += " cut=" + std::to_string(cutRequest) + "@" + std::to_string(cutBytes);
  if (moment == Moment::DuringHandler) out += " pause=" + std::to_string(pause.count()) + "ms";
  if (moment == Moment::DuringAnswer) out += " after=" + std::to_string(answerBytes) + "B";
  if (halfCloseFirst) out += " half-closed-first";
  if (dribble.count() > 0) out += " header-a-byte-every=" + std::to_string(dribble.count()) + "ms";
  out += std::string(" ending=") + endingName(ending);
  if (full) {
    for (std::size_t i = 0; i < requests.size(); ++i) out += "\n    request " + std::to_string(i) + ": " + printable(requests[i].bytes);
  }
  return out;
}

Scenario planScenario(Rng& rng, const Site& site, std::atomic<int>& contactBudget) {
  Scenario s;
  const double r = std::uniform_real_distribution<double>(0, 1)(rng);
  // 70% of the connections carry one request, 22% two to four and 8% five to twelve. The break
  // below may leave fewer, so later draws use requests.size(), which is at least 1.
  const std::size_t count = r < 0.7 ? 1 : r < 0.92 ? between(rng, 2, 4) : between(rng, 5, 12);
  bool slow = false;
  for (std::size_t i = 0; i < count; ++i) {
    s.requests.push_back(planRequest(rng, site, contactBudget));
    slow |= s.requests.back().slow;
    // Bytes that may leave a request open, or that hold a second one, end the list.
    if (s.requests.back().last || !s.requests.back().answerDue) break;
  }
  s.pipelined = s.requests.size() > 1 && chance(rng, 0.5);
  // Not combined with pipelining, because runScenario sends a pipelined batch in one go and does
  // not look at dribble.
  if (!s.pipelined && chance(rng, 0.03)) s.dribble = milliseconds(between(rng, 5, 1500));
  const double m = std::uniform_real_distribution<double>(0, 1)(rng);
  s.moment = m < 0.45   ? Moment::Never
             : m < 0.6  ? Moment::MidRequest
             : m < 0.72 ? Moment::AfterRequest
             : m < 0.85 ? Moment::DuringHandler
                        : Moment::DuringAnswer;
  const double e = std::uniform_real_distribution<double>(0, 1)(rng);
  s.ending = e < 0.4 ? Ending::Close : e < 0.65 ? Ending::HalfClose : Ending::Reset;
  // Goes only with Moment::Never, the one moment that waits for all the answers.
  s.halfCloseFirst = s.moment == Moment::Never && chance(rng, 0.1);
  s.cutRequest = between(rng, 0, s.requests.size() - 1);
  // Stops at least one byte short of the whole request; 0 sends nothing of it. The bytes must not
  // be empty, or size() - 1 would wrap.
  s.cutBytes = between(rng, 0, s.requests[s.cutRequest].bytes.size() - 1);
  const std::size_t longestPause = slow ? 3500 : 300;
  s.pause = milliseconds(chance(rng, 0.5) ? between(rng, 0, 100) : between(rng, 0, longestPause));
  // Half the draws fall within 64 KiB, to break off early in an answer; the rest reach up to 11
  // MiB, deep into a large one.
  s.answerBytes = chance(rng, 0.5) ? between(rng, 0, 64 * 1024) : between(rng, 0, 11 * 1024 * 1024);
  return s;
}

void runScenario(const Scenario& s, unsigned short port, const std::atomic<bool>& stop, Tally& tally, Transport transport) {
  const int fd = connectClient(port, stop);
  if (fd < 0) {
    ++tally.connectFailures;
    return;
  }
  SSL* ssl = nullptr;
  if (transport == Transport::Tls) {
    ssl = tlsConnect(fd, stop);
    if (ssl == nullptr) {
      ::close(fd);
      if (!stop.load()) ++tally.connectFailures;
      return;
    }
  }
  ++tally.connections;
  std::vector<bool> heads;
  for (const Planned& p : s.requests) heads.push_back(p.head);
  AnswerReader reader(heads);
  Client client(fd, ssl, stop, reader);
  const std::string kindPrefix = transport == Transport::Tls ? "tls " : "";

  const std::size_t n = s.requests.size();
  const std::size_t lastSent = s.moment == Moment::MidRequest ? s.cutRequest : n - 1;
  std::vector<std::size_t> sentBytes(n, 0);
  bool stopped = false;
  bool gaveUp = false;  // an answer did not come: no more waiting on this connection
  bool heldTooLong = false;  // a slow header block was still taken past the header time limit
  std::size_t unansweredHere = 0;
  auto bytesOf = [&](std::size_t i) -> std::string_view {
    const std::string_view all = s.requests[i].bytes;
    return s.moment == Moment::MidRequest && i == s.cutRequest ? all.substr(0, s.cutBytes) : all;
  };
  auto answered = [&](std::size_t count) { return [&reader, count] { return reader.answers().size() >= count; }; };
  // Waits for the answer to request i, counting a complete request left hanging.
  auto awaitAnswer = [&](std::size_t i) {
    const ReadEnd end = client.readUntil(answerWait(s.requests[i]), answered(i + 1));
    if (end == ReadEnd::Stopped) stopped = true;
    if (end == ReadEnd::Deadline && s.requests[i].answerDue && !s.halfCloseFirst) ++unansweredHere;
    gaveUp = end != ReadEnd::Satisfied;
    return !gaveUp;
  };

  for (std::size_t i = 0; i <= lastSent; ++i) {
    ++tally.requestsByKind[kindPrefix + s.requests[i].kind];
    if (!s.requests[i].mutation.empty()) ++tally.mutations[s.requests[i].mutation];
  }
  if (s.pipelined) {
    std::string bytes;
    for (std::size_t i = 0; i <= lastSent; ++i) bytes.append(bytesOf(i));
    std::size_t sent = client.sendAll(bytes);
    for (std::size_t i = 0; i <= lastSent; ++i) {
      sentBytes[i] = std::min(sent, bytesOf(i).size());
      sent -= sentBytes[i];
    }
  } else {
    for (std::size_t i = 0; i <= lastSent; ++i) {
      if (i == 0 && s.dribble.count() > 0) {
        const std::string_view bytes = bytesOf(0);
        const std::size_t headerEnd = std::min(bytes.find("\r\n\r\n"), bytes.size());
        const auto first = Clock::now();
        while (sentBytes[0] < headerEnd && client.sendAll(bytes.substr(sentBytes[0], 1)) == 1) {
          ++sentBytes[0];
          const ReadEnd end = client.readUntil(s.dribble, [] { return false; });
          const auto held = Clock::now() - first;
          if (end == ReadEnd::Stopped) {
            stopped = true;
          } else if (end == ReadEnd::Eof || end == ReadEnd::Failed) {
            if (held >= kHeaderLimit) ++tally.slowHeadersCut;
          } else if (held > kHeaderLimit + s.dribble + kHeaderLimitSlack) {
            heldTooLong = true;
          } else {
            continue;
          }
          break;
        }
        if (sentBytes[0] < headerEnd) {
          gaveUp = true;  // cut off or given up: the rest of the scenario does not happen
          break;
        }
        sentBytes[0] += client.sendAll(bytes.substr(headerEnd));
        if (lastSent == 0 || sentBytes[0] < bytes.size()) break;
        if (!awaitAnswer(0) || reader.broken()) break;
        continue;
      }
      sentBytes[i] = client.sendAll(bytesOf(i));
      const bool lastOne = i == lastSent;
      if (lastOne || sentBytes[i] < bytesOf(i).size()) break;
      if (!awaitAnswer(i) || reader.broken()) break;
    }
  }

  if (s.halfCloseFirst) client.halfClose();
  switch (s.moment) {
    case Moment::Never: {
      // The answers still owed, then a short look for any that nothing asked for.
      for (std::size_t i = reader.answers().size(); i < n && !stopped && !gaveUp && !reader.broken(); ++i) {
        if (sentBytes[i] < s.requests[i].bytes.size() || !awaitAnswer(i)) break;
      }
      if (!stopped && !gaveUp && !reader.broken() && !s.requests.back().mutation.empty()) {
        client.readUntil(kLateAnswerWait, [] { return false; });
      }
      break;
    }
    case Moment::MidRequest:
    case Moment::AfterRequest:
      break;
    case Moment::DuringHandler:
      if (client.readUntil(s.pause, [] { return false; }) == ReadEnd::Stopped) stopped = true;
      break;
    case Moment::DuringAnswer: {
      const std::uint64_t target = s.answerBytes;
      const ReadEnd end = client.readUntil(kAnswerWait, [&] {
        return reader.received() >= target || reader.answers().size() >= n;
      });
      if (end == ReadEnd::Stopped) stopped = true;
      break;
    }
  }
  const Ending ending = stopped ? Ending::Reset : s.ending;
  ++tally.endings[stopped ? std::string("stopped/reset") : std::string(momentName(s.moment)) + "/" + endingName(ending)];
  client.end(ending);
  ::close(fd);

  // What came back.
  const auto& answers = reader.answers();
  std::size_t allowed = 0;
  for (const Planned& p : s.requests) allowed += p.answersAllowed;
  const bool surplus = answers.size() > allowed;
  auto fault = [&](const std::string& what) {
    tally.faults.push_back(what + "\n  scenario: " + s.describe(true));
  };
  if (reader.broken()) fault("malformed answer: " + reader.problem());
  if (heldTooLong) fault("a header block sent a byte at a time was still being read past the header time limit");
  if (surplus) {
    fault("more answers than requests (" + std::to_string(answers.size()) + " for " + std::to_string(n) +
          "); the last begins '" + printable(answers.back().head, 200) + "'");
  }
  tally.unanswered += unansweredHere;
  if (unansweredHere > 0 && tally.stalls.size() < 5) tally.stalls.push_back(s.describe(true));
  std::size_t definite = 0;
  std::size_t contactSent = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s.requests[i].contactPost && sentBytes[i] > 0) ++contactSent;
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& a = answers[i];
    ++tally.answersByStatus[std::to_string(a.status)];
    if (contactStored(a)) ++tally.contactConfirmed;
    if (a.status == 200 && (a.body.find("{id,name,email,subject,message,created_at}") != std::string::npos ||
                            a.body.find("{path,ip,user_agent,timestamp}") != std::string::npos)) {
      fault("a data file was served");
    }
    if (i >= n || surplus) continue;
    const Planned& p = s.requests[i];
    if (p.contactPost && a.status != 500) ++definite;
    if (p.file && !p.head && a.status == 200 && a.body != p.file->content) {
      fault("answer " + std::to_string(i) + " is 200 but not the file's content (" + std::to_string(a.bodyLength) +
            " bytes for " + std::to_string(p.file->content.size()) + ")");
    }
    if (p.file && !p.head && p.rangeChecked && a.status == 206 && a.body != p.file->content.substr(p.rangeFirst, p.rangeLength)) {
      fault("answer " + std::to_string(i) + " is 206 but not the asked range");
    }
  }
  tally.contactMaybe += contactSent - std::min(contactSent, definite);
}

// Adds to what is already here. The stalls of several clients may then exceed five, so summary
// limits them again.
void Tally::merge(const Tally& other) {
  for (const auto& [k, v] : other.requestsByKind) requestsByKind[k] += v;
  for (const auto& [k, v] : other.mutations) mutations[k] += v;
  for (const auto& [k, v] : other.answersByStatus) answersByStatus[k] += v;
  for (const auto& [k, v] : other.endings) endings[k] += v;
  connections += other.connections;
  connectFailures += other.connectFailures;
  unanswered += other.unanswered;
  slowHeadersCut += other.slowHeadersCut;
  contactConfirmed += other.contactConfirmed;
  contactMaybe += other.contactMaybe;
  faults.insert(faults.end(), other.faults.begin(), other.faults.end());
  stalls.insert(stalls.end(), other.stalls.begin(), other.stalls.end());
}

std::string Tally::summary() const {
  std::ostringstream out;
  auto table = [&out](const char* title, const std::map<std::string, std::uint64_t>& rows) {
    out << title << ":";
    for (const auto& [k, v] : rows) out << " " << k << "=" << v;
    out << "\n";
  };
  out << "connections: " << connections << " (connect failures " << connectFailures << ")\n";
  table("requests by kind", requestsByKind);
  table("mutations", mutations);
  table("answers by status", answersByStatus);
  table("connections ended (moment/ending)", endings);
  out << "complete requests left unanswered until the client's deadline: " << unanswered << "\n";
  out << "slow header blocks cut off at the time limit: " << slowHeadersCut << "\n";
  for (std::size_t i = 0; i < stalls.size() && i < 5; ++i) out << "  " << stalls[i] << "\n";
  out << "contact messages stored by answer: " << contactConfirmed << ", of unknown fate: " << contactMaybe << "\n";
  out << "faults: " << faults.size() << "\n";
  return out.str();
}

}  // namespace orvane::hostile
