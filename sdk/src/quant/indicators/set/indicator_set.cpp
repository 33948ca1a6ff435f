// Building an indicator set from a declaration, feeding it and reading its series.
#include "quarvelline/sdk/quant/indicators/indicator_set.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "quarvelline/sdk/quant/indicators/declaration.h"

namespace qv::sdk::quant::indicators {
namespace {

// The tickers an entry binds, with whether its series carry the ticker's symbol.
struct Binding {
  // Points into the span given to bind, so a binding must not outlive the caller's tickers.
  std::vector<const market::Ticker*> tickers;
  // Set by the rule and not by the number of tickers: "all" over a single ticker still puts the
  // symbol in the series ids.
  bool by_all = false;
};

// Resolves an entry's source to tickers. A successful binding holds at least one ticker, since
// each path that finds none returns an error; an identifier or a symbol on a market stops at its
// first match.
Result<Binding, IndicatorError> bind(const Entry& e, std::span<const market::Ticker> tickers) {
  Binding out;
  if (const Rule* rule = std::get_if<Rule>(&e.source.form)) {
    // Tested before the rule is looked at, so "all" over no tickers is an error too and not an
    // entry without series.
    if (tickers.empty()) return std::unexpected(IndicatorError{IndicatorError::NoTicker{e.name}});
    if (*rule == Rule::first) {
      out.tickers.push_back(&tickers.front());
    } else {
      out.by_all = true;
      for (const market::Ticker& t : tickers) out.tickers.push_back(&t);
    }
    return out;
  }
  if (const auto* wanted = std::get_if<Source::Ticker>(&e.source.form)) {
    for (const market::Ticker& t : tickers) {
      if (t.id == wanted->ticker_id) {
        out.tickers.push_back(&t);
        return out;
      }
    }
    return std::unexpected(IndicatorError{IndicatorError::TickerNotRead{e.name, wanted->ticker_id.to_string()}});
  }
  // The rule and ticker forms have returned by now, so the variant holds a Symbol and std::get
  // does not throw.
  const auto& wanted = std::get<Source::Symbol>(e.source.form);
  for (const market::Ticker& t : tickers) {
    if (t.symbol == wanted.symbol && t.market == wanted.market) {
      out.tickers.push_back(&t);
      return out;
    }
  }
  return std::unexpected(IndicatorError{IndicatorError::NotInCatalog{e.name, wanted.symbol, wanted.market}});
}

}  // namespace

// Builds one bound indicator per entry and ticker, and one series per output of each. The set is
// local until the end, so any error drops it whole and the caller never sees a partly built one.
Result<IndicatorSet, IndicatorError> IndicatorSet::from_declaration(std::string_view declaration,
                                                                           std::span<const market::Ticker> tickers) {
  auto parsed = Declaration::parse(declaration);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  IndicatorSet set;
  std::unordered_set<std::string> ids;
  // Outputs start as NaN, meaning not known yet, until an update writes them.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Entry& e : parsed->indicators) {
    auto binding = bind(e, tickers);
    if (!binding) return std::unexpected(std::move(binding.error()));
    const std::span<const std::string_view> outputs = output_names(e.kind);
    const std::size_t count = output_count(e.kind);
    const std::string& base_label = e.label ? *e.label : e.name;
    for (const market::Ticker* ticker : binding->tickers) {
      // Built anew for each ticker because an instrument carries running state that two tickers
      // must not share. Parsing has already tried these parameters but kept only the entry, not
      // the instrument.
      auto instrument = Instrument::from_params(e.kind, e.params);
      if (!instrument) {
        return std::unexpected(IndicatorError{IndicatorError::InvalidEntry{
            e.name, fmt::format("indicator '{}': {}", kind_text(e.kind), instrument.error().message())}});
      }
      // Taken before the push, so it is the position the new bound indicator is about to get; its
      // series store it to find their instrument again.
      const std::size_t index = set.bound_.size();
      // The key names the bound indicator in a saved state. Entry "fast" bound by "all" to symbol
      // ABC has the key "fast@ABC", otherwise just "fast".
      std::string key = binding->by_all ? fmt::format("{}@{}", e.name, ticker->symbol) : e.name;
      set.bound_.push_back(BoundIndicator{std::move(*instrument), std::move(key), std::vector<double>(count, nan),
                                          ticker->id});
      // The output name is added before the symbol. Entry "trend" with an output "x", bound by
      // "all" to ABC, gives the id "trend.x@ABC" and, without a label of its own, the label "trend
      // x (ABC)".
      for (std::size_t o = 0; o < count; ++o) {
        std::string id = e.name;
        std::string label = base_label;
        std::optional<std::string> output;
        if (!outputs.empty()) {
          output = std::string(outputs[o]);
          id = fmt::format("{}.{}", id, outputs[o]);
          label = fmt::format("{} {}", label, outputs[o]);
        }
        if (binding->by_all) {
          id = fmt::format("{}@{}", id, ticker->symbol);
          label = fmt::format("{} ({})", label, ticker->symbol);
        }
        // Entry names are unique and hold neither '.' nor '@', yet ids can still collide: "all"
        // over two tickers with the same symbol on different markets builds the same id twice.
        if (!ids.insert(id).second) {
          return std::unexpected(IndicatorError{IndicatorError::DuplicateSeries{std::move(id)}});
        }
        // Must come before the push into series_, while the size is still the index of the series
        // being added.
        set.series_by_entry_[e.name].push_back(set.series_.size());
        set.series_.push_back(OutputSeries{e.name, std::move(id), std::move(label), std::move(output), ticker->id,
                                           index, o, placement(e.kind)});
      }
    }
  }
  return set;
}

