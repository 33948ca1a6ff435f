/*
 * Turns the kind of a refusal into the three things reported about it: a short code, an HTTP
 * status and a sentence. The kind alone picks the code and the status, while the texts stored
 * beside it fill the gaps in the sentence. message() is built on detail(), so a change of wording
 * there shows in both.
 */
#include "quarvelline/auth/rejection.h"

#include <fmt/format.h>

namespace qv::auth {

// Kinds and codes do not match one to one: a token without a key id also answers malformed_token,
// and only detail() tells the two apart. issuer_mismatch answers invalid_issuer, so a code cannot
// be derived from the enumerator's name.
std::string_view AuthRejection::code() const noexcept {
  switch (kind_) {
    case Kind::missing_token: return "missing_token";
    case Kind::not_bearer: return "not_bearer";
    case Kind::malformed_token:
    case Kind::missing_key_id: return "malformed_token";
    case Kind::wrong_algorithm: return "wrong_algorithm";
    case Kind::unknown_key: return "unknown_key";
    case Kind::invalid_signature: return "invalid_signature";
    case Kind::expired_token: return "expired_token";
    case Kind::issuer_mismatch: return "invalid_issuer";
    case Kind::wrong_token_use: return "wrong_token_use";
    case Kind::unknown_client: return "unknown_client";
    case Kind::invalid_token: return "invalid_token";
    case Kind::key_source_unavailable: return "key_source_unavailable";
    case Kind::anonymous_token: return "anonymous_token";
    case Kind::internal_error: return "internal_error";
  }
  return "internal_error";
}

// first_ changes its meaning with the kind: a parser's error, the token's issuer, its use or the
// key source's reason. second_ is read for issuer_mismatch alone, as the trusted issuer.
std::string AuthRejection::detail() const {
  switch (kind_) {
    case Kind::missing_token: return "the request carries no Authorization header";
    case Kind::not_bearer: return "the Authorization header is not a Bearer token";
    case Kind::malformed_token: return fmt::format("the token is not a well-formed JWT: {}", first_);
    case Kind::missing_key_id: return "the token header names no signing key";
    case Kind::wrong_algorithm: return "the token is not signed with an algorithm this service accepts";
    case Kind::unknown_key: return "the token is signed with a key the provider does not publish";
    case Kind::invalid_signature: return "the token's signature does not verify";
    case Kind::expired_token: return "the token has expired";
    case Kind::issuer_mismatch:
      return fmt::format("the token was issued by {}, and this service trusts {}", first_, second_);
    case Kind::wrong_token_use: return fmt::format("this is a {} token; only an access token is accepted", first_);
    case Kind::unknown_client: return "the token was issued to an app client this service does not accept";
    case Kind::invalid_token: return fmt::format("the token is not acceptable: {}", first_);
    case Kind::key_source_unavailable: return fmt::format("the provider's signing keys are unavailable: {}", first_);
    case Kind::anonymous_token: return "the token carries no subject";
    case Kind::internal_error: return "the caller is missing from the request extensions";
  }
  return {};
}

int AuthRejection::status() const noexcept {
  switch (kind_) {
    case Kind::key_source_unavailable: return 503;
    case Kind::internal_error: return 500;
    // A kind that is not named above counts as a bad credential, so a new kind for a server-side
    // failure needs its own case.
    default: return 401;
  }
}

std::string AuthRejection::message() const {
  // These two sentences go out without the "unauthorized: " prefix.
  if (kind_ == Kind::anonymous_token || kind_ == Kind::internal_error) return detail();
  return fmt::format("unauthorized: {}", detail());
}

}  // namespace qv::auth
