/*
 * Saves, clears and looks up the Binance credentials as a single entry of a key store that the
 * caller supplies. The three operations take the entry's name from entry_name(), so they address
 * the same entry. Saving encodes the record before it touches the store, and the log lines carry
 * the entry's name without its values.
 */
#include "quarvelline/engine/secrets/secret_store.h"

#include "quarvelline/base/log.h"

namespace qv::engine::secrets {
namespace {

constexpr log::Target kLog("SECRETS");

std::string_view entry_name() { return secret_name_text(SecretName::BinanceCredentials); }

}  // namespace

Status<SecretError> save_binance_credentials(const KeyStore& store, const BinanceCredentials& credentials,
                                             std::stop_token stop) {
  auto text = BinanceCredentials::to_stored_text(credentials);
  if (!text) return std::unexpected(std::move(text.error()));
  auto stored = store.store(entry_name(), text->view(), std::move(stop));
  // `text` is wiped when it goes out of scope, whatever the outcome.
  if (!stored) return std::unexpected(SecretError::key_store(std::move(stored.error())));
  kLog.info("Stored '{}'", entry_name());
  return {};
}

Status<SecretError> clear_binance_credentials(const KeyStore& store, std::stop_token stop) {
  auto removed = store.remove(entry_name(), std::move(stop));
  if (!removed) {
    // Absence becomes its own error, so a caller can tell that there was nothing to clear from a
    // store that failed.
    if (removed.error().kind() == KeyStoreError::Kind::NotFound) {
      return std::unexpected(SecretError::not_stored(SecretName::BinanceCredentials));
    }
    return std::unexpected(SecretError::key_store(std::move(removed.error())));
  }
  kLog.info("Cleared '{}'", entry_name());
  return {};
}

Result<bool, KeyStoreError> has_binance_credentials(const KeyStore& store, std::stop_token stop) {
  return store.contains(entry_name(), std::move(stop));
}

}  // namespace qv::engine::secrets
