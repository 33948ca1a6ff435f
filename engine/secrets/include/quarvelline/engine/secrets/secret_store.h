#pragma once

#include "quarvelline/base/error.h"
#include "quarvelline/engine/secrets/key_store.h"
#include "quarvelline/engine/secrets/secret_form.h"

namespace qv::engine::secrets {

// The operations on the Binance credentials that the rest of the engine uses. Each blocks while
// the key store works; run them on the blocking pool.

// Stores the credentials' text under "binance.credentials" (the text is wiped afterwards, on
// every road) and logs "Stored 'binance.credentials'".
Status<SecretError> save_binance_credentials(const KeyStore& store, const BinanceCredentials& credentials);
// Removes the entry and logs "Cleared 'binance.credentials'"; NotStored when there is none.
Status<SecretError> clear_binance_credentials(const KeyStore& store);
// Whether an entry "binance.credentials" is stored, whatever it holds.
Result<bool, KeyStoreError> has_binance_credentials(const KeyStore& store);

}  // namespace qv::engine::secrets
