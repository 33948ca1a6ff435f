#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qv::auth {

// Why a request is refused by the access-token check. The code is stable (clients rely on it);
// the detail is one sentence; the status is the HTTP status of the refusal.
class AuthRejection {
 public:
  enum class Kind : std::uint8_t {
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

  static AuthRejection missing_token() { return AuthRejection(Kind::missing_token); }
  static AuthRejection not_bearer() { return AuthRejection(Kind::not_bearer); }
  static AuthRejection malformed_token(std::string detail) { return AuthRejection(Kind::malformed_token, std::move(detail)); }
  static AuthRejection missing_key_id() { return AuthRejection(Kind::missing_key_id); }
  static AuthRejection wrong_algorithm() { return AuthRejection(Kind::wrong_algorithm); }
  static AuthRejection unknown_key() { return AuthRejection(Kind::unknown_key); }
  static AuthRejection invalid_signature() { return AuthRejection(Kind::invalid_signature); }
  static AuthRejection expired_token() { return AuthRejection(Kind::expired_token); }
  static AuthRejection issuer_mismatch(std::string found, std::string expected) {
    return AuthRejection(Kind::issuer_mismatch, std::move(found), std::move(expected));
  }
  static AuthRejection wrong_token_use(std::string use) { return AuthRejection(Kind::wrong_token_use, std::move(use)); }
  static AuthRejection unknown_client() { return AuthRejection(Kind::unknown_client); }
  static AuthRejection invalid_token(std::string detail) { return AuthRejection(Kind::invalid_token, std::move(detail)); }
  static AuthRejection key_source_unavailable(std::string reason) {
    return AuthRejection(Kind::key_source_unavailable, std::move(reason));
  }
  static AuthRejection anonymous_token() { return AuthRejection(Kind::anonymous_token); }
  static AuthRejection internal_error() { return AuthRejection(Kind::internal_error); }

  Kind kind() const noexcept { return kind_; }
  // "expired_token", ...
  std::string_view code() const noexcept;
  // The detail sentence with the carried texts filled in.
  std::string detail() const;
  // 401, 503 for unavailable keys, 500 for a missing caller.
  int status() const noexcept;
  // The text of the refusal as the client and the log see it: "unauthorized: " and the detail,
  // or the bare detail for anonymous_token and internal_error.
  std::string message() const;

  friend bool operator==(const AuthRejection&, const AuthRejection&) = default;

 private:
  explicit AuthRejection(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
  Kind kind_;
  std::string first_;
  std::string second_;
};

}  // namespace qv::auth
