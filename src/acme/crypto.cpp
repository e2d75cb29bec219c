// P-256 keys, ES256 signatures, certificate requests and chains, on OpenSSL 3's EVP interface.
#include "acme/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "server/json.hpp"
#include "text/base64.hpp"

namespace orvane::acme {

namespace {

constexpr std::size_t kCoordinateBytes = 32;

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;
using Request = std::unique_ptr<X509_REQ, Freer<X509_REQ, X509_REQ_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using Name = std::unique_ptr<X509_NAME, Freer<X509_NAME, X509_NAME_free>>;
using AltNames = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;

void freeExtensions(STACK_OF(X509_EXTENSION) * list) { sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free); }
using Extensions = std::unique_ptr<STACK_OF(X509_EXTENSION), Freer<STACK_OF(X509_EXTENSION), freeExtensions>>;

// "what: OpenSSL's reason" for the last failure, and OpenSSL's error queue emptied.
std::string openSslReason(std::string_view what) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return fmt::format("{}: {}", what, text.data());
}

Bio memoryReader(std::string_view bytes) { return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))); }

std::string drain(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  std::array<char, 64> group{};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &length) != 1) {
    return false;
  }
  return std::string_view(group.data(), length) == SN_X9_62_prime256v1;
}

// A coordinate of the public point, big endian in 32 bytes.
std::string coordinate(EVP_PKEY* key, const char* which) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, which, &raw) != 1) return {};
  const Bignum value(raw);
  std::string bytes(kCoordinateBytes, '\0');
  if (BN_bn2binpad(value.get(), reinterpret_cast<unsigned char*>(bytes.data()), kCoordinateBytes) < 0) return {};
  return bytes;
}

// The subject alternative names as OpenSSL's configuration text: "DNS:a.example,DNS:b.example".
std::string altNamesOf(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text.append(text.empty() ? "DNS:" : ",DNS:").append(name);
  return text;
}

std::chrono::system_clock::time_point timeOf(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return {};
  return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

}  // namespace

Outcome<EcKey> EcKey::generate() {
  EVP_PKEY* key = EVP_EC_gen(SN_X9_62_prime256v1);
  if (key == nullptr) return fail(openSslReason("making a P-256 key"));
  return EcKey(key);
}

Outcome<EcKey> EcKey::fromPem(std::string_view pem) {
  const Bio in = memoryReader(pem);
  EVP_PKEY* raw = in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr;
  if (raw == nullptr) return fail(openSslReason("reading the PEM private key"));
  EcKey key(raw);
  if (!isP256(raw)) return fail("the key is not a P-256 key");
  return key;
}

EcKey::EcKey(EcKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

EcKey& EcKey::operator=(EcKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

EcKey::~EcKey() { EVP_PKEY_free(key_); }

std::string EcKey::pem() const {
  const Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return drain(out.get());
}

std::string EcKey::jwk() const {
  return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})",
                     text::base64url(coordinate(key_, OSSL_PKEY_PARAM_EC_PUB_X)),
                     text::base64url(coordinate(key_, OSSL_PKEY_PARAM_EC_PUB_Y)));
}

Outcome<std::string> EcKey::sign(std::string_view data) const {
  const DigestContext context(EVP_MD_CTX_new());
  std::size_t size = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1) {
    return fail(openSslReason("signing"));
  }
  std::string der(size, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail(openSslReason("signing"));
  }
  der.resize(size);
  auto raw = derSignatureToRaw(der, kCoordinateBytes);
  if (!raw) return fail("signing: the signature is not in the expected form");
  return Outcome<std::string>(boost::system::in_place_value, std::move(*raw));
}

std::string sha256(std::string_view bytes) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_sha256(), nullptr);
  digest.resize(size);
  return digest;
}

std::string jwkThumbprint(std::string_view canonicalJwk) { return text::base64url(sha256(canonicalJwk)); }

std::optional<std::string> derSignatureToRaw(std::string_view der, std::size_t width) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const Signature signature(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!signature || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    ERR_clear_error();
    return std::nullopt;
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(signature.get(), &r, &s);
  std::string raw(2 * width, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(r, out, static_cast<int>(width)) < 0 || BN_bn2binpad(s, out + width, static_cast<int>(width)) < 0) {
    return std::nullopt;
  }
  return raw;
}

