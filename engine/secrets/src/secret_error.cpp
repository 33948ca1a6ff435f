/*
 * Maps secret names to their texts and back. The reverse lookup runs the forward one over
 * kAllSecrets, so one table serves both directions.
 */
#include "quarvelline/engine/secrets/secret_error.h"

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

}  // namespace qv::engine::secrets
