#include "sim/push/provider/ProviderToken.h"

#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <jwt.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace velto::sim::provider {

namespace {

// A token issued a little ahead of the endpoint's clock is still taken: the provider's clock may
// run a little fast.
constexpr std::chrono::seconds kClockSkew{60};

struct PubkeyFree {
  void operator()(gnutls_pubkey_t key) const { gnutls_pubkey_deinit(key); }
};
struct PrivkeyFree {
  void operator()(gnutls_privkey_t key) const { gnutls_privkey_deinit(key); }
};
struct JwtFree {
  void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};
struct CharFree {
  void operator()(char* text) const { std::free(text); }
};
using Pubkey = std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, PubkeyFree>;
using Privkey = std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, PrivkeyFree>;
using Jwt = std::unique_ptr<jwt_t, JwtFree>;

// The public key in `pem`: read as a public key, or else as a private key whose public half it
// takes. The private key lives only inside GnuTLS, and only for this call.
Pubkey readPublicKey(std::string_view pem) {
  // GnuTLS reads the datum and does not write to it.
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                      static_cast<unsigned>(pem.size())};
  gnutls_pubkey_t raw = nullptr;
  if (gnutls_pubkey_init(&raw) < 0) {
    return nullptr;
  }
  Pubkey pub(raw);
  if (gnutls_pubkey_import(pub.get(), &data, GNUTLS_X509_FMT_PEM) >= 0) {
    return pub;
  }
  gnutls_privkey_t rawPrivate = nullptr;
  if (gnutls_privkey_init(&rawPrivate) < 0) {
    return nullptr;
  }
  Privkey priv(rawPrivate);
  if (gnutls_privkey_import_x509_raw(priv.get(), &data, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0 ||
      gnutls_pubkey_import_privkey(pub.get(), priv.get(), 0, 0) < 0) {
    return nullptr;
  }
  return pub;
}

// What kind of key `pub` is when it is not P-256, in a few words; empty when it is P-256.
std::string notP256(gnutls_pubkey_t pub) {
  int algorithm = gnutls_pubkey_get_pk_algorithm(pub, nullptr);
  if (algorithm != GNUTLS_PK_ECDSA) {
    const char* name = gnutls_pk_algorithm_get_name(static_cast<gnutls_pk_algorithm_t>(algorithm));
    return fmt::format("it is an {} key", name != nullptr ? name : "unknown kind of");
  }
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{};
  gnutls_datum_t y{};
  int rc = gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, &y, 0);
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (rc < 0) {
    return "its curve cannot be read";
  }
  if (curve != GNUTLS_ECC_CURVE_SECP256R1) {
    const char* name = gnutls_ecc_curve_get_name(curve);
    return fmt::format("it is on the curve {}", name != nullptr ? name : "unknown");
  }
  return {};
}

TokenCheck invalid(std::string why) {
  return {TokenCheck::Kind::invalid, std::move(why)};
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool startsWithBearer(std::string_view value) {
  constexpr std::string_view scheme = "bearer ";
  if (value.size() < scheme.size()) {
    return false;
  }
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != scheme[i]) {
      return false;
    }
  }
  return true;
}

bool isBase64Url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Three parts of base64url text split by dots; the signature may be empty (as with alg none), so
// that the algorithm is what the check names.
bool hasJwtShape(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) {
    return false;
  }
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || first == 0 || second == first + 1) {
    return false;
  }
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (i != first && i != second && !isBase64Url(token[i])) {
      return false;
    }
  }
  return true;
}

// A key id from a token, fit to print on a timeline line: the service's ids are short and plain.
std::string printableKeyId(std::string_view kid) {
  constexpr std::size_t kLongest = 32;
  bool plain = kid.size() <= kLongest;
  for (char c : kid) {
    plain = plain && c > ' ' && c < 0x7f;
  }
  return plain ? fmt::format("key {}", kid) : std::string("another key");
}

// The issue time as whole seconds, when the claim is a JSON integer (libjwt's own reader takes a
// text or a fraction for 0).
std::optional<std::int64_t> issuedAt(jwt_t* jwt) {
  std::unique_ptr<char, CharFree> json(jwt_get_grants_json(jwt, "iat"));
  if (json == nullptr) {
    return std::nullopt;
  }
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(json.get(), error);
  if (error || !value.is_int64()) {
    return std::nullopt;
  }
  return value.as_int64();
}

bool hasText(const char* value) {
  return value != nullptr && *value != '\0';
}

}  // namespace

