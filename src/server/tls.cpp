// The TLS context of the HTTPS port: its settings, its certificate, its session tickets, and its
// reload.
#include "server/tls.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/outcome.hpp"
#include "base/system_error.hpp"
#include "base/unique_fd.hpp"
#include "server/ticket_keys.hpp"

namespace orvane::server {

namespace {

// The intermediate profile: for TLS 1.2 only forward-secret key exchange (ECDHE) with AEAD ciphers;
// for TLS 1.3 every suite OpenSSL offers (all AEAD).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:prime256v1:secp384r1";

// The reason of OpenSSL's most recent error on this thread, emptying its queue.
std::string openSslReason() {
  unsigned long last = 0;
  unsigned long system = 0;  // a failed system call's, which says more than the errors it caused
  while (const unsigned long code = ERR_get_error()) {
    last = code;
    if (ERR_SYSTEM_ERROR(code)) system = code;
  }
  if (system != 0) return base::systemError(ERR_GET_REASON(system)).message();
  if (last == 0) return "unknown reason";
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? reason : fmt::format("error {:#x}", last);
}

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;

// The protocols ALPN may choose, in the server's order of preference (each preceded by its length).
constexpr unsigned char kHttp11Only[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kHttp2First[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Picks the application protocol from the client's ALPN list: h2 when the server offers it (arg
// set) and the client names it, else HTTP/1.1. A client that offers neither gets no protocol named
// and may go on with HTTP/1.1 all the same.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned int inLength, void* arg) {
  const bool http2 = arg != nullptr;
  const unsigned char* offered = http2 ? kHttp2First : kHttp11Only;
  const unsigned int offeredLength = http2 ? sizeof kHttp2First : sizeof kHttp11Only;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, offered, offeredLength, in, inLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// What sealing a ticket needs: the keys, and the cipher fetched once rather than at every ticket.
struct TicketSealing {
  TicketKeys keys;
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher{EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)};
};

// Seals (encrypt: 1) or opens (0) a session ticket with the keys every context of this server
// shares, so a ticket survives a certificate reload. Gives 1 (key found, ticket fine), 2 (found
// under the previous key, or a TLS 1.3 session: renew the ticket), 0 (unknown key: full handshake)
// or -1 (failure). A TLS 1.3 ticket is used once: clients drop it when they resume with it, so a
// resumed session that got no new ticket would make the client's next connection a full handshake.
int ticketKeyCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                      int encrypt) {
  auto* sealing = static_cast<TicketSealing*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  TicketKeys* keys = &sealing->keys;
  TicketKey key;
  int outcome = 1;
  try {
    const auto now = TicketKeys::Clock::now();
    if (encrypt != 0) {
      key = keys->forSealing(now);
      std::memcpy(name, key.name.data(), key.name.size());
      if (RAND_bytes(iv, 16) != 1) return -1;
      if (EVP_EncryptInit_ex(cipher, sealing->cipher.get(), nullptr, key.cipherKey.data(), iv) != 1) return -1;
    } else {
      const auto found = keys->find(name, now);
      if (!found) return 0;
      key = found->key;
      outcome = found->current && SSL_version(ssl) != TLS1_3_VERSION ? 1 : 2;
      if (EVP_DecryptInit_ex(cipher, sealing->cipher.get(), nullptr, key.cipherKey.data(), iv) != 1) return -1;
    }
  } catch (const std::exception&) {
    return -1;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.macKey.data(), key.macKey.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
  return outcome;
}

// What is wrong with a private key file's kind or mode, if anything.
base::Outcome<void> checkKeyMode(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return std::string("not a regular file");
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return fmt::format("readable by group or others (mode {:04o}): make it readable by its owner alone (chmod 600)",
                       info.st_mode & 07777);
  }
  return {};
}

// A PEM file is far smaller than this.
constexpr std::size_t kPemFileLimit = 1024 * 1024;

base::Outcome<std::string> textFailure(std::string reason) { return base::fail(std::move(reason)); }

// The whole file `name` in the folder dir (AT_FDCWD: name is a path); the error is the system's
// reason. key: the file must be a key file only its owner may read.
base::Outcome<std::string> readPemFile(int dir, const std::filesystem::path& name, bool key) {
  const base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return textFailure(base::lastError().message());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return textFailure(base::lastError().message());
  if (key) {
    if (auto mode = checkKeyMode(info); !mode) return textFailure(mode.error());
  }
  std::string text;
  char piece[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return textFailure(base::lastError().message());
    if (n == 0) return base::Outcome<std::string>(boost::system::in_place_value, std::move(text));
    if (text.size() + static_cast<std::size_t>(n) > kPemFileLimit) return textFailure("larger than 1 MiB");
    text.append(piece, static_cast<std::size_t>(n));
  }
}

// The chain's and the key's text, wiped when done with.
struct PemTexts {
  std::string chain;
  std::string key;
  PemTexts() = default;
  PemTexts(const PemTexts&) = delete;
  PemTexts& operator=(const PemTexts&) = delete;
  ~PemTexts() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Reads both files. When they share a folder (as acme/current/ holds the automatic pair), the
// folder is opened once and both are read from it: opened twice by path through a link that is
// switched in between, they could be the chain of one pair and the key of the next.
base::Outcome<void> readPemFiles(const CertificateFiles& files, PemTexts& texts) {
  const bool together = files.certificate.parent_path() == files.key.parent_path() &&
                        files.certificate.has_filename() && files.key.has_filename();
  base::UniqueFd folder;
  if (together && !files.key.parent_path().empty()) {
    folder = base::UniqueFd(::open(files.key.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return fmt::format("{}: {}", files.key.string(), base::lastError().message());
  }
  const int dir = folder.valid() ? folder.get() : AT_FDCWD;
  auto key = readPemFile(dir, together ? files.key.filename() : files.key, true);
  if (!key) return fmt::format("{}: {}", files.key.string(), key.error());
  texts.key = std::move(*key);
  auto chain = readPemFile(dir, together ? files.certificate.filename() : files.certificate, false);
  if (!chain) return fmt::format("{}: no certificate chain read: {}", files.certificate.string(), chain.error());
  texts.chain = std::move(*chain);
  return {};
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memoryOf(const std::string& text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The chain as SSL_CTX_use_certificate_chain_file takes it from a file: the first certificate is
// the server's, those after it its chain.
bool useChain(SSL_CTX* ctx, const std::string& chain) {
  const BioPtr in = memoryOf(chain);
  X509* leaf = in ? PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr) : nullptr;
  const bool used = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  if (!used || SSL_CTX_clear_chain_certs(ctx) != 1) return false;
  while (X509* next = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
      X509_free(next);
      return false;
    }
  }
  // The end of the text is where no further certificate begins.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return false;
  ERR_clear_error();
  return true;
}

bool useKey(SSL_CTX* ctx, const std::string& key) {
  const BioPtr in = memoryOf(key);
  EVP_PKEY* pkey = in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr;
  const bool used = pkey != nullptr && SSL_CTX_use_PrivateKey(ctx, pkey) == 1;
  EVP_PKEY_free(pkey);
  return used;
}

// A context with the server's TLS settings and the certificate and key of the files.
base::Outcome<ContextPtr> buildContext(const CertificateFiles& files, TicketSealing& tickets,
                                                            bool http2) {
  PemTexts texts;
  if (auto read = readPemFiles(files, texts); !read) return read.error();
  ERR_clear_error();
  ContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context || !tickets.cipher) return fmt::format("no TLS context: {}", openSslReason());
  SSL_CTX* ctx = context.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return fmt::format("TLS settings refused: {}", openSslReason());
  }
  // The client's preference among ciphers that are all strong: it knows whether it has AES in hardware.
  SSL_CTX_clear_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A peer that closes without close_notify ends the stream like any close.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The kernel takes over the records where it can; asked only where it has kernel TLS, since every
  // handshake would otherwise pay for two refused setsockopt calls.
  if (kernelTlsAvailable()) SSL_CTX_set_options(ctx, SSL_OP_ENABLE_KTLS);
  // The chain file is sent as it is, not built anew from the trust store at every handshake; a
  // record is read with one read() where it fits the buffer, instead of its header and its body
  // with one each.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_read_ahead(ctx, 1);
  // Resumption through tickets alone: no session cache to share between the loops.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_app_data(ctx, &tickets);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketKeyCallback);
  // Any non-null argument offers h2.
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, http2 ? const_cast<unsigned char*>(kHttp2First) : nullptr);

