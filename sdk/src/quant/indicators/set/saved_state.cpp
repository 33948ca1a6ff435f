// Saving the running state of an indicator set and putting it back.
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "quant/indicators/instrument/saved_instrument.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/sdk/quant/indicators/indicator_set.h"

namespace qv::sdk::quant::indicators {
namespace {

// The saved state of one bound indicator: its instrument and its latest outputs (null where
// an output was not known).
struct BoundState {
  // Empty in the default state that saved[b.key] creates, until save_state assigns it. restore
  // dereferences it without a test.
  std::optional<Instrument> instrument;  // always set once read
  std::vector<std::optional<double>> values;
};

// A values list that was left out reads as empty, and restore then holds its length against the
// number of outputs.
auto json_description(json::type_t<BoundState>) {
  return json::record<BoundState>("BoundState",
                                  json::field("instrument", &BoundState::instrument).with(SavedInstrument{}),
                                  json::defaulted_field("values", &BoundState::values));
}

// The saved state of a set: one bound state per indicator key.
using SavedStates = std::map<std::string, BoundState, std::less<>>;

IndicatorError mismatch(std::string detail) { return IndicatorError{IndicatorError::StateMismatch{std::move(detail)}}; }

}  // namespace

// Copies each instrument with its latest outputs under the indicator's key. JSON has no NaN or
// infinity, so every value that is not finite is saved as null.
json::Value IndicatorSet::save_state() const {
  SavedStates saved;
  for (const BoundIndicator& b : bound_) {
    BoundState& state = saved[b.key];
    state.instrument = b.instrument;
    state.values.reserve(b.values.size());
    for (double v : b.values) state.values.push_back(std::isfinite(v) ? std::optional<double>(v) : std::nullopt);
  }
  return json::to_value(saved);
}

// Matches saved states to the declared indicators by key, so their order does not matter. Kind and
// number of values are checked before anything is moved out of a state.
Result<void, IndicatorError> IndicatorSet::restore(const json::Value& saved) {
  auto read = json::from_value<SavedStates>(saved);
  if (!read) return std::unexpected(mismatch(read.error().message()));
  SavedStates& states = *read;
  for (BoundIndicator& b : bound_) {
    auto found = states.find(b.key);
    if (found == states.end()) {
      return std::unexpected(mismatch(fmt::format("the saved state has nothing for the indicator '{}'", b.key)));
    }
    BoundState& state = found->second;
    const IndicatorKind declared = b.instrument.kind();
    if (state.instrument->kind() != declared) {
      return std::unexpected(mismatch(fmt::format("the indicator '{}' was saved as a {} and is declared as a {}", b.key,
                                                  kind_text(state.instrument->kind()), kind_text(declared))));
    }
    // The loop below indexes the saved values by the positions of b.values, which was sized with
    // the same output_count, so this check keeps it in range.
    if (state.values.size() != output_count(declared)) {
      return std::unexpected(mismatch(fmt::format("the indicator '{}' was saved with {} value(s) and now produces {}",
                                                  b.key, state.values.size(), output_count(declared))));
    }
    b.instrument = std::move(*state.instrument);
    for (std::size_t i = 0; i < b.values.size(); ++i) {
      // Null becomes NaN again; a value that was infinite when saved also comes back as NaN.
      b.values[i] = state.values[i].value_or(std::numeric_limits<double>::quiet_NaN());
    }
    // Removing each state once used leaves only those that no declared indicator claimed, which
    // the test after the loop reports. The map is sorted, so the one named is the first by key.
    states.erase(found);
  }
  if (!states.empty()) {
    return std::unexpected(mismatch(
        fmt::format("the saved state holds an indicator '{}' this declaration does not declare", states.begin()->first)));
  }
  return {};
}

}  // namespace qv::sdk::quant::indicators
