/*
 * Converts runner descriptions between a flat record and a variant form, applies a requested
 * change to an algorithm description, and renders request bodies as readable text. One number ties
 * the conversions together: the numeric value of RunnerKind is also the index of the alternative
 * in RunnerDescriptionForm and the position in the two name tables. from_form reads that index and
 * to_form selects the alternative by it again. The functions share no mutable state and need no
 * order of calls.
 */
#include "quarvelline/engine/api/runners/bodies.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace qv::engine::core::runner::records {

namespace {

// Indexed by the numeric value of RunnerKind, so the enumerators, the alternatives of
// RunnerDescriptionForm and both tables must keep one order. Kind value 4, for example, gives
// "MultiPaper" here and "multi_paper" below.
constexpr std::string_view kVariantNames[] = {"Simulation", "MultiSimulation", "SweepSimulation",
                                              "Paper",      "MultiPaper",      "SweepPaper"};
constexpr std::string_view kKindTexts[] = {"simulation", "multi_simulation", "sweep_simulation",
                                           "paper",      "multi_paper",      "sweep_paper"};

}  // namespace

// The returned view points at a string literal, so callers may keep it without copying.
std::string_view variant_name(RunnerKind kind) { return kVariantNames[static_cast<std::size_t>(kind)]; }
std::string_view as_str(RunnerKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

RunnerDescription from_form(RunnerDescriptionForm form) {
  RunnerDescription out;
  out.kind = static_cast<RunnerKind>(form.index());
  // Each alternative must convert to SimulationContent, which gives the visitor one return type.
  // The kind is not part of the content, so it has to come from the index.
  SimulationContent content = std::visit([](auto& c) { return SimulationContent(std::move(c)); }, form);
  out.name = std::move(content.name);
  out.initial_balances = std::move(content.initial_balances);
  out.primary_quote_asset = content.primary_quote_asset;
  out.maker_fee = content.maker_fee;
  out.taker_fee = content.taker_fee;
  out.margin = std::move(content.margin);
  // The record has no state for "not given": absent data just leaves out.data at its default.
  if (content.data) out.data = std::move(*content.data);
  out.algorithms = std::move(content.algorithms);
  return out;
}

// Copies the description, which stays usable. The data member of the result is set even when the
// map is empty, so a form that came in without data does not return from a round trip without it.
RunnerDescriptionForm to_form(const RunnerDescription& description) {
  SimulationContent content;
  content.name = description.name;
  content.initial_balances = description.initial_balances;
  content.primary_quote_asset = description.primary_quote_asset;
  content.maker_fee = description.maker_fee;
  content.taker_fee = description.taker_fee;
  content.margin = description.margin;
  content.data = description.data;
  content.algorithms = description.algorithms;
  RunnerDescriptionForm form;
  // emplace needs a compile-time index, while the kind is known only at run time; for_index
  // bridges the two by handing the lambda the index as a constant type.
  json::detail::for_index<std::variant_size_v<RunnerDescriptionForm>>(
      static_cast<std::size_t>(description.kind), [&](auto I) {
        using Alt = std::variant_alternative_t<I(), RunnerDescriptionForm>;
        form.template emplace<I()>(Alt{content});
      });
  return form;
}

}  // namespace qv::engine::core::runner::records

namespace qv::engine::api::runners {

std::string_view log_name(OperateAction action) {
  switch (action) {
    case OperateAction::start: return "Start";
    case OperateAction::stop: return "Stop";
    case OperateAction::pause: return "Pause";
    case OperateAction::resume: return "Resume";
    case OperateAction::reset: return "Reset";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new action has no name.
  return "Start";
}

// Works on its own copy, so the caller's description stays as it was until the result is stored.
AlgorithmDescription changed_description(AlgorithmDescription description, const ChangeAlgorithmRequest& change) {
  if (const auto* add = std::get_if<AddDataProvider>(&change)) {
    std::vector<DataSourceId> merged;
    // The set only detects repeats; the vector keeps the order of first appearance. Sources a, b
    // with b, c added give a, b, c, and a repeat already in the description collapses too.
    std::set<DataSourceId> seen;
    auto keep = [&](const DataSourceId& id) {
      if (seen.insert(id).second) merged.push_back(id);
    };
    for (const auto& id : description.data_sources) keep(id);
    for (const auto& id : add->data) keep(id);
    description.data_sources = std::move(merged);
  } else if (const auto* remove = std::get_if<RemoveDataProvider>(&change)) {
    // Ids that the description does not hold are ignored, and the remaining sources keep their
    // order.
    const std::set<DataSourceId> gone(remove->data.begin(), remove->data.end());
    std::erase_if(description.data_sources, [&](const DataSourceId& id) { return gone.contains(id); });
  } else {
    // The new parameters replace the old ones as a whole; nothing is merged.
    description.parameters = std::get<ChangeParameters>(change).params;
  }
  return description;
}

namespace {

template <class T>
std::string as_json(const T& value) {
  return json::to_text(value);
}

// An absent value gives None, a present one its JSON inside Some, so a text x reads Some("x") with
// the quotes.
template <class T>
std::string optional_debug(const std::optional<T>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", as_json(*value));
}

}  // namespace

// The name is written as JSON, so quotes and control characters in it come out escaped. An empty
// data map prints as None, because the record cannot tell it from absent data.
std::string debug_form(const RunnerDescription& d) {
  std::string balances = "[";
  for (std::size_t i = 0; i < d.initial_balances.size(); ++i) {
    if (i > 0) balances += ", ";
    balances += fmt::format("AssetBalance {{ asset: {}, amount: {} }}", d.initial_balances[i].asset.to_string(),
                            d.initial_balances[i].amount);
  }
  balances += "]";
  return fmt::format(
      "{}(SimulationDescription {{ name: {}, initial_balances: {}, primary_quote_asset: {}, maker_fee: {}, "
      "taker_fee: {}, margin: {}, data: {}, algorithms: {} }})",
      core::runner::records::variant_name(d.kind), as_json(d.name), balances, d.primary_quote_asset.to_string(), d.maker_fee,
      d.taker_fee, optional_debug(d.margin), d.data.empty() ? std::string("None") : fmt::format("Some({})", as_json(d.data)),
      optional_debug(d.algorithms));
}

// Any mode other than paper prints as Simulation.
std::string debug_form(const RunnerUpdate& u) {
  return fmt::format("{}(SimulationUpdate {{ name: {}, is_favorite: {}, config: {} }})",
                     u.mode == RunnerMode::paper ? "Paper" : "Simulation", optional_debug(u.update.name),
                     optional_debug(u.update.is_favorite), optional_debug(u.update.config));
}

std::string debug_form(const UpdateRunRequest& r) {
  return fmt::format("UpdateRunRequest {{ label: {}, tags: {} }}", optional_debug(r.label), optional_debug(r.tags));
}

}  // namespace qv::engine::api::runners