// Runs the full build and throws the set away, so a declaration passes here exactly when
// from_declaration accepts it for the same tickers.
std::optional<IndicatorError> IndicatorSet::check_declaration(std::string_view declaration,
                                                              std::span<const market::Ticker> tickers) {
  auto built = from_declaration(declaration, tickers);
  if (built) return std::nullopt;
  return std::move(built.error());
}

// Shared by both map overloads. An indicator whose ticker has no candle in the map is not updated
// and keeps its last values.
template <class Map>
void IndicatorSet::update_from(const Map& candles) {
  if (bound_.empty() || candles.empty()) return;
  // Indicators of one ticker usually follow each other: look each run of them up once.
  const market::TickerId* looked_up = nullptr;
  // Null also records a ticker that was looked up and not found, so a run of indicators on it is
  // skipped without another search. For tickers A, A, B there are two lookups.
  const OHLC* candle = nullptr;
  for (BoundIndicator& b : bound_) {
    if (looked_up == nullptr || !(*looked_up == b.ticker)) {
      const auto found = candles.find(b.ticker);
      candle = found == candles.end() ? nullptr : &found->second;
      looked_up = &b.ticker;
    }
    if (candle != nullptr) b.instrument.update(*candle, b.values);
  }
}

void IndicatorSet::update(const std::unordered_map<market::TickerId, OHLC>& candles) { update_from(candles); }
void IndicatorSet::update(const std::map<market::TickerId, OHLC>& candles) { update_from(candles); }

void IndicatorSet::update(const market::TickerId& ticker, const OHLC& candle) {
  for (BoundIndicator& b : bound_) {
    if (b.ticker == ticker) b.instrument.update(candle, b.values);
  }
}

// Stores, in the order of bound_, where each indicator's ticker stands in the given list; the
// list's size marks a ticker that is not there. With tickers A, B and indicators on B, A, C the
// places are 1, 0, 2. They hold only for a list in this same order.
void IndicatorSet::bind_places(std::span<const market::TickerId> tickers) {
  places_.clear();
  places_.reserve(bound_.size());
  for (const BoundIndicator& b : bound_) {
    places_.push_back(static_cast<std::size_t>(std::find(tickers.begin(), tickers.end(), b.ticker) - tickers.begin()));
  }
}

// The views point into the ids held by the set, so they must not be used after it is gone. Their
// order is the one current_values() uses.
std::vector<std::string_view> IndicatorSet::names() const {
  std::vector<std::string_view> out;
  out.reserve(series_.size());
  for (const OutputSeries& s : series_) out.push_back(s.id);
  return out;
}

// Changes the length only: entries already in the buffer keep their numbers and added ones are
// 0.0, not NaN.
void IndicatorSet::size_values(std::vector<double>& out) const { out.resize(series_.size()); }

std::vector<double> IndicatorSet::current_values() const {
  std::vector<double> out;
  out.reserve(series_.size());
  for (std::size_t i = 0; i < series_.size(); ++i) out.push_back(value(i));
  return out;
}

std::vector<SeriesDescription> IndicatorSet::series_descriptions() const {
  std::vector<SeriesDescription> out;
  out.reserve(series_.size());
  for (const OutputSeries& s : series_) {
    std::optional<std::string_view> output;
    if (s.output) output = *s.output;
    out.push_back(SeriesDescription{s.id, s.entry, s.label, output, s.ticker, s.placement});
  }
  return out;
}

// Finds the one series of an entry with this output name. Outputs without a name never match, and
// an entry bound to several tickers has the name once per ticker, which gives no answer.
std::optional<std::size_t> IndicatorSet::output_index(std::string_view entry, std::string_view output) const {
  if (series_.empty()) return std::nullopt;
  const auto found = series_by_entry_.find(std::string(entry));
  if (found == series_by_entry_.end()) return std::nullopt;
  std::optional<std::size_t> match;
  for (std::size_t index : found->second) {
    const OutputSeries& s = series_[index];
    if (!s.output || *s.output != output) continue;
    if (match) return std::nullopt;  // several tickers: ambiguous
    match = index;
  }
  return match;
}

// Answers only for an entry with exactly one series; several outputs or several tickers make the
// entry's name alone ambiguous.
std::optional<std::size_t> IndicatorSet::series_index(std::string_view entry) const {
  const auto found = series_by_entry_.find(std::string(entry));
  if (found == series_by_entry_.end() || found->second.size() != 1) return std::nullopt;
  return found->second.front();
}

}  // namespace qv::sdk::quant::indicators
