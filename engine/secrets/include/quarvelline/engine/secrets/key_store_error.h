#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qv::engine::secrets {

// The failure of a key-store operation. Its message is shown to the client as it is, so none of
// them ever carries a stored value.
class KeyStoreError {
 public:
  enum class Kind : std::uint8_t { NotFound, Unavailable, Refused, NotOurs, Failure };

  static KeyStoreError not_found(std::string name) { return {Kind::NotFound, std::move(name), {}}; }
  static KeyStoreError unavailable(std::string message) { return {Kind::Unavailable, {}, std::move(message)}; }
  static KeyStoreError refused(std::string name, std::string message) {
    return {Kind::Refused, std::move(name), std::move(message)};
  }
  static KeyStoreError not_ours(std::string name, std::string message) {
    return {Kind::NotOurs, std::move(name), std::move(message)};
  }
  static KeyStoreError failure(std::string message) { return {Kind::Failure, {}, std::move(message)} ; }

  Kind kind() const { return kind_; }
  // The entry name (NotFound, Refused, NotOurs; empty otherwise).
  const std::string& name() const { return name_; }
  // The back end's own words (every kind but NotFound).
  const std::string& detail() const { return detail_; }
  // "No entry named '{}' in the key store", "The platform key store is unavailable: {}", ...
  std::string message() const;

  friend bool operator==(const KeyStoreError&, const KeyStoreError&) = default;

 private:
  KeyStoreError(Kind kind, std::string name, std::string detail)
      : kind_(kind), name_(std::move(name)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string name_;
  std::string detail_;
};

}  // namespace qv::engine::secrets
