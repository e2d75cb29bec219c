// The cryptography of certificate orders, on OpenSSL: P-256 keys, JSON Web Signatures (ES256) and
// JWK thumbprints, certificate requests, and what a certificate chain says. OpenSSL's headers stay in
// crypto.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"

struct evp_pkey_st;

namespace orvane::acme {

using base::fail;
using base::Outcome;

// A private key on the P-256 curve: an account key or a certificate key.
class EcKey {
 public:
  // No key: only to be assigned one.
  EcKey() = default;
  [[nodiscard]] static Outcome<EcKey> generate();
  // A PEM private key (PKCS#8 or SEC 1); refused unless it is on P-256.
  [[nodiscard]] static Outcome<EcKey> fromPem(std::string_view pem);
  EcKey(EcKey&& other) noexcept;
  EcKey& operator=(EcKey&& other) noexcept;
  ~EcKey();
  EcKey(const EcKey&) = delete;
  EcKey& operator=(const EcKey&) = delete;

  // The private key as PKCS#8 PEM.
  [[nodiscard]] std::string pem() const;
  // The public key as a JWK with only its required members, in the canonical form whose hash is
  // its thumbprint: {"crv":"P-256","kty":"EC","x":"...","y":"..."}.
  [[nodiscard]] std::string jwk() const;
  // An ES256 signature of data: SHA-256, ECDSA, r and s as 32 bytes each.
  [[nodiscard]] Outcome<std::string> sign(std::string_view data) const;
  [[nodiscard]] evp_pkey_st* native() const { return key_; }

 private:
  explicit EcKey(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_ = nullptr;
};

[[nodiscard]] std::string sha256(std::string_view bytes);

// The thumbprint of a JWK given in its canonical form: base64url of its SHA-256.
[[nodiscard]] std::string jwkThumbprint(std::string_view canonicalJwk);

// A DER ECDSA signature (a sequence of the integers r and s) as r and s in width bytes each, big
// endian, zero padded; none when the bytes are not such a signature or a number is too wide.
[[nodiscard]] std::optional<std::string> derSignatureToRaw(std::string_view der, std::size_t width);

// The body of a signed request (a flattened JWS in JSON): the protected header names the algorithm,
// the nonce and the URL, and the key itself as "jwk" when kid is empty (an account's first request),
// else the account's URL as "kid". An empty payload is sent empty (a POST-as-GET).
[[nodiscard]] Outcome<std::string> signedBody(const EcKey& key, std::string_view kid, std::string_view nonce,
                                             std::string_view url, std::string_view payload);

// A certificate request (DER) for the names, the first as the subject's common name, all as DNS
// subject alternative names, signed by key.
[[nodiscard]] Outcome<std::string> certificateRequest(const EcKey& key, const std::vector<std::string>& names);

// A certificate (PEM) for the names, the first as its subject, signed by key itself and valid from
// now for lifetime.
[[nodiscard]] Outcome<std::string> selfSignedCertificate(const EcKey& key, const std::vector<std::string>& names,
                                                        std::chrono::seconds lifetime);

// What the first certificate of a PEM chain (the leaf) says.
struct ChainFacts {
  std::vector<std::string> names;  // its DNS subject alternative names
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
  std::string serial;  // hexadecimal
  std::size_t certificates = 0;
};

// Reads the chain and checks that its leaf carries the public half of key. The error says what is
// wrong ("no certificate in the chain", "the certificate does not match its key").
[[nodiscard]] Outcome<ChainFacts> inspectChain(std::string_view chainPem, const EcKey& key);

}  // namespace orvane::acme
