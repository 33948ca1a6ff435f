/*
 * Keeps the entries in a map in memory, so they are gone with the object; each operation holds the
 * one mutex from start to end.
 */
#include "quarvelline/engine/secrets/memory_key_store.h"

namespace qv::engine::secrets {

Status<KeyStoreError> MemoryKeyStore::store(std::string_view name, std::string_view value) {
  std::lock_guard guard(mutex_);
  auto found = entries_.find(name);
  if (found != entries_.end()) {
    found->second = SecretText(value);  // the replaced value is wiped
  } else {
    entries_.emplace(std::string(name), SecretText(value));
  }
  return {};
}

Status<KeyStoreError> MemoryKeyStore::remove(std::string_view name) {
  std::lock_guard guard(mutex_);
  auto found = entries_.find(name);
  // A missing name is an error here, whereas `contains` answers it with a plain false.
  if (found == entries_.end()) return std::unexpected(KeyStoreError::not_found(std::string(name)));
  entries_.erase(found);
  return {};
}

Result<bool, KeyStoreError> MemoryKeyStore::contains(std::string_view name) const {
  std::lock_guard guard(mutex_);
  return entries_.find(name) != entries_.end();
}

}  // namespace qv::engine::secrets
