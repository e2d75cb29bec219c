// The TLS context of the HTTPS port: its settings, its certificate, its session tickets, and its
// reload.
#include "server/tls.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/system_error.hpp"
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
// under the previous key: renew the ticket), 0 (unknown key: full handshake) or -1 (failure).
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
      outcome = found->current ? 1 : 2;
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

// A context with the server's TLS settings and the certificate and key of the files.
boost::system::result<ContextPtr, std::string> buildContext(const CertificateFiles& files, TicketSealing& tickets,
                                                            bool http2) {
  if (auto key = checkPrivateKeyFile(files.key); !key) return fmt::format("{}: {}", files.key.string(), key.error());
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

  if (SSL_CTX_use_certificate_chain_file(ctx, files.certificate.c_str()) != 1) {
    return fmt::format("{}: no certificate chain read: {}", files.certificate.string(), openSslReason());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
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

boost::system::result<void, std::string> checkPrivateKeyFile(const std::filesystem::path& key) {
  struct stat info {};
  if (::stat(key.c_str(), &info) != 0) return base::lastError().message();
  if (!S_ISREG(info.st_mode)) return std::string("not a regular file");
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return fmt::format("readable by group or others (mode {:04o}): make it readable by its owner alone (chmod 600)",
                       info.st_mode & 07777);
  }
  return {};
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
};

TlsCertificates::TlsCertificates(std::unique_ptr<State> state) : state_(std::move(state)) {}

TlsCertificates::~TlsCertificates() = default;

boost::system::result<std::unique_ptr<TlsCertificates>, std::string> TlsCertificates::open(CertificateFiles files,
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
  return std::unique_ptr<TlsCertificates>(new TlsCertificates(std::move(state)));
}

boost::system::result<void, std::string> TlsCertificates::Reload() {
  auto context = buildContext(state_->files, state_->tickets, state_->http2);
  if (!context) return context.error();
  ContextPtr old;
  {
    std::lock_guard lock(state_->mutex);
    old = std::exchange(state_->context, std::move(*context));
  }
  return {};  // old is freed here, once the sessions made from it have ended too
}

const CertificateFiles& TlsCertificates::files() const { return state_->files; }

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
