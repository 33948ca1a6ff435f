#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"

namespace qv::auth {

// A public RSA key from one published JSON Web Key, decoded once and shared read-only by every
// verification that needs it.
class VerificationKey {
 public:
  ~VerificationKey();
  VerificationKey(const VerificationKey&) = delete;
  VerificationKey& operator=(const VerificationKey&) = delete;

  // From the big-endian modulus and public exponent (raw bytes).
  static Result<std::shared_ptr<const VerificationKey>> from_rsa(std::string_view modulus, std::string_view exponent);
  // From a published key: "kty" "RSA" with "n" and "e" (base64url); "use" absent or "sig",
  // "alg" absent or "RS256". Anything else is refused with the reason.
  static Result<std::shared_ptr<const VerificationKey>> from_jwk(const json::Value& jwk);

  // True when `signature` is the RS256 (PKCS#1 v1.5, SHA-256) signature of `data`.
  bool verify_rs256(std::string_view data, std::string_view signature) const;

 private:
  struct Impl;
  explicit VerificationKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::auth
