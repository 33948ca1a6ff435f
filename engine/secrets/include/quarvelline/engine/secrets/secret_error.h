#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelline/base/error_table.h"
#include "quarvelline/engine/secrets/key_store_error.h"

namespace qv::engine::secrets {

// The secrets the engine knows: only the Binance API credentials, whose text ("binance.credentials")
// is at once their key-store entry name, their form's name and the only name the routes take.
enum class SecretName : std::uint8_t { BinanceCredentials };

inline constexpr SecretName kAllSecrets[] = {SecretName::BinanceCredentials};

std::string_view secret_name_text(SecretName name);
// The secret a path names, compared byte for byte.
std::optional<SecretName> secret_name_of(std::string_view text);

enum class SecretErrorKind : std::uint8_t { KeyStore, UnknownSecret, Invalid, NotStored, Encoding };

// The failure of reading, storing or clearing a secret. Messages never carry a submitted value.
class SecretError : public TabledError<SecretError, SecretErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::KeyStore, "{}"},                              // the key store's own message
      Form{Kind::UnknownSecret, "There is no secret named '{}'"},
      Form{Kind::Invalid, "'{}' is not valid: {}"},            // the secret's name, the reason
      Form{Kind::NotStored, "No '{}' is stored"},
      Form{Kind::Encoding, "Encoding failure: {}"},
  };

  static SecretError key_store(KeyStoreError error) {
    SecretError e{of<Kind::KeyStore>, error.message()};
    e.key_store_ = std::move(error);
    return e;
  }
  // `name`: the name exactly as the request's path wrote it.
  static SecretError unknown_secret(std::string name) { return {of<Kind::UnknownSecret>, std::move(name)}; }
  static SecretError invalid(SecretName name, std::string reason) {
    return {of<Kind::Invalid>, secret_name_text(name), std::move(reason)};
  }
  static SecretError not_stored(SecretName name) { return {of<Kind::NotStored>, secret_name_text(name)}; }
  static SecretError encoding(std::string reason) { return {of<Kind::Encoding>, std::move(reason)}; }

  // The wrapped key-store failure (KeyStore only).
  const std::optional<KeyStoreError>& key_store_error() const { return key_store_; }

  friend bool operator==(const SecretError&, const SecretError&) = default;

 private:
  using TabledError::TabledError;

  std::optional<KeyStoreError> key_store_;
};

}  // namespace qv::engine::secrets
