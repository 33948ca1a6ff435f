// Pieces every built-in strategy uses: definitions from literals and price checks.
#pragma once

#include <cmath>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/quant/algorithm/algorithm.h"
#include "quarvelline/sdk/quant/algorithm/definition.h"

namespace qv::engine::quant::algorithm::builtin {

// A JSON text written in this program (a schema or a declaration); null should it not read.
inline json::Value json_literal(std::string_view text) {
  auto value = json::parse_value(text);
  return value ? std::move(*value) : json::Value();
}

inline sdk::quant::algorithm::Definition make_definition(sdk::quant::algorithm::AlgorithmId id, std::string name, std::string description,
                                  std::set<sdk::quant::algorithm::AlgorithmCategory> category, std::optional<json::Value> schema,
                                  std::optional<json::Value> indicators = std::nullopt) {
  sdk::quant::algorithm::Definition d;
  d.id = id;
  d.name = std::move(name);
  d.description = std::move(description);
  d.category = std::move(category);
  d.parameter_schema = std::move(schema);
  d.indicators = std::move(indicators);
  return d;
}

inline bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// The smaller of two amounts; an operand that is not a number gives way to the other.
inline double min_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

// The schema property of a member written as one of `texts`.
inline json::Value enumeration_property(std::initializer_list<std::string_view> texts) {
  json::Array values;
  for (const std::string_view t : texts) values.emplace_back(t);
  json::Object property;
  property.set("type", "string");
  property.set("enum", json::Value(std::move(values)));
  return json::Value(std::move(property));
}

}  // namespace qv::engine::quant::algorithm::builtin