  if (!useChain(ctx, texts.chain)) {
    return fmt::format("{}: no certificate chain read: {}", files.certificate.string(), openSslReason());
  }
  if (!useKey(ctx, texts.key)) {
    // Also where a key that belongs to another certificate is found out ("key values mismatch").
    return fmt::format("{}: private key refused: {}", files.key.string(), openSslReason());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return fmt::format("{} does not match the certificate {}: {}", files.key.string(), files.certificate.string(),
                       openSslReason());
  }
  return context;
}

}  // namespace

base::Outcome<void> checkPrivateKeyFile(const std::filesystem::path& key) {
  struct stat info {};
  if (::stat(key.c_str(), &info) != 0) return base::lastError().message();
  return checkKeyMode(info);
}

struct TlsCertificates::State {
  State(CertificateFiles f, bool h2) : files(std::move(f)), http2(h2) {}
  const CertificateFiles files;
  const bool http2;
  // Shared by every context (each holds a pointer to it), so tickets outlive reloads. It outlives
  // every session: the sessions end with the event loops, before the App lets this go.
  TicketSealing tickets;
  std::mutex mutex;  // guards context
  ContextPtr context;
  std::atomic<std::int64_t> notAfter{0};  // the end of the certificate in use, in seconds since 1970
  TlsCounts counts;
};

namespace {

// When the context's certificate ends, in seconds since 1970; 0 when it cannot be read.
std::int64_t certificateEnd(SSL_CTX* context) {
  X509* certificate = SSL_CTX_get0_certificate(context);
  if (certificate == nullptr) return 0;
  std::tm end{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &end) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&end));
}

}  // namespace

