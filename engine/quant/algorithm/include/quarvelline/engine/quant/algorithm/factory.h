#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/error_table.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/quant/algorithm/algorithm.h"
#include "quarvelline/engine/quant/algorithm/order_source.h"
#include "quarvelline/sdk/quant/algorithm/definition.h"

namespace qv::engine::quant::algorithm {

enum class AlgorithmFactoryErrorKind : std::uint8_t {
  NotRegistered,
  NotLoaded,
  DuplicateRegistration,
  DefinitionMismatch,
  CreationFailed,
  LockError,
  Other,
};

// The failure of the algorithm factory. The debug form is the variant with its fields.
class AlgorithmFactoryError : public TabledError<AlgorithmFactoryError, AlgorithmFactoryErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::NotRegistered, "algorithm with id {} is not registered", "NotRegistered({})"},  // id
      Form{Kind::NotLoaded,  // id, name
           "algorithm {1} ({0}) is registered but its library did not load; check the engine's startup log and plugins",
           "NotLoaded {{ id: {0}, name: {1:?} }}"},
      Form{Kind::DuplicateRegistration, "algorithm with id {} is already registered", "DuplicateRegistration({})"},
      Form{Kind::DefinitionMismatch, "definition mismatch for algorithm {}: {}",  // id, reason
           "DefinitionMismatch {{ id: {}, reason: {:?} }}"},
      Form{Kind::CreationFailed, "failed to create algorithm {}: {}", "CreationFailed({}, {:?})"},  // id, text
      Form{Kind::LockError, "Unable to acquire algorithm factory lock: {}", "LockError({:?})"},
      Form{Kind::Other, "unknown algorithm factory error: {}", "Other({:?})"},
  };

  static AlgorithmFactoryError not_registered(sdk::quant::algorithm::AlgorithmId id) {
    return with_id(id, {of<Kind::NotRegistered>, id.to_string()});
  }
  // A kind whose definition is kept but whose constructor is gone (a plug-in that did not load).
  static AlgorithmFactoryError not_loaded(sdk::quant::algorithm::AlgorithmId id, std::string name) {
    return with_id(id, {of<Kind::NotLoaded>, id.to_string(), std::move(name)});
  }
  static AlgorithmFactoryError duplicate_registration(sdk::quant::algorithm::AlgorithmId id) {
    return with_id(id, {of<Kind::DuplicateRegistration>, id.to_string()});
  }
  static AlgorithmFactoryError definition_mismatch(sdk::quant::algorithm::AlgorithmId id, std::string reason) {
    return with_id(id, {of<Kind::DefinitionMismatch>, id.to_string(), std::move(reason)});
  }
  static AlgorithmFactoryError creation_failed(sdk::quant::algorithm::AlgorithmId id, std::string text) {
    return with_id(id, {of<Kind::CreationFailed>, id.to_string(), std::move(text)});
  }
  static AlgorithmFactoryError lock_error(std::string text) { return {of<Kind::LockError>, std::move(text)}; }
  static AlgorithmFactoryError other(std::string text) { return {of<Kind::Other>, std::move(text)}; }

  const sdk::quant::algorithm::AlgorithmId& id() const { return id_; }
  // The name (NotLoaded), reason (DefinitionMismatch) or text (the others).
  const std::string& text() const {
    switch (kind()) {
      case Kind::NotRegistered:
      case Kind::DuplicateRegistration: return no_word();
      case Kind::LockError:
      case Kind::Other: return word(0);
      default: return word(1);
    }
  }

  friend bool operator==(const AlgorithmFactoryError&, const AlgorithmFactoryError&) = default;

 private:
  using TabledError::TabledError;

  static AlgorithmFactoryError with_id(sdk::quant::algorithm::AlgorithmId id, AlgorithmFactoryError e) {
    e.id_ = id;
    return e;
  }

  sdk::quant::algorithm::AlgorithmId id_{};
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
