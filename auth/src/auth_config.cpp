/*
 * Turns the user-pool section of the configuration into the issuer and key-set address that tokens
 * are checked against, or into one reason why it cannot. cognito_settings trims the region and
 * pool id, has the character tests below vet them, and only then puts them into addresses. A
 * refusal is an enumerator, which to_text puts into words.
 */
#include "quarvelline/auth/auth_config.h"

#include <fmt/format.h>

#include "quarvelline/base/text.h"

namespace qv::auth {

std::string_view to_text(AuthConfigError error) {
  switch (error) {
    case AuthConfigError::missing_region:
      return "auth.region is not set, so the user pool's JWKS endpoint cannot be addressed";
    case AuthConfigError::missing_user_pool_id: return "auth.user_pool_id is not set, so no issuer can be trusted";
    case AuthConfigError::no_client_ids: return "auth.client_ids is empty, so no app client's tokens would be accepted";
    case AuthConfigError::invalid_region:
      return "auth.region may hold only lower-case letters, digits and '-', so it cannot name a host";
    case AuthConfigError::invalid_user_pool_id:
      return "auth.user_pool_id must read <region>_<id> with letters, digits, '_' and '-' only";
    case AuthConfigError::invalid_issuer_base:
      return "auth.issuer_base_url must be an http or https address without a query or fragment";
  }
  // Reached only for a value outside the enumerators; with no default in the switch, compilers can
  // warn when a new one lacks its text.
  return {};
}

namespace {

// No dot, slash or colon passes, since each could change the host or path of the address built
// from the region.
bool region_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool word_char(char c) { return alnum(c) || c == '_' || c == '-'; }

bool valid_region(std::string_view r) {
  if (r.empty()) return false;
  for (char c : r)
    if (!region_char(c)) return false;
  return true;
}

// [\w-]+_[0-9A-Za-z]+
bool valid_pool_id(std::string_view p) {
  // Splits at the last underscore, so the part before it may hold others: "a_b_c1" gives "a_b" and
  // "c1". Neither part may be empty, so "_x" and "x_" fail.
  auto underscore = p.rfind('_');
  if (underscore == std::string_view::npos || underscore == 0 || underscore + 1 == p.size()) return false;
  for (char c : p.substr(0, underscore))
    if (!word_char(c)) return false;
  for (char c : p.substr(underscore + 1))
    if (!alnum(c)) return false;
  return true;
}

bool valid_base(std::string_view b) {
  if (!(b.starts_with("https://") || b.starts_with("http://"))) return false;
  for (char c : b)
    if (c == '?' || c == '#' || static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      return false;
  return true;
}

}  // namespace

std::string regional_issuer_base(std::string_view region) {
  return fmt::format("https://cognito-idp.{}.amazonaws.com", region);
}

Result<CognitoSettings, AuthConfigError> cognito_settings(const AuthConfig& config) {
  std::string_view region = text::trim_white_space(config.region);
  std::string_view pool = text::trim_white_space(config.user_pool_id);
  // Absent values are reported before malformed ones: a bad region with no client ids yields
  // no_client_ids. The region is required even when issuer_base replaces the address made from it.
  if (region.empty()) return std::unexpected(AuthConfigError::missing_region);
  if (pool.empty()) return std::unexpected(AuthConfigError::missing_user_pool_id);
  if (config.client_ids.empty()) return std::unexpected(AuthConfigError::no_client_ids);
  if (!valid_region(region)) return std::unexpected(AuthConfigError::invalid_region);
  if (!valid_pool_id(pool)) return std::unexpected(AuthConfigError::invalid_user_pool_id);
  std::string base;
  if (config.issuer_base) {
    std::string_view b = *config.issuer_base;
    while (b.ends_with('/')) b.remove_suffix(1);
    if (!valid_base(b)) return std::unexpected(AuthConfigError::invalid_issuer_base);
    base = std::string(b);
  } else {
    base = regional_issuer_base(region);
  }
  CognitoSettings s;
  s.issuer = fmt::format("{}/{}", base, pool);
  s.jwks_url = s.issuer + "/.well-known/jwks.json";
  s.refresh_period = std::chrono::seconds{static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(config.jwks_refresh_seconds, std::uint64_t{1} << 62))};
  s.min_attempt_gap = std::chrono::seconds{30};
  s.client_ids = config.client_ids;
  return s;
}

}  // namespace qv::auth