TlsCertificates::TlsCertificates(std::unique_ptr<State> state) : state_(std::move(state)) {}

TlsCertificates::~TlsCertificates() = default;

base::Outcome<std::unique_ptr<TlsCertificates>> TlsCertificates::open(CertificateFiles files,
                                                                                          bool http2) {
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>(std::move(files), http2);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  auto context = buildContext(state->files, state->tickets, state->http2);
  if (!context) return context.error();
  state->context = std::move(*context);
  state->notAfter.store(certificateEnd(state->context.get()));
  return std::unique_ptr<TlsCertificates>(new TlsCertificates(std::move(state)));
}

base::Outcome<void> TlsCertificates::reload() {
  auto context = buildContext(state_->files, state_->tickets, state_->http2);
  if (!context) return context.error();
  const std::int64_t end = certificateEnd(context->get());
  ContextPtr old;
  {
    std::lock_guard lock(state_->mutex);
    old = std::exchange(state_->context, std::move(*context));
  }
  state_->notAfter.store(end);
  return {};  // old is freed here, once the sessions made from it have ended too
}

const CertificateFiles& TlsCertificates::files() const { return state_->files; }

std::int64_t TlsCertificates::notAfter() const { return state_->notAfter.load(); }

TlsCounts& TlsCertificates::counts() { return state_->counts; }

ssl_st* TlsCertificates::newSession(int descriptor) {
  SSL* ssl = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    ssl = SSL_new(state_->context.get());
  }
  if (ssl == nullptr) return nullptr;
  if (SSL_set_fd(ssl, descriptor) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  return ssl;
}

bool kernelTlsAvailable() {
  // Linux refuses the "tls" layer on a socket that is not connected (ENOTCONN) when it has it, and
  // with ENOENT when it has not.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool available = ::setsockopt(fd, SOL_TCP, TCP_ULP, "tls", sizeof "tls") == 0 || errno == ENOTCONN;
  ::close(fd);
  return available;
}

}  // namespace orvane::server
