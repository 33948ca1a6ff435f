/*
 * Maps each indicator kind to its fixed facts: its text, the names and number of its outputs, and
 * where it is drawn. Texts are found by using the enum value as an array index, and parsing runs
 * the same lookup over the kinds until one matches. Nothing here holds changing state.
 */
#include "quarvelline/sdk/quant/indicators/indicator_kind.h"

namespace qv::sdk::quant::indicators {
namespace {

// The order must follow the enumerators' values, since index_of casts a kind straight to a
// position.
constexpr std::array<std::string_view, indicator_kind_count> kind_texts = {
    "sma", "ema", "bollinger", "rsi", "roc", "macd", "donchian", "atr"};

constexpr std::array<std::string_view, 3> bollinger_outputs = {"upper", "middle", "lower"};
constexpr std::array<std::string_view, 3> macd_outputs = {"macd", "signal", "histogram"};
constexpr std::array<std::string_view, 2> donchian_outputs = {"upper", "lower"};

std::size_t index_of(IndicatorKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

std::string_view placement_text(Placement placement) {
  return placement == Placement::overlay ? "overlay" : "pane";
}

std::string_view kind_text(IndicatorKind kind) { return kind_texts[index_of(kind)]; }

std::optional<IndicatorKind> parse_kind(std::string_view text) {
  for (IndicatorKind kind : all_indicator_kinds) {
    // The match is exact, so "SMA" is not accepted for "sma".
    if (kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

std::string_view kind_texts_expected() {
  // This list is written out by hand; a change to kind_texts must be repeated here.
  return "one of `sma`, `ema`, `bollinger`, `rsi`, `roc`, `macd`, `donchian`, `atr`";
}

std::size_t output_count(IndicatorKind kind) {
  const std::size_t named = output_names(kind).size();
  // An empty name list means a single unnamed output, so the count is 1, not 0.
  return named == 0 ? 1 : named;
}

std::span<const std::string_view> output_names(IndicatorKind kind) {
  switch (kind) {
    case IndicatorKind::bollinger: return bollinger_outputs;
    case IndicatorKind::macd: return macd_outputs;
    case IndicatorKind::donchian: return donchian_outputs;
    case IndicatorKind::sma:
    case IndicatorKind::ema:
    case IndicatorKind::rsi:
    case IndicatorKind::roc:
    case IndicatorKind::atr: break;
  }
  return {};
}

Placement placement(IndicatorKind kind) {
  switch (kind) {
    case IndicatorKind::sma:
    case IndicatorKind::ema:
    case IndicatorKind::bollinger:
    case IndicatorKind::donchian: return Placement::overlay;
    case IndicatorKind::rsi:
    case IndicatorKind::roc:
    case IndicatorKind::macd:
    case IndicatorKind::atr: break;
  }
  return Placement::pane;
}

}  // namespace qv::sdk::quant::indicators
