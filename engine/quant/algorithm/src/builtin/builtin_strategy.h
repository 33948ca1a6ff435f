// The members of BuiltinStrategy that read and write records through the codec. A strategy's
// source includes this after its records' descriptions and instantiates its base there.
#pragma once

#include <optional>
#include <utility>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/engine/quant/algorithm/builtin/builtin_base.h"

namespace qv::engine::quant::algorithm::builtin {

// Builds the definition first, then reads the parameters. Absent parameters are read as an empty
// object, so the record's defaults apply. A failed read is not raised here: its message goes to
// parameter_error_, which validation can refuse on, and parameters_ keeps its initial values.
template <class Self, class Base, class Params, class State>
BuiltinStrategy<Self, Base, Params, State>::BuiltinStrategy(const std::optional<json::Value>& parameters,
                                                            OrderSource orders)
    : Base(Self::build_definition(), std::move(orders)) {
  if constexpr (kHasParameters) {
    auto read = json::read_from_value<Params>(parameters ? *parameters : json::Value(json::Object{}));
    if (read) {
      parameters_ = std::move(*read);
    } else {
      this->parameter_error_ = read.error().message();
    }
  } else {
    (void)parameters;
  }
}

// Writes the parameters as they were read, so members left out of the input appear with their
// defaults.
template <class Self, class Base, class Params, class State>
std::optional<json::Value> BuiltinStrategy<Self, Base, Params, State>::parameters() const {
  if constexpr (kHasParameters) {
    return json::to_value(parameters_);
  } else {
    return Base::parameters();
  }
}

// Strategies without a State record get whatever the base class stores.
template <class Self, class Base, class Params, class State>
std::optional<json::Value> BuiltinStrategy<Self, Base, Params, State>::store_state() const {
  if constexpr (kHasState) {
    return json::to_value(state_);
  } else {
    return Base::store_state();
  }
}

template <class Self, class Base, class Params, class State>
AlgorithmStatus BuiltinStrategy<Self, Base, Params, State>::restore_state(const json::Value& saved) {
  if constexpr (kHasState) {
    // Read into a local first, so that a failure returns with state_ unchanged.
    auto read = json::read_from_value<State>(saved);
    if (!read) return std::unexpected(sdk::quant::AlgorithmError::invalid_parameters(this->name(), read.error().message()));
    state_ = std::move(*read);
    return {};
  } else {
    return Base::restore_state(saved);
  }
}

}  // namespace qv::engine::quant::algorithm::builtin
