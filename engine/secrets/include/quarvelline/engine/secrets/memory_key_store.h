#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/secrets/key_store_error.h"
#include "quarvelline/engine/secrets/wipe.h"

namespace qv::engine::secrets {

// Entries in process memory, for tests and tools; values are wiped when replaced or removed.
// Logs nothing; fails only to delete an entry it does not hold.
class MemoryKeyStore {
 public:
  Status<KeyStoreError> store(std::string_view name, std::string_view value);
  Status<KeyStoreError> remove(std::string_view name);
  Result<bool, KeyStoreError> contains(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SecretText, std::less<>> entries_;
};

}  // namespace qv::engine::secrets
