// The blocking TLS test client on OpenSSL.
#include "support/tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace orvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Empties the thread's OpenSSL error queue, oldest entry first, joined with "; ". A second call
// gives an empty text unless new errors came up.
std::string openSslErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

// Waits until the descriptor can be read or written, up to the time left.
bool waitFor(int fd, short events, Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

// Whether the raw bytes hold a whole answer; its length when they do.
std::optional<std::size_t> wholeAnswer(const std::string& raw, bool headRequest) {
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  const std::size_t bodyStart = headEnd + 4;
  // Only the head is passed, with headRequest set, so parseResponse does not try to read a body
  // that may be incomplete.
  const HttpResponse head = parseResponse(raw.substr(0, bodyStart), true);
  if (headRequest || head.status == 204 || head.status == 304 || (head.status >= 100 && head.status < 200)) {
    return bodyStart;
  }
  if (head.hasHeader("Content-Length")) {
    const std::size_t length = std::stoul(head.header("Content-Length"));
    // With a head of 100 bytes and a length of 20, fewer than 120 bytes mean more must be read.
    // Bytes beyond 120 belong to the next answer.
    if (raw.size() < bodyStart + length) return std::nullopt;
    return bodyStart + length;
  }
  if (sameIgnoringCase(head.header("Transfer-Encoding"), "chunked")) {
    // The search starts at the head's own end, so an empty chunked body is found as well: the
    // second line break of the blank line serves as the one before "0". The pattern is 2 + 1 + 4 =
    // 7 bytes long.
    const auto end = raw.find("\r\n0\r\n\r\n", headEnd);
    if (end == std::string::npos) return std::nullopt;
    return end + 7;
  }
  return std::nullopt;  // until the close
}

}  // namespace

void SessionFree::operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }

TlsClient::TlsClient(unsigned short port, const TlsClientOptions& options) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    failure_ = "connect failed";
    return;
  }
  // The handshake has no deadline argument, so these socket timeouts keep a silent server from
  // blocking SSL_connect for good.
  timeval timeout{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  context_ = SSL_CTX_new(TLS_client_method());
  // The server's certificate must verify or the handshake fails. No default store is loaded, so
  // with trusted empty there is nothing for it to chain to.
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  if (!options.trusted.empty()) SSL_CTX_load_verify_locations(context_, options.trusted.c_str(), nullptr);
  if (options.minVersion != 0) {
    // Old versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(context_, 0);
    SSL_CTX_set_min_proto_version(context_, options.minVersion);
  }
  if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(context_, options.maxVersion);
  if (!options.tls12Ciphers.empty()) SSL_CTX_set_cipher_list(context_, options.tls12Ciphers.c_str());
  // OpenSSL expects the wire format here, each name preceded by a byte with its length, such as 2
  // and then "h2". The option is handed over as it is.
  if (!options.alpn.empty()) {
    SSL_CTX_set_alpn_protos(context_, reinterpret_cast<const unsigned char*>(options.alpn.data()),
                            static_cast<unsigned>(options.alpn.size()));
  }
  ssl_ = SSL_new(context_);
  SSL_set_fd(ssl_, fd_);
  SSL_set_tlsext_host_name(ssl_, options.serverName.c_str());
  // The line above only sends the name to the server; this one makes verification compare it with
  // the certificate.
  SSL_set1_host(ssl_, options.serverName.c_str());
  if (options.resume != nullptr) SSL_set_session(ssl_, options.resume);
  // Drops errors left by earlier calls on this thread, so failure_ describes this handshake alone.
  ERR_clear_error();
  if (SSL_connect(ssl_) == 1) {
    ok_ = true;
  } else {
    failure_ = openSslErrors();
    if (failure_.empty()) failure_ = "handshake failed";
  }
}

TlsClient::~TlsClient() {
  // Ended in order (close_notify), so the session stays resumable.
  if (ok_) SSL_shutdown(ssl_);
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  if (fd_ >= 0) ::close(fd_);
}

std::string TlsClient::version() const { return ok_ ? SSL_get_version(ssl_) : ""; }

std::string TlsClient::cipher() const { return ok_ ? SSL_get_cipher_name(ssl_) : ""; }

std::string TlsClient::protocol() const {
  const unsigned char* name = nullptr;
  unsigned length = 0;
  // The name is not zero-terminated and belongs to the connection, so it is copied by its length.
  // It stays null when no protocol was agreed.
  if (ok_) SSL_get0_alpn_selected(ssl_, &name, &length);
  return name == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(name), length);
}

