// The pure pieces of the signatures: thumbprints, the signature's two forms, the signed body.
#include "acme/crypto.hpp"

#include <gtest/gtest.h>

#include "text/base64.hpp"

namespace {

using orvane::acme::derSignatureToRaw;
using orvane::acme::EcKey;
using orvane::acme::jwkThumbprint;
using orvane::text::base64url;

// The RSA key of the example in RFC 7638, section 3.1, in canonical form, and its thumbprint.
TEST(JwkThumbprint, MatchesThePublishedExample) {
  const std::string jwk =
      R"({"e":"AQAB","kty":"RSA","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_)"
      R"(BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8)"
      R"(KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1j)"
      R"(F44-csFCur-kEgU8awapJzKnqDKgw"})";
  EXPECT_EQ(jwkThumbprint(jwk), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(DerSignature, BecomesTwoZeroPaddedNumbers) {
  const struct {
    const char* name;
    std::string der;
    std::size_t width;
    std::optional<std::string> raw;
  } cases[] = {
      {"small numbers", bytes({0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}), 4, bytes({0, 0, 0, 1, 0, 0, 0, 2})},
      {"a leading zero byte that only keeps the number positive",
       bytes({0x30, 0x07, 0x02, 0x02, 0x00, 0x80, 0x02, 0x01, 0x7f}), 2, bytes({0x00, 0x80, 0x00, 0x7f})},
      {"full width", bytes({0x30, 0x08, 0x02, 0x02, 0x12, 0x34, 0x02, 0x02, 0x56, 0x78}), 2,
       bytes({0x12, 0x34, 0x56, 0x78})},
      {"too wide a number", bytes({0x30, 0x07, 0x02, 0x02, 0x12, 0x34, 0x02, 0x01, 0x01}), 1, std::nullopt},
      {"bytes after the sequence", bytes({0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x00}), 4, std::nullopt},
      {"cut short", bytes({0x30, 0x06, 0x02, 0x01, 0x01, 0x02}), 4, std::nullopt},
      {"not a sequence", bytes({0x04, 0x02, 0x01, 0x01}), 4, std::nullopt},
      {"empty", "", 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(derSignatureToRaw(c.der, c.width), c.raw);
  }
}

TEST(EcKey, WritesAndReadsBackTheSameKey) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key) << key.error();
  const std::string jwk = key->jwk();
  EXPECT_TRUE(jwk.starts_with(R"({"crv":"P-256","kty":"EC","x":")")) << jwk;
  EXPECT_EQ(jwk.size(), std::string(R"({"crv":"P-256","kty":"EC","x":"","y":""})").size() + 2 * 43) << jwk;
  auto again = EcKey::fromPem(key->pem());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->jwk(), jwk);
  auto signature = key->sign("data");
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ(signature->size(), 64u);
  EXPECT_FALSE(EcKey::fromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(SignedBody, NamesTheKeyOrTheAccount) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key) << key.error();
  const struct {
    const char* kid;
    std::string header;
  } cases[] = {
      {"", R"({"alg":"ES256","jwk":)" + key->jwk() + R"(,"nonce":"n-1","url":"https://ca.example/new-acct"})"},
      {"https://ca.example/acct/1",
       R"({"alg":"ES256","kid":"https://ca.example/acct/1","nonce":"n-1","url":"https://ca.example/new-acct"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kid);
    for (const std::string& payload : {std::string(R"({"a":1})"), std::string()}) {
      auto body = orvane::acme::signedBody(*key, c.kid, "n-1", "https://ca.example/new-acct", payload);
      ASSERT_TRUE(body) << body.error();
      const std::string start =
          R"({"protected":")" + base64url(c.header) + R"(","payload":")" + base64url(payload) + R"(","signature":")";
      ASSERT_TRUE(body->starts_with(start)) << *body;
      EXPECT_EQ(body->size(), start.size() + 86 + 2) << "a 64-byte signature in base64url";
    }
  }
}

}  // namespace