std::optional<ProviderKey> ProviderKey::fromPem(std::string_view pem, std::string keyId,
                                                std::string* error) {
  auto fail = [error](std::string why) {
    if (error != nullptr) {
      *error = std::move(why);
    }
    return std::nullopt;
  };
  if (keyId.empty()) {
    return fail("the provider key has no key id");
  }
  if (trimmed(pem).empty()) {
    return fail(fmt::format("key {} is empty", keyId));
  }
  Pubkey pub = readPublicKey(pem);
  if (pub == nullptr) {
    return fail(fmt::format("key {} is not a PEM public or private key", keyId));
  }
  if (auto what = notP256(pub.get()); !what.empty()) {
    return fail(fmt::format("key {} is not an ES256 (P-256) key: {}", keyId, what));
  }
  gnutls_datum_t out{};
  if (gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_PEM, &out) < 0) {
    return fail(fmt::format("the public half of key {} cannot be written", keyId));
  }
  std::string publicPem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return ProviderKey(std::move(keyId), std::move(publicPem));
}

TokenCheck checkProviderToken(std::string_view authorization, const ProviderKey* key,
                              std::chrono::system_clock::time_point now) {
  std::string_view value = trimmed(authorization);
  if (value.empty()) {
    return {TokenCheck::Kind::missing, "the request has no provider token"};
  }
  if (!startsWithBearer(value)) {
    return invalid("the authorization is not a bearer token");
  }
  // libjwt reads a nul-terminated string.
  const std::string token(value.substr(std::string_view("bearer ").size()));
  if (!hasJwtShape(token)) {
    return invalid("the provider token is not a JWT (three base64url parts)");
  }

  // Read without the key first: the algorithm is checked before any verifying, since libjwt would
  // take an HS256 token keyed with the public key's text as signed.
  jwt_t* raw = nullptr;
  if (jwt_decode(&raw, token.c_str(), nullptr, 0) != 0 || raw == nullptr) {
    return invalid("the provider token cannot be read as a JWT");
  }
  Jwt jwt(raw);
  // Without a key libjwt reports every token as alg none, so the header's own word is read.
  const char* alg = jwt_get_header(jwt.get(), "alg");
  if (alg == nullptr || jwt_str_alg(alg) != JWT_ALG_ES256) {
    const char* known = alg != nullptr ? jwt_alg_str(jwt_str_alg(alg)) : nullptr;
    return invalid(
        fmt::format("the provider token is signed with {}, not ES256", known ? known : "nothing"));
  }
  if (token.back() == '.') {
    return invalid("the provider token has no signature");
  }
  const char* kid = jwt_get_header(jwt.get(), "kid");
  if (!hasText(kid)) {
    return invalid("the provider token names no key (kid)");
  }
  if (!hasText(jwt_get_grant(jwt.get(), "iss"))) {
    return invalid("the provider token names no team (iss)");
  }
  std::optional<std::int64_t> iat = issuedAt(jwt.get());
  if (!iat) {
    return invalid("the provider token has no issue time (iat) in whole seconds");
  }

  if (key != nullptr) {
    if (kid != key->keyId()) {
      return invalid(fmt::format("the token names {}, the endpoint knows key {}",
                                 printableKeyId(kid), key->keyId()));
    }
    jwt_t* verifiedRaw = nullptr;
    const std::string& pem = key->publicPem();
    int rc =
        jwt_decode(&verifiedRaw, token.c_str(), reinterpret_cast<const unsigned char*>(pem.data()),
                   static_cast<int>(pem.size()));
    Jwt verified(verifiedRaw);
    if (rc != 0 || verified == nullptr || jwt_get_alg(verified.get()) != JWT_ALG_ES256) {
      return invalid(fmt::format("the provider token is not signed by key {}", key->keyId()));
    }
  }

  const std::int64_t nowSeconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // The differences are taken unsigned: any two 64-bit times differ by no more than 64 bits hold.
  if (*iat < nowSeconds - kProviderTokenLifetime.count()) {
    std::uint64_t age = static_cast<std::uint64_t>(nowSeconds) - static_cast<std::uint64_t>(*iat);
    return {
        TokenCheck::Kind::expired,
        fmt::format("the provider token was issued {} minutes ago; it lives an hour", age / 60)};
  }
  if (*iat > nowSeconds + kClockSkew.count()) {
    std::uint64_t ahead = static_cast<std::uint64_t>(*iat) - static_cast<std::uint64_t>(nowSeconds);
    return invalid(
        fmt::format("the provider token's issue time is {} seconds in the future", ahead));
  }
  return {};
}

}  // namespace velto::sim::provider
