#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelline/base/error_table.h"

namespace qv::auth {

enum class AuthRejectionKind : std::uint8_t {
  missing_token,
  not_bearer,
  malformed_token,  // carries the decoder's text
  missing_key_id,
  wrong_algorithm,
  unknown_key,
  invalid_signature,
  expired_token,
  issuer_mismatch,  // carries the found and the expected issuer
  wrong_token_use,  // carries the token use
  unknown_client,
  invalid_token,           // carries the validation's text
  key_source_unavailable,  // carries the key source's reason
  anonymous_token,
  internal_error,
};

// One refusal: its detail sentence, its stable code, its HTTP status, and whether the client
// and the log see the detail bare or after "unauthorized: ".
struct AuthRejectionForm {
  AuthRejectionKind kind;
  std::string_view text;
  std::string_view code;
  int status = 401;
  bool bare = false;
  std::string_view debug = {};
};

// Why a request is refused by the access-token check. The code is stable (clients rely on it);
// the detail is one sentence; the status is the HTTP status of the refusal.
class AuthRejection : public TabledError<AuthRejection, AuthRejectionKind> {
 public:
  using Form = AuthRejectionForm;
  static constexpr std::array forms{
      Form{Kind::missing_token, "the request carries no Authorization header", "missing_token"},
      Form{Kind::not_bearer, "the Authorization header is not a Bearer token", "not_bearer"},
      Form{Kind::malformed_token, "the token is not a well-formed JWT: {}", "malformed_token"},
      Form{Kind::missing_key_id, "the token header names no signing key", "malformed_token"},
      Form{Kind::wrong_algorithm, "the token is not signed with an algorithm this service accepts", "wrong_algorithm"},
      Form{Kind::unknown_key, "the token is signed with a key the provider does not publish", "unknown_key"},
      Form{Kind::invalid_signature, "the token's signature does not verify", "invalid_signature"},
      Form{Kind::expired_token, "the token has expired", "expired_token"},
      Form{Kind::issuer_mismatch, "the token was issued by {}, and this service trusts {}", "invalid_issuer"},
      Form{Kind::wrong_token_use, "this is a {} token; only an access token is accepted", "wrong_token_use"},
      Form{Kind::unknown_client, "the token was issued to an app client this service does not accept", "unknown_client"},
      Form{Kind::invalid_token, "the token is not acceptable: {}", "invalid_token"},
      Form{Kind::key_source_unavailable, "the provider's signing keys are unavailable: {}", "key_source_unavailable",
           503},
      Form{Kind::anonymous_token, "the token carries no subject", "anonymous_token", 401, true},
      Form{Kind::internal_error, "the caller is missing from the request extensions", "internal_error", 500, true},
  };

  static AuthRejection missing_token() { return {of<Kind::missing_token>}; }
  static AuthRejection not_bearer() { return {of<Kind::not_bearer>}; }
  static AuthRejection malformed_token(std::string detail) { return {of<Kind::malformed_token>, std::move(detail)}; }
  static AuthRejection missing_key_id() { return {of<Kind::missing_key_id>}; }
  static AuthRejection wrong_algorithm() { return {of<Kind::wrong_algorithm>}; }
  static AuthRejection unknown_key() { return {of<Kind::unknown_key>}; }
  static AuthRejection invalid_signature() { return {of<Kind::invalid_signature>}; }
  static AuthRejection expired_token() { return {of<Kind::expired_token>}; }
  static AuthRejection issuer_mismatch(std::string found, std::string expected) {
    return {of<Kind::issuer_mismatch>, std::move(found), std::move(expected)};
  }
  static AuthRejection wrong_token_use(std::string use) { return {of<Kind::wrong_token_use>, std::move(use)}; }
  static AuthRejection unknown_client() { return {of<Kind::unknown_client>}; }
  static AuthRejection invalid_token(std::string detail) { return {of<Kind::invalid_token>, std::move(detail)}; }
  static AuthRejection key_source_unavailable(std::string reason) {
    return {of<Kind::key_source_unavailable>, std::move(reason)};
  }
  static AuthRejection anonymous_token() { return {of<Kind::anonymous_token>}; }
  static AuthRejection internal_error() { return {of<Kind::internal_error>}; }

  // "expired_token", ...
  std::string_view code() const noexcept { return row().code; }
  // The detail sentence with the carried texts filled in.
  std::string detail() const { return TabledError::message(); }
  // 401, 503 for unavailable keys, 500 for a missing caller.
  int status() const noexcept { return row().status; }
  // The text of the refusal as the client and the log see it: "unauthorized: " and the detail,
  // or the bare detail for anonymous_token and internal_error.
  std::string message() const { return row().bare ? detail() : "unauthorized: " + detail(); }

  friend bool operator==(const AuthRejection&, const AuthRejection&) = default;

 private:
  using TabledError::TabledError;

  const Form& row() const noexcept { return forms[static_cast<std::size_t>(kind())]; }
};

}  // namespace qv::auth
