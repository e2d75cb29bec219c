// The test webhook receiver: one thread, one connection at a time, blocking sockets.
#include "support/receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/test_server.hpp"

namespace orvane::testing {

namespace fs = std::filesystem;

namespace {

// Reads or writes over the plain socket or the TLS session.
struct Connection {
  int fd;
  // Null for plain HTTP. Neither member is owned here: serveOne() frees the session and serve()
  // closes the descriptor.
  SSL* ssl;
  // Both branches give a positive count for data and zero or less for an end, an error or a
  // timeout, so callers test only for n <= 0.
  long read(char* buffer, std::size_t size) const {
    if (ssl != nullptr) return SSL_read(ssl, buffer, static_cast<int>(size));
    return ::recv(fd, buffer, size, 0);
  }
  void write(std::string_view bytes) const {
    if (ssl != nullptr) {
      SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
  }
};

// Collects bytes up to the blank line that ends the head, then reads the body by its
// Content-Length, taken as 0 without that header. Gives nullopt when the peer closes or a read
// times out before the request is whole.
std::optional<ReceivedRequest> readRequest(const Connection& connection) {
  std::string raw;
  char buffer[16384];
  std::size_t headEnd = std::string::npos;
  while ((headEnd = raw.find("\r\n\r\n")) == std::string::npos) {
    const long n = connection.read(buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ReceivedRequest request;
  // A view into raw, which must stay unchanged while the head is parsed; later body bytes are
  // appended to request.body instead.
  std::string_view head(raw.data(), headEnd);
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  request.method = std::string(requestLine.substr(0, requestLine.find(' ')));
  const std::size_t targetStart = requestLine.find(' ') + 1;
  // The target lies between the first and the last space: in "POST /hook HTTP/1.1" it starts at 5
  // and the last space is at 10, which gives the 5 characters "/hook".
  request.target = std::string(requestLine.substr(targetStart, requestLine.rfind(' ') - targetStart));
  std::size_t contentLength = 0;
  while (lineEnd != std::string_view::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(line.substr(0, colon), value);
    if (sameIgnoringCase(line.substr(0, colon), "Content-Length")) contentLength = std::stoul(std::string(value));
  }
  // The reads for the head may already have brought some or all of the body; the 4 skips the blank
  // line's "\r\n\r\n".
  request.body = raw.substr(headEnd + 4);
  while (request.body.size() < contentLength) {
    const long n = connection.read(buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

void run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameIgnoringCase(key, name)) return value;
  }
  return {};
}

Receiver::Receiver(std::optional<TlsFiles> tls, unsigned short port) {
  if (tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr || SSL_CTX_use_certificate_chain_file(tls_, tls->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("receiver: cannot load " + tls->certificate.string());
    }
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("receiver: cannot listen on port " + std::to_string(port));
  }
  socklen_t length = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length);
  // With port 0 the system picks the port at bind, so the real one is read back from the socket.
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() uses listenFd_ and tls_ without the lock. The socket already
  // listens, so a client may connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the socket and the TLS context go away, since it uses both. An idle
// thread sees stopping_ within about 50 ms; one busy with a connection finishes it first.
Receiver::~Receiver() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  thread_.join();
  ::close(listenFd_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

void Receiver::answerWith(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
  // Raw bytes take precedence over the status in serveOne(), so they have to be dropped for the
  // status to count.
  raw_.reset();
}

void Receiver::answerRaw(std::string bytes) {
  std::lock_guard lock(mu_);
  raw_ = std::move(bytes);
}

std::vector<ReceivedRequest> Receiver::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int Receiver::failedHandshakes() const {
  std::lock_guard lock(mu_);
  return failedHandshakes_;
}

// Counts afresh at each wake-up: a 204 counts since 204 / 100 is 2, while a raw answer, recorded
// as 0, does not.
bool Receiver::waitForDelivered(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, deadline, [&] {
    std::size_t delivered = 0;
    for (const auto& request : requests_) delivered += request.answeredStatus / 100 == 2 ? 1 : 0;
    return delivered >= count;
  });
}

void Receiver::serve() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    pollfd waiting{listenFd_, POLLIN, 0};
    // The short timeout brings the loop back to check stopping_ even when no client connects.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serveOne(fd);
    ::close(fd);
  }
}

void Receiver::serveOne(int fd) {
  // Limits each receive to 5 seconds, so a silent client cannot hold the only thread, and with it
  // the destructor's join, forever.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      // OpenSSL keeps its error queue per thread, and this thread goes on to serve the next
      // connection.
      ERR_clear_error();
      std::lock_guard lock(mu_);
      ++failedHandshakes_;
      changed_.notify_all();
      return;
    }
  }
  const Connection connection{fd, ssl};
  if (auto request = readRequest(connection)) {
    int status = 0;
    std::optional<std::string> raw;
    {
      // Copied under the lock so that the slow writing below runs without it, and the test can
      // change the answer or read the requests meanwhile.
      std::lock_guard lock(mu_);
      status = status_;
      raw = raw_;
    }
    if (raw) {
      // The pause spreads the answer over many small writes, at least 0.2 s for 200 bytes. An
      // empty text writes nothing, and the connection just closes.
      for (const char c : *raw) {
        connection.write(std::string_view(&c, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      status = 0;
    } else {
      connection.write("HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }
    request->answeredStatus = status;
    std::lock_guard lock(mu_);
    // Recorded only after the answer is written, so a test woken by waitForDelivered() knows that
    // the answer has been sent.
    requests_.push_back(std::move(*request));
    changed_.notify_all();
  }
  if (ssl != nullptr) {
    // Sends the TLS closing alert while the descriptor is still open; serve() closes it after this
    // returns.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

void makeTestAuthority(const fs::path& dir) {
  const std::string d = dir.string();
  // -nodes leaves the key without a passphrase, so openssl does not stop to ask for one.
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Orvane Test CA' "
      "-keyout '" + d + "/ca.key' -out '" + d + "/ca.pem'");
}

// Unless selfSigned is set, makeTestAuthority() must have run on the same directory, as the
// signing step reads ca.pem and ca.key there.
TlsFiles makeCertificate(const fs::path& dir, const std::string& name, const std::string& altNames, bool selfSigned) {
  const std::string base = (dir / name).string();
  TlsFiles files{base + ".pem", base + ".key"};
  const std::string ext = base + ".ext";
  // Written here: run() sends the command's output to /dev/null, which would empty the file.
  std::ofstream(ext) << "subjectAltName=" << altNames << "\n";
  if (selfSigned) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
        "' -addext 'subjectAltName=" + altNames + "' -keyout '" + base + ".key' -out '" + base + ".pem'");
    return files;
  }
  const std::string d = dir.string();
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name + "' -keyout '" +
      base + ".key' -out '" + base + ".csr'");
  // The names come from the .ext file at this step, as the signing request above carries none.
  run("openssl x509 -req -in '" + base + ".csr' -CA '" + d + "/ca.pem' -CAkey '" + d + "/ca.key' -CAcreateserial -days 2 "
      "-extfile '" + ext + "' -out '" + base + ".pem'");
  return files;
}

}  // namespace orvane::testing
