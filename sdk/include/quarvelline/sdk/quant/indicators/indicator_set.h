#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/sdk/market/ids.h"
#include "quarvelline/sdk/market/ticker.h"
#include "quarvelline/sdk/quant/indicators/indicator_error.h"
#include "quarvelline/sdk/quant/indicators/indicator_kind.h"
#include "quarvelline/sdk/quant/indicators/instrument.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::sdk::quant::indicators {

// One declared indicator bound to one ticker.
struct BoundIndicator {
  Instrument instrument;
  std::string key;             // entry name, plus "@" and the symbol under the rule "all"
  std::vector<double> values;  // latest outputs in output order; NaN until written
  market::TickerId ticker;
};

// One output of one bound indicator, as strategies and charts address it.
struct OutputSeries {
  std::string entry;
  std::string id;                     // e.g. "bands.upper@ETHUSDT"
  std::string label;                  // e.g. "Bands upper (ETHUSDT)"
  std::optional<std::string> output;  // absent for single-output kinds
  market::TickerId ticker;
  std::size_t indicator = 0;     // index of the owning bound indicator
  std::size_t output_index = 0;  // position in its values
  Placement placement = Placement::overlay;
};

// A read-only view of a series; its texts live as long as the set.
struct SeriesDescription {
  std::string_view id;
  std::string_view entry;
  std::string_view label;
  std::optional<std::string_view> output;
  market::TickerId ticker;
  Placement placement = Placement::overlay;
};

// The indicators one algorithm instance declared, bound to the tickers it reads, with their
// latest values and the named output series. Built once, fed one candle per ticker and step,
// read by series index, saved and restored. Not synchronised: one owner at a time.
class IndicatorSet {
 public:
  IndicatorSet() = default;

  // Parses the declaration and binds every entry to the given tickers (in the run's order);
  // the first fault is the error.
  static Result<IndicatorSet, IndicatorError> from_declaration(std::string_view declaration,
                                                                      std::span<const market::Ticker> tickers);
  // The same build, only for its verdict.
  static std::optional<IndicatorError> check_declaration(std::string_view declaration,
                                                         std::span<const market::Ticker> tickers);

  // Feeds every bound indicator the candle of its ticker; an indicator whose ticker has no
  // candle in this step keeps its state and values. Allocates nothing.
  void update(const std::unordered_map<market::TickerId, OHLC>& candles);
  void update(const std::map<market::TickerId, OHLC>& candles);
  // A step with the candle of one ticker only.
  void update(const market::TickerId& ticker, const OHLC& candle);
  // Binds every indicator to the place of its ticker among `tickers`, for update_at; a set
  // built anew holds no places until it is bound.
  void bind_places(std::span<const market::TickerId> tickers);
  bool places_bound() const { return places_.size() == bound_.size(); }
  // update with the step's candles at the places bound (each the ticker's candle or none), the
  // set bound (places_bound) to the same list of tickers as `candles` follows.
  void update_at(std::span<const OHLC* const> candles) {
    const std::size_t* place = places_.data();
    for (BoundIndicator& b : bound_) {
      const std::size_t at = *place++;
      if (at < candles.size() && candles[at] != nullptr) b.instrument.update(*candles[at], b.values);
    }
  }

  std::vector<std::string_view> names() const;
  std::vector<double> current_values() const;
  // The same values in `out`, resized to the series count (its room kept from call to call).
  void values_into(std::vector<double>& out) const {
    if (out.size() != series_.size()) size_values(out);
    double* to = out.data();
    const BoundIndicator* bound = bound_.data();
    for (const OutputSeries& s : series_) *to++ = bound[s.indicator].values[s.output_index];
  }
  // Hands the same values, in series order, to `put` one by one, so that a caller writes them
  // where they are kept without a buffer in between.
  template <class Put>
  void for_each_value(Put&& put) const {
    const BoundIndicator* bound = bound_.data();
    for (const OutputSeries& s : series_) put(bound[s.indicator].values[s.output_index]);
  }
  std::vector<SeriesDescription> series_descriptions() const;
  std::size_t series_count() const { return series_.size(); }

  // The entry's series with this output name, when exactly one matches.
  std::optional<std::size_t> output_index(std::string_view entry, std::string_view output) const;
  // The entry's series, when it has exactly one.
  std::optional<std::size_t> series_index(std::string_view entry) const;
  // The latest value of a series obtained from this set's look-ups.
  double value(std::size_t series) const {
    const OutputSeries& s = series_[series];
    return bound_[s.indicator].values[s.output_index];
  }

  // The running state of every bound indicator, keyed by its key.
  json::Value save_state() const;
  // Puts a saved state back into a set freshly built from the same declaration. Fails with
  // StateMismatch; every saved member is read before any indicator is touched.
  Result<void, IndicatorError> restore(const json::Value& saved);

  const std::vector<BoundIndicator>& bound_indicators() const { return bound_; }
  const std::vector<OutputSeries>& series() const { return series_; }

 private:
  template <class Map>
  void update_from(const Map& candles);
  void size_values(std::vector<double>& out) const;

  std::vector<BoundIndicator> bound_;
  // Per bound indicator, the place of its ticker given to bind_places (past the list's end
  // when it is not there); none before the set is bound.
  std::vector<std::size_t> places_;
  std::vector<OutputSeries> series_;
  std::unordered_map<std::string, std::vector<std::size_t>> series_by_entry_;
};

}  // namespace qv::sdk::quant::indicators
