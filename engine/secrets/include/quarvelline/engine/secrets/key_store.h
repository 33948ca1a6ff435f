#pragma once

#include <memory>
#include <stop_token>
#include <string_view>
#include <variant>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/secrets/key_store_error.h"
#include "quarvelline/engine/secrets/memory_key_store.h"
#include "quarvelline/engine/secrets/platform_key_store.h"
#include "quarvelline/engine/secrets/sealed_file_key_store.h"

namespace qv::engine::secrets {

// Named secret texts: store, delete and ask whether one is present; no operation hands a stored
// value back. One of three back ends: the desktop's Secret Service (what the engine runs on), a
// sealed file, or memory. Every operation blocks; callers run it on the blocking pool, and a
// request to stop (`stop`) gives up a call that waits on the Secret Service. Safe to share
// between threads.
class KeyStore {
 public:
  using Backend = std::variant<PlatformKeyStore, std::unique_ptr<SealedFileKeyStore>, std::unique_ptr<MemoryKeyStore>>;

  static KeyStore platform() { return KeyStore(PlatformKeyStore{}); }
  static KeyStore sealed_file(std::unique_ptr<SealedFileKeyStore> store) { return KeyStore(std::move(store)); }
  static KeyStore memory() { return KeyStore(std::make_unique<MemoryKeyStore>()); }

  // Adds the entry or replaces its value.
  Status<KeyStoreError> store(std::string_view name, std::string_view value, std::stop_token stop = {}) const;
  // Removes the entry; NotFound with the name when there is none.
  Status<KeyStoreError> remove(std::string_view name, std::stop_token stop = {}) const;
  Result<bool, KeyStoreError> contains(std::string_view name, std::stop_token stop = {}) const;

 private:
  explicit KeyStore(Backend backend) : backend_(std::move(backend)) {}
  Backend backend_;
};

}  // namespace qv::engine::secrets
