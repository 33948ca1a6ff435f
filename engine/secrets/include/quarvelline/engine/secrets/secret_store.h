#pragma once

#include <stop_token>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/secrets/key_store.h"
#include "quarvelline/engine/secrets/secret_form.h"

namespace qv::engine::secrets {

// The operations on the Binance credentials that the rest of the engine uses. Each blocks while
// the key store works; run them on the blocking pool. `stop` gives up a key-store call that waits.

// Stores the credentials' text under "binance.credentials" (the text is wiped afterwards, on
// every road) and logs "Stored 'binance.credentials'".
Status<SecretError> save_binance_credentials(const KeyStore& store, const BinanceCredentials& credentials,
                                             std::stop_token stop = {});
// Removes the entry and logs "Cleared 'binance.credentials'"; NotStored when there is none.
Status<SecretError> clear_binance_credentials(const KeyStore& store, std::stop_token stop = {});
// Whether an entry "binance.credentials" is stored, whatever it holds.
Result<bool, KeyStoreError> has_binance_credentials(const KeyStore& store, std::stop_token stop = {});

}  // namespace qv::engine::secrets
