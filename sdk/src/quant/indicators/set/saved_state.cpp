// Saving the running state of an indicator set and putting it back.
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "quant/indicators/value_reading.h"
#include "quarvelline/quant/indicators/indicator_set.h"

namespace qv::quant::indicators {
namespace {

// The saved state of one bound indicator.
struct BoundState {
  Instrument instrument;
  std::vector<std::optional<double>> values;
};

IndicatorError mismatch(std::string detail) { return IndicatorError{IndicatorError::StateMismatch{std::move(detail)}}; }

Result<std::vector<std::optional<double>>> read_values(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
  std::vector<std::optional<double>> out;
  out.reserve(v.as_array().size());
  for (const json::Value& element : v.as_array()) {
    if (element.is_null()) {
      out.emplace_back();
      continue;
    }
    auto x = detail::read_number(element);
    if (!x) return std::unexpected(x.error());
    out.emplace_back(*x);
  }
  return out;
}

Result<BoundState> read_bound_state(const json::Value& v) {
  const json::Value* instrument = nullptr;
  const json::Value* values = nullptr;
  if (v.is_object()) {
    // Members in key order: the instrument is read before the values.
    instrument = v.as_object().find("instrument");
    values = v.as_object().find("values");
    if (instrument == nullptr) {
      if (values != nullptr) {
        if (auto read = read_values(*values); !read) return std::unexpected(read.error());
      }
      return std::unexpected(detail::missing_field("instrument"));
    }
  } else if (v.is_array()) {
    const json::Array& a = v.as_array();
    if (a.empty()) return std::unexpected(detail::invalid_length(0, "struct BoundState with 2 elements"));
    instrument = &a[0];
    if (a.size() > 1) values = &a[1];
  } else {
    return std::unexpected(detail::invalid_type(v, "struct BoundState"));
  }
  auto read_instrument = Instrument::from_json(*instrument);
  if (!read_instrument) return std::unexpected(read_instrument.error());
  BoundState state{std::move(*read_instrument), {}};
  if (values != nullptr) {
    auto read = read_values(*values);
    if (!read) return std::unexpected(read.error());
    state.values = std::move(*read);
  }
  if (v.is_array() && v.as_array().size() > 2) {
    return std::unexpected(detail::invalid_length(v.as_array().size(), "fewer elements in array"));
  }
  return state;
}

}  // namespace

json::Value IndicatorSet::save_state() const {
  json::Object saved;
  for (const BoundIndicator& b : bound_) {
    json::Array values;
    values.reserve(b.values.size());
    for (double v : b.values) values.push_back(std::isfinite(v) ? json::Value(v) : json::Value(nullptr));
    json::Object state;
    state.set("instrument", b.instrument.to_json());
    state.set("values", json::Value(std::move(values)));
    saved.set(b.key, json::Value(std::move(state)));
  }
  return json::Value(std::move(saved));
}

std::expected<void, IndicatorError> IndicatorSet::restore(const json::Value& saved) {
  if (!saved.is_object()) return std::unexpected(mismatch(detail::invalid_type(saved, "a map").message()));
  std::map<std::string, BoundState, std::less<>> states;
  for (const json::Member& member : saved.as_object()) {
    auto state = read_bound_state(member.value);
    if (!state) return std::unexpected(mismatch(state.error().message()));
    states.insert_or_assign(member.name, std::move(*state));
  }
  for (BoundIndicator& b : bound_) {
    auto found = states.find(b.key);
    if (found == states.end()) {
      return std::unexpected(mismatch(fmt::format("the saved state has nothing for the indicator '{}'", b.key)));
    }
    BoundState& state = found->second;
    const IndicatorKind declared = b.instrument.kind();
    if (state.instrument.kind() != declared) {
      return std::unexpected(mismatch(fmt::format("the indicator '{}' was saved as a {} and is declared as a {}", b.key,
                                                  kind_text(state.instrument.kind()), kind_text(declared))));
    }
    if (state.values.size() != output_count(declared)) {
      return std::unexpected(mismatch(fmt::format("the indicator '{}' was saved with {} value(s) and now produces {}",
                                                  b.key, state.values.size(), output_count(declared))));
    }
    b.instrument = std::move(state.instrument);
    for (std::size_t i = 0; i < b.values.size(); ++i) {
      b.values[i] = state.values[i].value_or(std::numeric_limits<double>::quiet_NaN());
    }
    states.erase(found);
  }
  if (!states.empty()) {
    return std::unexpected(mismatch(
        fmt::format("the saved state holds an indicator '{}' this declaration does not declare", states.begin()->first)));
  }
  return {};
}

}  // namespace qv::quant::indicators
