#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"

namespace qv::auth {

// The `auth` section of the configuration: which user pool issues the tokens this engine
// accepts, and how often its signing keys are refreshed.
struct AuthConfig {
  std::string region{};
  std::string user_pool_id{};
  std::set<std::string> client_ids{};
  std::uint64_t jwks_refresh_seconds = 900;
  // The issuer's base address in place of the pool's regional address (a local identity
  // stand-in); the pool id is appended to it as the path.
  std::optional<std::string> issuer_base{};

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

// Why an `auth` section cannot be used.
enum class AuthConfigError : std::uint8_t {
  missing_region,
  missing_user_pool_id,
  no_client_ids,
  invalid_region,
  invalid_user_pool_id,
  invalid_issuer_base,
};

std::string_view to_text(AuthConfigError error);

// The validated settings a verifier is built from.
struct CognitoSettings {
  std::string issuer{};
  std::string jwks_url{};
  std::chrono::seconds refresh_period{};
  std::chrono::seconds min_attempt_gap{30};
  std::set<std::string> client_ids{};

  friend bool operator==(const CognitoSettings&, const CognitoSettings&) = default;
};

// The pool's regional address for `region`: "https://cognito-idp.<region>.amazonaws.com".
std::string regional_issuer_base(std::string_view region);

// Checks the section (region, pool id, client ids, in that order; the region and the pool id
// must be plain names, so they cannot change the address they are put into) and derives the
// issuer and the key-set address.
Result<CognitoSettings, AuthConfigError> cognito_settings(const AuthConfig& config);

}  // namespace qv::auth
