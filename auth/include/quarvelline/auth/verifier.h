#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/awaitable.hpp>

#include "quarvelline/auth/auth_config.h"
#include "quarvelline/auth/key_source.h"
#include "quarvelline/auth/rejection.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"

namespace qv::auth {

// The payload of an access token: its subject, and every other member as it was.
struct Claims {
  std::optional<std::string> sub{};
  json::Object extra{};

  // The member when it is a JSON string.
  const std::string* text(std::string_view name) const;
  const std::string* client_id() const { return text("client_id"); }
  const std::string* token_use() const { return text("token_use"); }
};

// Who an accepted token names.
struct TokenIdentity {
  std::string issuer{};
  std::string subject{};
  std::optional<std::string> email{};

  static Result<TokenIdentity, AuthRejection> from_claims(const Claims& claims);
  friend bool operator==(const TokenIdentity&, const TokenIdentity&) = default;
};

struct IdentityWithGroups {
  TokenIdentity identity{};
  std::vector<std::string> groups{};
};

// How the rest of the system checks a bearer token.
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  virtual std::string_view provider_name() const = 0;
  virtual std::string_view issuer() const = 0;
  virtual boost::asio::awaitable<Result<TokenIdentity, AuthRejection>> verify(std::string_view token) const = 0;
  virtual boost::asio::awaitable<Result<IdentityWithGroups, AuthRejection>> caller_from_claims(
      std::string_view token) const = 0;
};

// Signature and registered-claim validation of one token with one key: RS256 signature, then
// "exp", "iss" and "sub" present, then "exp" (and "nbf" when present) within `leeway` of `now`.
Result<Claims, AuthRejection> decode_claims(std::string_view token, const VerificationKey& key, UtcMillis now,
                                            std::chrono::seconds leeway = std::chrono::seconds{30});

// Verifies access tokens of one user pool, taking its signing keys from `keys`.
class CognitoVerifier final : public TokenVerifier {
 public:
  CognitoVerifier(CognitoSettings settings, std::shared_ptr<const KeySource> keys, const Clock& clock);

  static Result<CognitoSettings, AuthConfigError> make_settings(const AuthConfig& config) {
    return cognito_settings(config);
  }

  std::string_view provider_name() const override { return "cognito"; }
  std::string_view issuer() const override { return settings_.issuer; }
  const CognitoSettings& settings() const { return settings_; }

  boost::asio::awaitable<Result<TokenIdentity, AuthRejection>> verify(std::string_view token) const override;
  boost::asio::awaitable<Result<IdentityWithGroups, AuthRejection>> caller_from_claims(
      std::string_view token) const override;
  // The checks both operations share, in their fixed order.
  boost::asio::awaitable<Result<Claims, AuthRejection>> check_token(std::string_view token) const;

 private:
  CognitoSettings settings_;
  std::shared_ptr<const KeySource> keys_;
  const Clock* clock_;
};

}  // namespace qv::auth
