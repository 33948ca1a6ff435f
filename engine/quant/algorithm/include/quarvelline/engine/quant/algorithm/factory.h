#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/quant/algorithm/algorithm.h"
#include "quarvelline/engine/quant/algorithm/order_source.h"
#include "quarvelline/sdk/quant/algorithm/definition.h"

namespace qv::engine::quant::algorithm {

// The failure of the algorithm factory.
class AlgorithmFactoryError {
 public:
  enum class Kind : std::uint8_t {
    NotRegistered,
    NotLoaded,
    DuplicateRegistration,
    DefinitionMismatch,
    CreationFailed,
    LockError,
    Other,
  };

  static AlgorithmFactoryError not_registered(sdk::quant::algorithm::AlgorithmId id) { return {Kind::NotRegistered, id, {}}; }
  // A kind whose definition is kept but whose constructor is gone (a plug-in that did not load).
  static AlgorithmFactoryError not_loaded(sdk::quant::algorithm::AlgorithmId id, std::string name) {
    return {Kind::NotLoaded, id, std::move(name)};
  }
  static AlgorithmFactoryError duplicate_registration(sdk::quant::algorithm::AlgorithmId id) {
    return {Kind::DuplicateRegistration, id, {}};
  }
  static AlgorithmFactoryError definition_mismatch(sdk::quant::algorithm::AlgorithmId id, std::string reason) {
    return {Kind::DefinitionMismatch, id, std::move(reason)};
  }
  static AlgorithmFactoryError creation_failed(sdk::quant::algorithm::AlgorithmId id, std::string text) {
    return {Kind::CreationFailed, id, std::move(text)};
  }
  static AlgorithmFactoryError lock_error(std::string text) { return {Kind::LockError, {}, std::move(text)}; }
  static AlgorithmFactoryError other(std::string text) { return {Kind::Other, {}, std::move(text)}; }

  Kind kind() const { return kind_; }
  const sdk::quant::algorithm::AlgorithmId& id() const { return id_; }
  // The name (NotLoaded), reason (DefinitionMismatch) or text (the others).
  const std::string& text() const { return text_; }

  // The display text, e.g. "algorithm with id ... is not registered".
  std::string message() const;
  // The variant with its fields, for diagnostics.
  std::string debug() const;

  friend bool operator==(const AlgorithmFactoryError&, const AlgorithmFactoryError&) = default;

 private:
  AlgorithmFactoryError(Kind kind, sdk::quant::algorithm::AlgorithmId id, std::string text) : kind_(kind), id_(id), text_(std::move(text)) {}

  Kind kind_;
  sdk::quant::algorithm::AlgorithmId id_;
  std::string text_;
};

// Turns parameters (possibly absent) into a new instance; never fails. Shareable between
// threads and callable any number of times.
using AlgorithmConstructor = std::function<AlgorithmBox(const std::optional<json::Value>& parameters)>;

// The engine's registry of algorithm kinds: per id a definition, and a constructor when the
// kind is available. Not synchronised: the application state holds it behind a read/write
// lock (creation and listing read, registration writes).
class AlgorithmFactory {
 public:
  // An empty registry: its kinds bring their own order sources.
  AlgorithmFactory() = default;

  // Every built-in kind, in the fixed order, building their orders from `orders`.
  static AlgorithmFactory with_builtins(OrderSource orders);

  // Registers a kind; an id that already has a constructor is refused and nothing changes.
  // A definition kept without a constructor is replaced.
  Status<AlgorithmFactoryError> register_algorithm(const sdk::quant::algorithm::Definition& definition, AlgorithmConstructor constructor);
  // Drops the constructor and keeps the definition: the kind stays listed but unavailable and
  // `create` answers NotLoaded (a plug-in whose library is gone).
  void unload(const sdk::quant::algorithm::AlgorithmId& id);
  // Lists a kind without a constructor (a plug-in whose library did not load), replacing a
  // definition kept earlier; an id that has a constructor is refused and nothing changes.
  Status<AlgorithmFactoryError> keep_definition(const sdk::quant::algorithm::Definition& definition);
  // Removes the kind altogether; an unknown id changes nothing.
  void unregister(const sdk::quant::algorithm::AlgorithmId& id);

  // A new instance of the kind `id`; the group kind is assembled with its children.
  Result<AlgorithmBox, AlgorithmFactoryError> create(const sdk::quant::algorithm::AlgorithmId& id,
                                                     const std::optional<json::Value>& parameters) const;

  // Copies of every registered definition, in no particular order.
  std::vector<sdk::quant::algorithm::Definition> definitions() const;
  // Whether the kind has a constructor.
  bool is_available(const sdk::quant::algorithm::AlgorithmId& id) const;
  // The definition listed under `id`, with or without a constructor.
  const sdk::quant::algorithm::Definition* definition(const sdk::quant::algorithm::AlgorithmId& id) const;

 private:
  std::map<sdk::quant::algorithm::AlgorithmId, AlgorithmConstructor> constructors_;
  std::map<sdk::quant::algorithm::AlgorithmId, sdk::quant::algorithm::Definition> definitions_;
};

}  // namespace qv::engine::quant::algorithm
