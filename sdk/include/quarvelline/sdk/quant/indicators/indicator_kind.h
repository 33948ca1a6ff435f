#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qv::sdk::quant::indicators {

// The eight indicator kinds, in their fixed order: the order of the instrument variants and
// of every table indexed by kind.
enum class IndicatorKind : std::uint8_t { sma, ema, bollinger, rsi, roc, macd, donchian, atr };

inline constexpr std::size_t indicator_kind_count = 8;

inline constexpr std::array<IndicatorKind, indicator_kind_count> all_indicator_kinds = {
    IndicatorKind::sma, IndicatorKind::ema,  IndicatorKind::bollinger, IndicatorKind::rsi,
    IndicatorKind::roc, IndicatorKind::macd, IndicatorKind::donchian,  IndicatorKind::atr};

// Where a chart draws an output series: over the candles, or in a pane of its own.
enum class Placement : std::uint8_t { overlay = 0, pane = 1 };

// "overlay" or "pane".
std::string_view placement_text(Placement placement);

// The kind's text ("sma", "bollinger", ...), also the tag of its saved state.
std::string_view kind_text(IndicatorKind kind);
// Exact match on the lower-case text; "SMA" is no kind.
std::optional<IndicatorKind> parse_kind(std::string_view text);
// "one of `sma`, `ema`, `bollinger`, `rsi`, `roc`, `macd`, `donchian`, `atr`".
std::string_view kind_texts_expected();

// The number of values one update writes: 1, 2 or 3.
std::size_t output_count(IndicatorKind kind);
// The output names in output order; empty for a kind with a single, unnamed output.
std::span<const std::string_view> output_names(IndicatorKind kind);
// Every output of a kind has the same placement.
Placement placement(IndicatorKind kind);

// The largest period any indicator accepts. Periods come from parameters, plug-ins, remote
// servers and saved state, and windows are reserved to their full length when an indicator
// is built, so a period beyond this is refused before anything is allocated.
inline constexpr std::uint64_t max_period = 1'000'000;

}  // namespace qv::sdk::quant::indicators
