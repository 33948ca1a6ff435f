/*
 * Ties algorithm definitions to the JSON layer, for reading and writing alike. The record
 * description of a definition is the entry point: its id goes through the text codec, and its
 * categories go through a set codec that hands each element to the enumeration's codec.
 */
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/enumeration.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/sdk/quant/algorithm/definition.h"

namespace qv::json {

template <>
struct TextCodec<qv::sdk::quant::algorithm::AlgorithmId> {
  static constexpr std::string_view expecting = "a formatted UUID string";
  // Text known only at run time has to take this path, since the id's constructor from a literal
  // is consteval.
  static Result<qv::sdk::quant::algorithm::AlgorithmId> parse(std::string_view text) {
    return qv::sdk::quant::algorithm::AlgorithmId::parse(text);
  }
  static std::string format(const qv::sdk::quant::algorithm::AlgorithmId& id) { return id.to_string(); }
};

}  // namespace qv::json

namespace qv::sdk::quant::algorithm {

// A new enumerator gets its JSON name only through a row added here.
inline auto json_description(json::type_t<AlgorithmCategory>) {
  return json::enumeration<AlgorithmCategory>({
      {AlgorithmCategory::ai, "ai"},
      {AlgorithmCategory::stochastic, "stochastic"},
      {AlgorithmCategory::technical_analysis, "technical_analysis"},
      {AlgorithmCategory::event_driven, "event_driven"},
      {AlgorithmCategory::fundamental, "fundamental"},
      {AlgorithmCategory::volatility_based, "volatility_based"},
      {AlgorithmCategory::simple_baseline, "simple_baseline"},
      {AlgorithmCategory::test, "test"},
  })
      .with_object_form();  // [{"test": null}] is a category list too
}

// A set of categories: read from an array (a repeated name counts once), written as an array.
struct CategorySetCodec {
  json::ReadStatus read(json::Reader& reader, std::set<AlgorithmCategory>& out) const {
    // Elements collect in a local vector, so a failed read returns before `out` is assigned and
    // leaves it unchanged.
    std::vector<AlgorithmCategory> items;
    if (auto s = json::Codec<std::vector<AlgorithmCategory>>::read(reader, items); !s) return s;
    out = std::set<AlgorithmCategory>(items.begin(), items.end());
    return {};
  }
  void write(json::Writer& writer, const std::set<AlgorithmCategory>& categories) const {
    writer.begin_array();
    // The set iterates in enumerator order, not input order: ["test", "ai", "test"] is held as
    // {ai, test} and written as ["ai", "test"]. Reordering the enumerators therefore changes the
    // written text.
    for (AlgorithmCategory c : categories) json::Codec<AlgorithmCategory>::write(writer, c);
    writer.end_array();
  }
};

inline auto json_description(json::type_t<Definition>) {
  return json::record<Definition>(
      "Definition", json::field("id", &Definition::id), json::field("name", &Definition::name),
      json::field("description", &Definition::description),
      json::field("category", &Definition::category).with(CategorySetCodec{}),
      json::optional_field("parameter_schema", &Definition::parameter_schema),
      json::defaulted_field("indicators", &Definition::indicators).omitted_when_none());
}

}  // namespace qv::sdk::quant::algorithm
