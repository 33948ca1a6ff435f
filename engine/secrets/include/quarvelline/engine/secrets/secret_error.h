#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelline/engine/secrets/key_store_error.h"

namespace qv::engine::secrets {

// The secrets the engine knows: only the Binance API credentials, whose text ("binance.credentials")
// is at once their key-store entry name, their form's name and the only name the routes take.
enum class SecretName : std::uint8_t { BinanceCredentials };

inline constexpr SecretName kAllSecrets[] = {SecretName::BinanceCredentials};

std::string_view secret_name_text(SecretName name);
// The secret a path names, compared byte for byte.
std::optional<SecretName> secret_name_of(std::string_view text);

// The failure of reading, storing or clearing a secret. Messages never carry a submitted value.
class SecretError {
 public:
  enum class Kind : std::uint8_t { KeyStore, UnknownSecret, Invalid, NotStored, Encoding };

  static SecretError key_store(KeyStoreError error) { return SecretError(Kind::KeyStore, std::move(error)); }
  // `name`: the name exactly as the request's path wrote it.
  static SecretError unknown_secret(std::string name) { return SecretError(Kind::UnknownSecret, std::move(name)); }
  static SecretError invalid(SecretName name, std::string reason) {
    SecretError e(Kind::Invalid, std::move(reason));
    e.name_ = name;
    return e;
  }
  static SecretError not_stored(SecretName name) {
    SecretError e(Kind::NotStored, std::string());
    e.name_ = name;
    return e;
  }
  static SecretError encoding(std::string reason) { return SecretError(Kind::Encoding, std::move(reason)); }

  Kind kind() const { return kind_; }
  // The wrapped key-store failure (KeyStore only).
  const std::optional<KeyStoreError>& key_store_error() const { return key_store_; }
  // "There is no secret named '{}'", "'{}' is not valid: {}", "No '{}' is stored",
  // "Encoding failure: {}", or the key store's own message.
  std::string message() const;

  friend bool operator==(const SecretError&, const SecretError&) = default;

 private:
  SecretError(Kind kind, KeyStoreError error) : kind_(kind), key_store_(std::move(error)) {}
  SecretError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::optional<KeyStoreError> key_store_{};
  SecretName name_ = SecretName::BinanceCredentials;
  std::string text_{};
};

}  // namespace qv::engine::secrets
