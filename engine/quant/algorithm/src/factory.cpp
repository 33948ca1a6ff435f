/*
 * Keeps the algorithm kinds by id and builds instances of them. Two maps carry the state:
 * `constructors_` holds what can be built now, `definitions_` what is known, and an id may be in
 * the second without being in the first. Registering fills both, unloading empties the first, and
 * unregistering clears both. `create` uses the difference to tell a kind that is not loaded from
 * one it has never heard of. Groups take their own path there, because their children come from
 * this same factory.
 */
#include "quarvelline/engine/quant/algorithm/factory.h"

#include <fmt/format.h>

#include "algorithm_log.h"
#include "quarvelline/engine/quant/algorithm/builtin/buy_and_hold.h"
#include "quarvelline/engine/quant/algorithm/builtin/cash.h"
#include "quarvelline/engine/quant/algorithm/builtin/constant_mix.h"
#include "quarvelline/engine/quant/algorithm/builtin/dca.h"
#include "quarvelline/engine/quant/algorithm/builtin/equal_weight.h"
#include "quarvelline/engine/quant/algorithm/builtin/group.h"
#include "quarvelline/engine/quant/algorithm/builtin/atr_trailing_stop.h"
#include "quarvelline/engine/quant/algorithm/builtin/bollinger_reversion.h"
#include "quarvelline/engine/quant/algorithm/builtin/donchian_breakout.h"
#include "quarvelline/engine/quant/algorithm/builtin/macd_crossover.h"
#include "quarvelline/engine/quant/algorithm/builtin/momentum.h"
#include "quarvelline/engine/quant/algorithm/builtin/random.h"
#include "quarvelline/engine/quant/algorithm/builtin/rsi_threshold.h"
#include "quarvelline/engine/quant/algorithm/builtin/sma_crossover.h"
#include "quarvelline/engine/quant/algorithm/builtin/sma_long_short.h"

