// The provider's authentication token: a JWT signed with ES256, the key id in its header, the
// team id (iss) and the time it was issued (iat) in its claims.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velto::sim::provider {

// The outcome of reading an authorization header.
struct TokenCheck {
  enum class Kind { ok, missing, invalid, expired };
  Kind kind = Kind::ok;
  std::string why;  // for the timeline when not ok, in plain words; never the token itself
};

// A provider's public key and its key id, against which provider tokens are verified.
class ProviderKey {
 public:
  // From PEM text holding the ES256 public key, or the private key (the provider's .p8) whose
  // public half is used. Absent with `*error` saying why.
  static std::optional<ProviderKey> fromPem(std::string_view pem, std::string keyId,
                                            std::string* error);
  // Inline, so that a binary that never reads a key itself (it asks the push endpoint's module)
  // can still hold one.
  ProviderKey(const ProviderKey&) = default;
  ProviderKey& operator=(const ProviderKey&) = default;
  ProviderKey(ProviderKey&&) noexcept = default;
  ProviderKey& operator=(ProviderKey&&) noexcept = default;
  ~ProviderKey() = default;

  const std::string& keyId() const { return keyId_; }
  // The public key, in PEM.
  const std::string& publicPem() const { return publicPem_; }

 private:
  ProviderKey(std::string keyId, std::string publicPem)
      : keyId_(std::move(keyId)), publicPem_(std::move(publicPem)) {}
  std::string keyId_;
  std::string publicPem_;
};

// A provider token lives an hour from its issue time.
inline constexpr std::chrono::seconds kProviderTokenLifetime{3600};

// Reads an `authorization` header value ("bearer <JWT>"; empty: the header is missing) at
// wall-clock time `now`. With `key`, the token must be signed by it with ES256 and name its key
// id; without, any well-formed ES256 token with a key id, a team id and an issue time is taken.
// Either way the issue time must be within the last hour (else expired) and at most a minute
// ahead of `now` (else invalid).
TokenCheck checkProviderToken(std::string_view authorization, const ProviderKey* key,
                              std::chrono::system_clock::time_point now);

}  // namespace velto::sim::provider