Outcome<std::string> signedBody(const EcKey& key, std::string_view kid, std::string_view nonce, std::string_view url,
                               std::string_view payload) {
  std::string header = R"({"alg":"ES256",)";
  if (kid.empty()) {
    header.append(R"("jwk":)").append(key.jwk());
  } else {
    header.append(R"("kid":)");
    server::appendJsonString(header, kid);
  }
  header.append(R"(,"nonce":)");
  server::appendJsonString(header, nonce);
  header.append(R"(,"url":)");
  server::appendJsonString(header, url);
  header.push_back('}');

  const std::string protectedPart = text::base64url(header);
  const std::string payloadPart = text::base64url(payload);
  auto signature = key.sign(protectedPart + "." + payloadPart);
  if (!signature) return fail(signature.error());
  return Outcome<std::string>(boost::system::in_place_value,
                             fmt::format(R"({{"protected":"{}","payload":"{}","signature":"{}"}})", protectedPart,
                                         payloadPart, text::base64url(*signature)));
}

Outcome<std::string> certificateRequest(const EcKey& key, const std::vector<std::string>& names) {
  if (names.empty()) return fail("a certificate request needs a name");
  const Request request(X509_REQ_new());
  const Name subject(X509_NAME_new());
  if (!request || !subject || X509_REQ_set_version(request.get(), 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0) != 1 ||
      X509_REQ_set_subject_name(request.get(), subject.get()) != 1) {
    return fail(openSslReason("making the certificate request"));
  }
  const Extensions extensions(sk_X509_EXTENSION_new_null());
  Extension alt(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, altNamesOf(names).c_str()));
  if (!extensions || !alt || sk_X509_EXTENSION_push(extensions.get(), alt.get()) == 0) {
    return fail(openSslReason("making the certificate request's names"));
  }
  alt.release();  // the list owns it now
  if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.native()) != 1 ||
      X509_REQ_sign(request.get(), key.native(), EVP_sha256()) <= 0) {
    return fail(openSslReason("signing the certificate request"));
  }
  const int size = i2d_X509_REQ(request.get(), nullptr);
  if (size <= 0) return fail(openSslReason("encoding the certificate request"));
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(request.get(), &out);
  return Outcome<std::string>(boost::system::in_place_value, std::move(der));
}

Outcome<std::string> selfSignedCertificate(const EcKey& key, const std::vector<std::string>& names,
                                          std::chrono::seconds lifetime) {
  if (names.empty()) return fail("a certificate needs a name");
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), serial.size()) != 1) return fail(openSslReason("making a serial number"));
  serial[0] &= 0x7f;  // a positive number
  const Bignum number(BN_bin2bn(serial.data(), serial.size(), nullptr));
  const Certificate certificate(X509_new());
  const Name subject(X509_NAME_new());
  if (!number || !certificate || !subject || X509_set_version(certificate.get(), 2) != 1 ||
      BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(lifetime.count())) == nullptr ||
      X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0) != 1 ||
      X509_set_subject_name(certificate.get(), subject.get()) != 1 ||
      X509_set_issuer_name(certificate.get(), subject.get()) != 1 ||
      X509_set_pubkey(certificate.get(), key.native()) != 1) {
    return fail(openSslReason("making the certificate"));
  }
  const Extension alt(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, altNamesOf(names).c_str()));
  if (!alt || X509_add_ext(certificate.get(), alt.get(), -1) != 1 ||
      X509_sign(certificate.get(), key.native(), EVP_sha256()) <= 0) {
    return fail(openSslReason("signing the certificate"));
  }
  const Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), certificate.get()) != 1)
    return fail(openSslReason("writing the certificate"));
  return Outcome<std::string>(boost::system::in_place_value, drain(out.get()));
}

Outcome<ChainFacts> inspectChain(std::string_view chainPem, const EcKey& key) {
  const Bio in = memoryReader(chainPem);
  if (!in) return fail(openSslReason("reading the chain"));
  ChainFacts facts;
  Certificate leaf;
  for (;;) {
    Certificate next(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!next) break;
    ++facts.certificates;
    if (!leaf) leaf = std::move(next);
  }
  ERR_clear_error();  // the end of the PEM text
  if (!leaf) return fail("no certificate in the chain");
  if (X509_check_private_key(leaf.get(), key.native()) != 1) {
    ERR_clear_error();
    return fail("the certificate does not match its key");
  }
  facts.notBefore = timeOf(X509_get0_notBefore(leaf.get()));
  facts.notAfter = timeOf(X509_get0_notAfter(leaf.get()));
  const AltNames names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS) continue;
    const ASN1_STRING* text = name->d.dNSName;
    facts.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                             static_cast<std::size_t>(ASN1_STRING_length(text)));
  }
  if (const Bignum serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf.get()), nullptr)); serial) {
    char* hex = BN_bn2hex(serial.get());
    if (hex != nullptr) facts.serial = hex;
    OPENSSL_free(hex);
  }
  ERR_clear_error();
  return facts;
}

}  // namespace orvane::acme
