/*
 * Provides a strategy whose answers a test queues in advance, and a factory that creates it by
 * script key. The strategy logs its inputs in a Script shared with the factory's map, so a test
 * can fill or read it without holding the instance. The step count belongs to the instance: a
 * clone copies the count but shares the Script.
 */
#include "support/scripted_algorithm.h"

#include "support/strategy_fixture.h"

namespace qv::engine::quant::algorithm::fixture {

sdk::quant::algorithm::Definition ScriptedAlgorithm::build_definition() {
  sdk::quant::algorithm::Definition d;
  d.id = kind_id();
  d.name = "Scripted";
  d.description = "Answers what its test tells it.";
  d.category = {sdk::quant::algorithm::AlgorithmCategory::test};
  return d;
}

sdk::quant::algorithm::AlgorithmId ScriptedAlgorithm::kind_id() { return sdk::quant::algorithm::AlgorithmId(id_of("scripted algorithm")); }

AlgorithmStatus ScriptedAlgorithm::validate(Tickers tickers) const {
  if (tickers.empty()) return std::unexpected(sdk::quant::AlgorithmError::execution_error("no tickers"));
  return {};
}

std::optional<json::Value> ScriptedAlgorithm::store_indicators() const {
  if (script_->series.empty()) return std::nullopt;
  // Ten times the step count, so that saved indicators cannot be mistaken for the saved state,
  // which is the count itself.
  return json::Value(steps_ * 10);
}

AlgorithmStatus ScriptedAlgorithm::restore_indicators(const json::Value& saved) {
  // Only the type is checked; the number is not kept.
  if (!saved.is_number()) return std::unexpected(sdk::quant::AlgorithmError::validation_error("not a number"));
  return {};
}

AlgorithmStatus ScriptedAlgorithm::setup(Tickers tickers) {
  script_->prepared_with = std::move(tickers);
  return {};
}

Actions ScriptedAlgorithm::step(const Holdings&, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
                                const sdk::quant::AccountView&) {
  // Inputs are recorded even when no reply is queued, so the two lists grow by one entry per step.
  script_->open_orders_seen.push_back(open_orders);
  script_->candles_seen.push_back(candles);
  steps_ += 1;
  // An exhausted queue means no actions, not an error.
  if (script_->replies.empty()) return {};
  Actions reply = std::move(script_->replies.front());
  script_->replies.pop_front();
  return reply;
}

std::optional<json::Value> ScriptedAlgorithm::store_state() const { return json::Value(steps_); }

AlgorithmStatus ScriptedAlgorithm::restore_state(const json::Value& saved) {
  // A refusal comes before the assignment, so the count survives it.
  if (!saved.is_number()) return std::unexpected(sdk::quant::AlgorithmError::invalid_parameters("Scripted", "not a count"));
  steps_ = saved.as_double();
  return {};
}

Script& ScriptedFactory::script(const std::string& key) {
  // `operator[]` creates an empty pointer for a new key, which is then filled. A test may
  // therefore ask for a script before or after the strategy using it is made.
  auto& slot = (*scripts)[key];
  if (!slot) slot = std::make_shared<Script>();
  return *slot;
}

AlgorithmFactory ScriptedFactory::make() {
  AlgorithmFactory f = AlgorithmFactory::with_builtins(seeded_orders());
  // The creator captures the shared map by value instead of `this`, so it keeps working if this
  // ScriptedFactory is copied or destroyed. `scripts` must be declared before `factory`, whose
  // initializer calls this function.
  auto registry = scripts;
  (void)f.register_algorithm(ScriptedAlgorithm::build_definition(),
                             [registry](const std::optional<json::Value>& parameters) -> AlgorithmBox {
                               // Absent parameters, a missing "script" or one that is not a string
                               // all lead to this key, so such instances share one Script.
                               std::string key = "default";
                               if (parameters) {
                                 if (const json::Value* k = parameters->find("script"); k && k->is_string()) {
                                   key = k->as_string();
                                 }
                               }
                               auto& slot = (*registry)[key];
                               if (!slot) slot = std::make_shared<Script>();
                               return std::make_unique<ScriptedAlgorithm>(slot);
                             });
  return f;
}

}  // namespace qv::engine::quant::algorithm::fixture