bool TlsClient::resumed() const { return ok_ && SSL_session_reused(ssl_) == 1; }

std::string TlsClient::peerName() const {
  if (!ok_) return "";
  // This call gives a reference of our own, which X509_free must release.
  X509* certificate = SSL_get1_peer_certificate(ssl_);
  if (certificate == nullptr) return "";
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  X509_free(certificate);
  return name;
}

// The pointer holds its own reference, so the session can outlive this client and be passed to
// another as resume. In TLS 1.3 the server sends tickets after the handshake, so something must be
// read first to get a resumable session.
SessionPtr TlsClient::session() const { return SessionPtr(ok_ ? SSL_get1_session(ssl_) : nullptr); }

bool TlsClient::send(std::string_view bytes) {
  if (!ok_) return false;
  std::size_t written = 0;
  ERR_clear_error();
  return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
}

HttpResponse TlsClient::receiveResponse(bool headRequest, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  char buffer[16384];
  while (ok_) {
    // Checked before reading, since the previous read may have brought several answers. Each call
    // takes one and leaves the rest in pending_.
    if (const auto length = wholeAnswer(pending_, headRequest)) {
      HttpResponse res = parseResponse(pending_.substr(0, *length), headRequest);
      pending_.erase(0, *length);
      return res;
    }
    // Bytes OpenSSL has already decrypted are invisible to poll; waiting for the socket while some
    // are pending could run into the deadline with the data at hand.
    if (SSL_pending(ssl_) == 0 && !waitFor(fd_, POLLIN, until)) break;
    std::size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, buffer, sizeof buffer, &n) != 1) break;
    pending_.append(buffer, n);
  }
  // Status 0 tells that no whole answer came. An answer that ends only with the connection lands
  // here too; its bytes stay in pending_, where receiveAll picks them up.
  return {};
}

std::string TlsClient::receiveAll(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  // Bytes that receiveResponse read too far come first, so the order of the stream is kept.
  std::string all = std::move(pending_);
  pending_.clear();
  char buffer[16384];
  while (ok_) {
    if (SSL_pending(ssl_) == 0 && !waitFor(fd_, POLLIN, until)) break;
    std::size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, buffer, sizeof buffer, &n) != 1) break;
    all.append(buffer, n);
  }
  return all;
}

std::size_t TlsClient::receive(std::size_t count, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  std::size_t got = std::min(count, pending_.size());
  pending_.erase(0, got);
  char buffer[16384];
  while (ok_ && got < count) {
    if (SSL_pending(ssl_) == 0 && !waitFor(fd_, POLLIN, until)) break;
    std::size_t n = 0;
    ERR_clear_error();
    // Asks for no more than is still missing, so got never passes count and later bytes stay for
    // the next call.
    if (SSL_read_ex(ssl_, buffer, std::min(sizeof buffer, count - got), &n) != 1) break;
    got += n;
  }
  return got;
}

void TlsClient::reset() {
  if (fd_ < 0) return;
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd_);
  fd_ = -1;
  // Keeps the destructor from sending close_notify on a closed descriptor, whose number may
  // already belong to another file.
  ok_ = false;
}

// Ends the TLS stream but leaves the TCP connection open until the destructor. With ok_ cleared,
// later sends and reads do nothing and the shutdown is not repeated.
void TlsClient::closeNotify() {
  if (!ok_) return;
  SSL_shutdown(ssl_);
  ok_ = false;
}

HttpResponse httpsRequest(unsigned short port, const std::filesystem::path& trusted, std::string_view method,
                          std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers) {
  TlsClient client(port, TlsClientOptions{.trusted = trusted});
  // A failed handshake or send shows as status 0; the reason is not passed on.
  if (!client.handshakeOk()) return {};
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool host = false;
  bool connection = false;
  for (const auto& [name, value] : headers) {
    request += name + ": " + value + "\r\n";
    host = host || sameIgnoringCase(name, "Host");
    connection = connection || sameIgnoringCase(name, "Connection");
  }
  if (!host) request += "Host: localhost\r\n";
  // receiveAll reads until the server closes, so a kept-alive connection would make it wait out
  // its deadline.
  if (!connection) request += "Connection: close\r\n";
  request += "\r\n";
  if (!client.send(request)) return {};
  return parseResponse(client.receiveAll(), method == "HEAD");
}

}  // namespace orvane::testing
