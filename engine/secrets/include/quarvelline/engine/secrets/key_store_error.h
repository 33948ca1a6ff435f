#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "quarvelline/base/error_table.h"

namespace qv::engine::secrets {

enum class KeyStoreErrorKind : std::uint8_t { NotFound, Unavailable, Refused, NotOurs, Failure };

// The failure of a key-store operation. Its message is shown to the client as it is, so none of
// them ever carries a stored value.
class KeyStoreError : public TabledError<KeyStoreError, KeyStoreErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::NotFound, "No entry named '{}' in the key store"},                     // name
      Form{Kind::Unavailable, "The platform key store is unavailable: {}"},             // detail
      Form{Kind::Refused, "The platform key store refused the entry '{}': {}"},         // name, detail
      Form{Kind::NotOurs, "The entry '{}' is not a secret this engine wrote: {}"},      // name, detail
      Form{Kind::Failure, "Key store failure: {}"},                                     // detail
  };

  static KeyStoreError not_found(std::string name) { return {of<Kind::NotFound>, std::move(name)}; }
  static KeyStoreError unavailable(std::string message) { return {of<Kind::Unavailable>, std::move(message)}; }
  static KeyStoreError refused(std::string name, std::string message) {
    return {of<Kind::Refused>, std::move(name), std::move(message)};
  }
  static KeyStoreError not_ours(std::string name, std::string message) {
    return {of<Kind::NotOurs>, std::move(name), std::move(message)};
  }
  static KeyStoreError failure(std::string message) { return {of<Kind::Failure>, std::move(message)}; }

  // The entry name (NotFound, Refused, NotOurs; empty otherwise).
  const std::string& name() const { return has_name() ? word(0) : no_word(); }
  // The back end's own words (every kind but NotFound).
  const std::string& detail() const {
    if (kind() == Kind::NotFound) return no_word();
    return has_name() ? word(1) : word(0);
  }

 private:
  using TabledError::TabledError;

  bool has_name() const { return kind() == Kind::NotFound || kind() == Kind::Refused || kind() == Kind::NotOurs; }
};

}  // namespace qv::engine::secrets