namespace qv::engine::quant::algorithm {

namespace {
// The lambda captures `orders` by value, since the constructor is stored in the factory and
// outlives the reference passed in here.
template <class T>
AlgorithmConstructor with_parameters(const OrderSource& orders) {
  return [orders](const std::optional<json::Value>& parameters) -> AlgorithmBox {
    return std::make_unique<T>(parameters, orders);
  };
}
// For kinds without parameters: whatever is passed is dropped without an error.
template <class T>
AlgorithmConstructor ignoring_parameters(const OrderSource& orders) {
  return [orders](const std::optional<json::Value>&) -> AlgorithmBox { return std::make_unique<T>(orders); };
}
}  // namespace

AlgorithmFactory AlgorithmFactory::with_builtins(OrderSource orders) {
  AlgorithmFactory factory;
  // Definitions and constructors sit side by side so that a kind cannot be listed without a way to
  // build it. A new built-in needs a row here to be offered.
  const std::pair<sdk::quant::algorithm::Definition, AlgorithmConstructor> kinds[] = {
      {builtin::RandomAlgorithm::build_definition(), with_parameters<builtin::RandomAlgorithm>(orders)},
      {builtin::BuyAndHoldAlgorithm::build_definition(), ignoring_parameters<builtin::BuyAndHoldAlgorithm>(orders)},
      {builtin::SmaCrossoverAlgorithm::build_definition(), with_parameters<builtin::SmaCrossoverAlgorithm>(orders)},
      {builtin::SmaLongShortAlgorithm::build_definition(), with_parameters<builtin::SmaLongShortAlgorithm>(orders)},
      {builtin::CashAlgorithm::build_definition(), ignoring_parameters<builtin::CashAlgorithm>(orders)},
      {builtin::DcaAlgorithm::build_definition(), with_parameters<builtin::DcaAlgorithm>(orders)},
      {builtin::ConstantMixAlgorithm::build_definition(), with_parameters<builtin::ConstantMixAlgorithm>(orders)},
      {builtin::RsiThresholdAlgorithm::build_definition(), with_parameters<builtin::RsiThresholdAlgorithm>(orders)},
      {builtin::MomentumAlgorithm::build_definition(), with_parameters<builtin::MomentumAlgorithm>(orders)},
      {builtin::MacdCrossoverAlgorithm::build_definition(), with_parameters<builtin::MacdCrossoverAlgorithm>(orders)},
      {builtin::BollingerReversionAlgorithm::build_definition(), with_parameters<builtin::BollingerReversionAlgorithm>(orders)},
      {builtin::DonchianBreakoutAlgorithm::build_definition(), with_parameters<builtin::DonchianBreakoutAlgorithm>(orders)},
      {builtin::AtrTrailingStopAlgorithm::build_definition(), with_parameters<builtin::AtrTrailingStopAlgorithm>(orders)},
      {builtin::EqualWeightAlgorithm::build_definition(), with_parameters<builtin::EqualWeightAlgorithm>(orders)},
      // Listed so the kind is available; `create` assembles groups with their children.
      {builtin::GroupAlgorithm::build_definition(),
       [](const std::optional<json::Value>& parameters) -> AlgorithmBox {
         // Builds a group with an empty list of children, as a bare constructor has no factory to
         // make them with. `create` handles the group id before it looks up constructors, so it
         // does not come through here.
         return builtin::GroupAlgorithm::assemble(builtin::GroupAlgorithm::parse_parameters(parameters), {});
       }},
  };
  // The array is const, so each constructor is copied into the factory.
  for (const auto& [definition, constructor] : kinds) {
    // Cannot happen (the ids are fixed and tested distinct); the engine would miss a kind.
    if (!factory.register_algorithm(definition, constructor)) algorithm_log.error("built-in algorithm ids are distinct");
  }
  return factory;
}

// A duplicate is an id that has a constructor. An id known by its definition alone, after `unload`
// or `keep_definition`, may be registered again, and the new definition replaces the old one. A
// refused call changes neither map.
Status<AlgorithmFactoryError> AlgorithmFactory::register_algorithm(const sdk::quant::algorithm::Definition& definition,
                                                                   AlgorithmConstructor constructor) {
  if (constructors_.contains(definition.id)) {
    return std::unexpected(AlgorithmFactoryError::duplicate_registration(definition.id));
  }
  constructors_.emplace(definition.id, std::move(constructor));
  definitions_.insert_or_assign(definition.id, definition);
  return {};
}

// The definition stays, so the kind is still listed and `create` can name it in its not-loaded
// error. An unknown id is a no-op.
void AlgorithmFactory::unload(const sdk::quant::algorithm::AlgorithmId& id) { constructors_.erase(id); }

// Makes a kind known without making it buildable. It is refused while a constructor exists, so the
// definition of a loaded kind cannot be swapped underneath it; a definition kept earlier is
// overwritten.
Status<AlgorithmFactoryError> AlgorithmFactory::keep_definition(const sdk::quant::algorithm::Definition& definition) {
  if (constructors_.contains(definition.id)) {
    return std::unexpected(AlgorithmFactoryError::duplicate_registration(definition.id));
  }
  definitions_.insert_or_assign(definition.id, definition);
  return {};
}

// Unlike `unload`, forgets the id entirely, so a later `create` reports it as not registered.
void AlgorithmFactory::unregister(const sdk::quant::algorithm::AlgorithmId& id) {
  constructors_.erase(id);
  definitions_.erase(id);
}

Result<AlgorithmBox, AlgorithmFactoryError> AlgorithmFactory::create(
    const sdk::quant::algorithm::AlgorithmId& id, const std::optional<json::Value>& parameters) const {
  // The second condition matters once the group kind is unloaded: the call then falls through to
  // the same not-loaded answer as for other kinds.
  if (id == builtin::GroupAlgorithm::group_id() && constructors_.contains(id)) {
    // Passes the factory itself, from which the children are created, and hands on a failure of
    // the build unchanged.
    auto built = builtin::GroupAlgorithm::build(*this, parameters);
    if (!built) return std::unexpected(std::move(built.error()));
    return AlgorithmBox(std::move(*built));
  }
  if (auto constructor = constructors_.find(id); constructor != constructors_.end()) {
    return constructor->second(parameters);
  }
  // Reached when no constructor exists. A kept definition supplies the name for the error.
  if (auto definition = definitions_.find(id); definition != definitions_.end()) {
    return std::unexpected(AlgorithmFactoryError::not_loaded(id, definition->second.name));
  }
  return std::unexpected(AlgorithmFactoryError::not_registered(id));
}

// Returns copies, and includes kinds that are known but cannot be built at the moment;
// `is_available` tells the two apart.
std::vector<sdk::quant::algorithm::Definition> AlgorithmFactory::definitions() const {
  std::vector<sdk::quant::algorithm::Definition> out;
  out.reserve(definitions_.size());
  for (const auto& [id, definition] : definitions_) out.push_back(definition);
  return out;
}

bool AlgorithmFactory::is_available(const sdk::quant::algorithm::AlgorithmId& id) const { return constructors_.contains(id); }

// The pointer refers to the entry inside the factory, so it must not be used after `unregister`
// removes that id. An unknown id gives null.
const sdk::quant::algorithm::Definition* AlgorithmFactory::definition(const sdk::quant::algorithm::AlgorithmId& id) const {
  const auto found = definitions_.find(id);
  return found == definitions_.end() ? nullptr : &found->second;
}

}  // namespace qv::engine::quant::algorithm
