/*
 * Turns the error's kind into one sentence, filled with the entry's name, the detail or both,
 * depending on the kind.
 */
#include "quarvelline/engine/secrets/key_store_error.h"

#include <fmt/format.h>

namespace qv::engine::secrets {

std::string KeyStoreError::message() const {
  switch (kind_) {
    case Kind::NotFound: return fmt::format("No entry named '{}' in the key store", name_);
    case Kind::Unavailable: return fmt::format("The platform key store is unavailable: {}", detail_);
    case Kind::Refused: return fmt::format("The platform key store refused the entry '{}': {}", name_, detail_);
    case Kind::NotOurs: return fmt::format("The entry '{}' is not a secret this engine wrote: {}", name_, detail_);
    case Kind::Failure: return fmt::format("Key store failure: {}", detail_);
  }
  // Reached only when `kind_` matches no case above; without it the function could end with no
  // value.
  return fmt::format("Key store failure: {}", detail_);
}

}  // namespace qv::engine::secrets
