// Pieces every built-in strategy uses: definitions from literals, parameters read through
// the codec with the reader's error kept, and price checks.
#pragma once

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/quant/algorithm/definition.h"

namespace qv::quant::algorithm {

// A JSON text written in this program (a schema or a declaration); null should it not read.
inline json::Value json_literal(std::string_view text) {
  auto value = json::parse_value(text);
  return value ? std::move(*value) : json::Value();
}

inline Definition make_definition(std::string_view id, std::string name, std::string description,
                                  std::set<AlgorithmCategory> category, std::optional<json::Value> schema,
                                  std::optional<json::Value> indicators = std::nullopt) {
  Definition d;
  d.id = AlgorithmId::from_literal(id);
  d.name = std::move(name);
  d.description = std::move(description);
  d.category = std::move(category);
  d.parameter_schema = std::move(schema);
  d.indicators = std::move(indicators);
  return d;
}

// Parameters as read: the record, or its defaults with the reason the value did not read.
// Creation never fails; validation refuses a value that did not read, with the reader's text.
template <class P>
struct ReadParameters {
  P values{};
  std::optional<std::string> error;
};

// An absent value counts as an empty object.
template <class P>
ReadParameters<P> read_parameters(const std::optional<json::Value>& value) {
  auto read = json::read_from_value<P>(value ? *value : json::Value(json::Object{}));
  if (!read) return {P{}, read.error().message()};
  return {std::move(*read), std::nullopt};
}

inline bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

}  // namespace qv::quant::algorithm
