#pragma once

#include <chrono>
#include <cstdint>

namespace qv::sdk::quant {

// A UTC instant with up to nanosecond precision.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// One candle of one ticker over one interval; whoever holds it knows which ticker and
// interval it belongs to. A plain value: no invariant between the fields is enforced.
struct OHLC {
  Instant open_time{};
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  Instant close_time{};
  double quote_asset_volume = 0.0;
  std::uint64_t number_of_trades = 0;
  double taker_buy_base_asset_volume = 0.0;
  double taker_buy_quote_asset_volume = 0.0;

  friend bool operator==(const OHLC&, const OHLC&) = default;
};

}  // namespace qv::sdk::quant
