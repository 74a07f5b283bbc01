// Provider tokens: reading the authorization header, verifying the ES256 signature against the
// provider's key, the claims and their age; and reading the provider's key from PEM.
#include "sim/push/provider/ProviderToken.h"

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <jwt.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ProviderRequests.h"

namespace velto::sim::provider {
namespace {

using namespace std::chrono_literals;
using Kind = TokenCheck::Kind;
using testing::base64url;

constexpr std::int64_t kNow = 1'700'000'000;
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
constexpr const char* kKeyId = "KEYA123456";
constexpr const char* kTeam = "TEAM123456";

std::string text(gnutls_datum_t datum) {
  std::string out(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  return out;
}

void ok(int rc) {
  ASSERT_GE(rc, 0) << gnutls_strerror(rc);
}

// A key made for the test, in the forms a provider may hold it.
struct TestKey {
  gnutls_privkey_t key = nullptr;
  std::string sec1;     // BEGIN EC PRIVATE KEY (BEGIN RSA PRIVATE KEY for RSA)
  std::string pkcs8;    // BEGIN PRIVATE KEY, as the provider's .p8 file
  std::string public_;  // BEGIN PUBLIC KEY

  TestKey(gnutls_pk_algorithm_t algorithm, unsigned bits) {
    gnutls_x509_privkey_t x509 = nullptr;
    ok(gnutls_x509_privkey_init(&x509));
    ok(gnutls_x509_privkey_generate(x509, algorithm, bits, 0));
    gnutls_datum_t out{};
    ok(gnutls_x509_privkey_export2(x509, GNUTLS_X509_FMT_PEM, &out));
    sec1 = text(out);
    ok(gnutls_x509_privkey_export2_pkcs8(x509, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                         &out));
    pkcs8 = text(out);
    ok(gnutls_privkey_init(&key));
    ok(gnutls_privkey_import_x509(key, x509, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE));
    gnutls_pubkey_t pub = nullptr;
    ok(gnutls_pubkey_init(&pub));
    ok(gnutls_pubkey_import_privkey(pub, key, 0, 0));
    ok(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_PEM, &out));
    public_ = text(out);
    gnutls_pubkey_deinit(pub);
  }
  ~TestKey() { gnutls_privkey_deinit(key); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
};

const TestKey& keyA() {
  static TestKey key(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
  return key;
}
const TestKey& keyB() {
  static TestKey key(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
  return key;
}

// A token with exactly this header and these claims, signed with ES256 as most signers do it: R
// and S in 32 bytes each (libjwt's own signer pads them to 66).
std::string standardToken(const std::string& header, const std::string& claims,
                          const TestKey& key) {
  std::string input = base64url(header) + "." + base64url(claims);
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(input.data()),
                      static_cast<unsigned>(input.size())};
  gnutls_datum_t der{};
  EXPECT_GE(gnutls_privkey_sign_data2(key.key, GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &der), 0);
  gnutls_datum_t r{};
  gnutls_datum_t s{};
  EXPECT_GE(gnutls_decode_rs_value(&der, &r, &s), 0);
  unsigned char raw[64] = {};
  for (auto [part, at] : {std::pair{r, 0}, std::pair{s, 32}}) {
    const unsigned char* bytes = part.data;
    std::size_t size = part.size;
    while (size > 32 && *bytes == 0) {  // DER's sign byte
      ++bytes;
      --size;
    }
    std::memcpy(raw + at + 32 - size, bytes, size);
  }
  gnutls_free(der.data);
  gnutls_free(r.data);
  gnutls_free(s.data);
  return input + "." + base64url(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// The claims and header of a token signed with libjwt; absent fields are left out.
struct Spec {
  jwt_alg_t alg = JWT_ALG_ES256;
  std::optional<std::string> kid = kKeyId;
  std::optional<std::string> iss = kTeam;
  std::optional<std::int64_t> iat = kNow - 10;
};

std::string libjwtToken(const Spec& spec, const std::string& keyText) {
  jwt_t* jwt = nullptr;
  EXPECT_EQ(jwt_new(&jwt), 0);
  std::unique_ptr<jwt_t, void (*)(jwt_t*)> owner(jwt, jwt_free);
  bool none = spec.alg == JWT_ALG_NONE;
  EXPECT_EQ(jwt_set_alg(jwt, spec.alg,
                        none ? nullptr : reinterpret_cast<const unsigned char*>(keyText.data()),
                        none ? 0 : static_cast<int>(keyText.size())),
            0);
  if (spec.kid) {
    EXPECT_EQ(jwt_add_header(jwt, "kid", spec.kid->c_str()), 0);
  }
  if (spec.iss) {
    EXPECT_EQ(jwt_add_grant(jwt, "iss", spec.iss->c_str()), 0);
  }
  if (spec.iat) {
    EXPECT_EQ(jwt_add_grant_int(jwt, "iat", static_cast<long>(*spec.iat)), 0);
  }
  char* encoded = jwt_encode_str(jwt);
  EXPECT_NE(encoded, nullptr);
  std::string token = encoded != nullptr ? encoded : "";
  std::free(encoded);
  return token;
}
std::string signedByA(Spec spec = {}) {
  return libjwtToken(spec, keyA().pkcs8);
}

std::vector<std::string> parts(const std::string& token) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    out.push_back(token.substr(start, dot - start));
  }
  out.push_back(token.substr(start));
  return out;
}

// The runs of at least 8 characters between blanks and dots.
std::vector<std::string> pieces(std::string_view authorization) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : std::string(authorization) + " ") {
    if (c == ' ' || c == '\t' || c == '.') {
      if (piece.size() >= 8) {
        out.push_back(piece);
      }
      piece.clear();
    } else {
      piece += c;
    }
  }
  return out;
}

std::string bearer(const std::string& token) {
  return "bearer " + token;
}

struct Case {
  std::string name;
  std::string authorization;
  Kind withKey;
  Kind withoutKey;
};

std::vector<Case> cases() {
  const std::string good = signedByA();
  const std::string otherTeam = signedByA({.iss = "OTHERTEAM1"});
  const auto goodParts = parts(good);
  const std::string header = R"({"alg":"ES256","kid":"KEYA123456"})";
  auto claims = [](std::string iat) {
    return fmt::format(R"({{"iss":"{}","iat":{}}})", kTeam, iat);
  };
  return {
      {"libjwt's signature", bearer(good), Kind::ok, Kind::ok},
      {"a 64-byte signature", bearer(standardToken(header, claims(std::to_string(kNow)), keyA())),
       Kind::ok, Kind::ok},
      {"Bearer, blanks around", " \tBearer " + good + " ", Kind::ok, Kind::ok},
      {"BEARER", "BEARER " + good, Kind::ok, Kind::ok},
      {"no header", "", Kind::missing, Kind::missing},
      {"blank header", "  \t", Kind::missing, Kind::missing},
      {"basic", "Basic dXNlcjpwYXNz", Kind::invalid, Kind::invalid},
      {"no space", "bearer" + good, Kind::invalid, Kind::invalid},
      {"two spaces", "bearer  " + good, Kind::invalid, Kind::invalid},
      {"bearer alone", "bearer", Kind::invalid, Kind::invalid},
      {"another key's signature", bearer(libjwtToken({}, keyB().pkcs8)), Kind::invalid, Kind::ok},
      {"another key's, and old", bearer(libjwtToken({.iat = kNow - 61 * 60}, keyB().pkcs8)),
       Kind::invalid, Kind::expired},
      {"tampered claims", bearer(goodParts[0] + "." + parts(otherTeam)[1] + "." + goodParts[2]),
       Kind::invalid, Kind::ok},
      {"alg none", bearer(signedByA({.alg = JWT_ALG_NONE})), Kind::invalid, Kind::invalid},
      {"alg none, a signature kept",
       bearer(parts(signedByA({.alg = JWT_ALG_NONE}))[0] + "." + goodParts[1] + "." + goodParts[2]),
       Kind::invalid, Kind::invalid},
      // HMAC keyed with the public key's own text: libjwt verifies it as signed by the key.
      {"HS256 keyed with the public key",
       bearer(libjwtToken({.alg = JWT_ALG_HS256}, keyA().public_)), Kind::invalid, Kind::invalid},
      {"no kid", bearer(signedByA({.kid = std::nullopt})), Kind::invalid, Kind::invalid},
      {"another kid", bearer(signedByA({.kid = "OTHERKEY99"})), Kind::invalid, Kind::ok},
      {"kid a number",
       bearer(standardToken(R"({"alg":"ES256","kid":7})", claims(std::to_string(kNow)), keyA())),
       Kind::invalid, Kind::invalid},
      {"no iss", bearer(signedByA({.iss = std::nullopt})), Kind::invalid, Kind::invalid},
      {"no iat", bearer(signedByA({.iat = std::nullopt})), Kind::invalid, Kind::invalid},
      {"iat text", bearer(standardToken(header, claims(fmt::format("\"{}\"", kNow)), keyA())),
       Kind::invalid, Kind::invalid},
      {"iat a fraction", bearer(standardToken(header, claims(fmt::format("{}.5", kNow)), keyA())),
       Kind::invalid, Kind::invalid},
      {"iat 59 minutes ago", bearer(signedByA({.iat = kNow - 59 * 60})), Kind::ok, Kind::ok},
      {"iat an hour ago", bearer(signedByA({.iat = kNow - 3600})), Kind::ok, Kind::ok},
      {"iat an hour and a second ago", bearer(signedByA({.iat = kNow - 3601})), Kind::expired,
       Kind::expired},
      {"iat 61 minutes ago", bearer(signedByA({.iat = kNow - 61 * 60})), Kind::expired,
       Kind::expired},
      {"iat far in the past", bearer(signedByA({.iat = INT64_MIN})), Kind::expired, Kind::expired},
      {"iat a minute ahead", bearer(signedByA({.iat = kNow + 60})), Kind::ok, Kind::ok},
      {"iat 2 minutes ahead", bearer(signedByA({.iat = kNow + 120})), Kind::invalid, Kind::invalid},
      {"two parts", bearer(goodParts[0] + "." + goodParts[1]), Kind::invalid, Kind::invalid},
      {"four parts", bearer(good + ".AAAA"), Kind::invalid, Kind::invalid},
      {"no signature", bearer(goodParts[0] + "." + goodParts[1] + "."), Kind::invalid,
       Kind::invalid},
      {"plain base64", bearer(goodParts[0] + "." + goodParts[1] + "+/." + goodParts[2]),
       Kind::invalid, Kind::invalid},
      {"not JSON", bearer("abcdefgh.ijklmnop.qrstuvwx"), Kind::invalid, Kind::invalid},
  };
}

TEST(ProviderTokenTest, TableWithAndWithoutTheKey) {
  std::string error;
  auto key = ProviderKey::fromPem(keyA().pkcs8, kKeyId, &error);
  ASSERT_TRUE(key) << error;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    for (const ProviderKey* k : std::array<const ProviderKey*, 2>{&*key, nullptr}) {
      SCOPED_TRACE(k != nullptr ? "with the key" : "without a key");
      TokenCheck check = checkProviderToken(c.authorization, k, now);
      EXPECT_EQ(check.kind, k != nullptr ? c.withKey : c.withoutKey) << check.why;
      if (check.kind == Kind::ok) {
        EXPECT_EQ(check.why, "");
        continue;
      }
      EXPECT_NE(check.why, "");
      // No piece of the token (its header, claims or signature) reaches the timeline.
      for (const auto& piece : pieces(c.authorization)) {
        EXPECT_EQ(check.why.find(piece), std::string::npos) << check.why;
      }
    }
  }
}

TEST(ProviderTokenTest, SaysWhatIsWrong) {
  auto key = ProviderKey::fromPem(keyA().public_, kKeyId, nullptr);
  ASSERT_TRUE(key);
  auto why = [&](const std::string& authorization) {
    return checkProviderToken(authorization, &*key, now).why;
  };
  EXPECT_EQ(why(""), "the request has no provider token");
  EXPECT_EQ(why(bearer(signedByA({.kid = "OTHERKEY99"}))),
            "the token names key OTHERKEY99, the endpoint knows key KEYA123456");
  EXPECT_EQ(why(bearer(signedByA({.alg = JWT_ALG_NONE}))),
            "the provider token is signed with none, not ES256");
  EXPECT_EQ(why(bearer(libjwtToken({}, keyB().pkcs8))),
            "the provider token is not signed by key KEYA123456");
  EXPECT_EQ(why(bearer(signedByA({.iat = kNow - 61 * 60}))),
            "the provider token was issued 61 minutes ago; it lives an hour");
  // A key id that would break the timeline line is not printed.
  EXPECT_EQ(why(bearer(signedByA({.kid = "KEY\nINJECTED"}))),
            "the token names another key, the endpoint knows key KEYA123456");
}

TEST(ProviderTokenTest, KeyFromPublicAndPrivateFormsIsTheSame) {
  const TestKey& a = keyA();
  std::vector<std::string> pems = {a.public_, a.pkcs8, a.sec1};
  std::string first;
  for (const auto& pem : pems) {
    SCOPED_TRACE(pem.substr(0, 30));
    std::string error;
    auto key = ProviderKey::fromPem(pem, kKeyId, &error);
    ASSERT_TRUE(key) << error;
    EXPECT_EQ(key->keyId(), kKeyId);
    EXPECT_EQ(key->publicPem().rfind("-----BEGIN PUBLIC KEY-----", 0), 0u) << key->publicPem();
    EXPECT_EQ(key->publicPem().find("PRIVATE"), std::string::npos);
    if (first.empty()) {
      first = key->publicPem();
    }
    EXPECT_EQ(key->publicPem(), first);
    EXPECT_EQ(checkProviderToken(bearer(signedByA()), &*key, now).kind, Kind::ok);
  }
  EXPECT_NE(ProviderKey::fromPem(keyB().public_, kKeyId, nullptr)->publicPem(), first);
}

TEST(ProviderTokenTest, KeyRefusesWhatIsNotP256) {
  TestKey rsa(GNUTLS_PK_RSA, 1024);
  TestKey p384(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1));
  std::string armouredJunk =
      "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5IGF0IGFsbA==\n-----END PRIVATE KEY-----\n";
  struct Refusal {
    std::string name;
    std::string pem;
    std::string keyId;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"RSA private", rsa.pkcs8, kKeyId,
       "key KEYA123456 is not an ES256 (P-256) key: it is an RSA key"},
      {"RSA public", rsa.public_, kKeyId,
       "key KEYA123456 is not an ES256 (P-256) key: it is an RSA key"},
      {"P-384", p384.pkcs8, kKeyId,
       "key KEYA123456 is not an ES256 (P-256) key: it is on the curve SECP384R1"},
      {"garbage", "not a key at all", kKeyId, "key KEYA123456 is not a PEM public or private key"},
      {"armoured garbage", armouredJunk, kKeyId,
       "key KEYA123456 is not a PEM public or private key"},
      {"a private key cut short", keyA().pkcs8.substr(0, keyA().pkcs8.size() / 2), kKeyId,
       "key KEYA123456 is not a PEM public or private key"},
      {"empty", "", kKeyId, "key KEYA123456 is empty"},
      {"no key id", keyA().pkcs8, "", "the provider key has no key id"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    std::string error;
    EXPECT_FALSE(ProviderKey::fromPem(r.pem, r.keyId, &error));
    EXPECT_EQ(error, r.error);
  }
}

}  // namespace
}  // namespace velto::sim::provider
