#include "quarvelline/engine/secrets/secret_error.h"

#include <fmt/format.h>

namespace qv::engine::secrets {

std::string_view secret_name_text(SecretName name) {
  switch (name) {
    case SecretName::BinanceCredentials: return "binance.credentials";
  }
  return "binance.credentials";
}

std::optional<SecretName> secret_name_of(std::string_view text) {
  for (SecretName name : kAllSecrets) {
    if (secret_name_text(name) == text) return name;
  }
  return std::nullopt;
}

std::string SecretError::message() const {
  switch (kind_) {
    case Kind::KeyStore: return key_store_ ? key_store_->message() : std::string();
    case Kind::UnknownSecret: return fmt::format("There is no secret named '{}'", text_);
    case Kind::Invalid: return fmt::format("'{}' is not valid: {}", secret_name_text(name_), text_);
    case Kind::NotStored: return fmt::format("No '{}' is stored", secret_name_text(name_));
    case Kind::Encoding: return fmt::format("Encoding failure: {}", text_);
  }
  return text_;
}

}  // namespace qv::engine::secrets
