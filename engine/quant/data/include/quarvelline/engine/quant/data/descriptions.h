#pragma once

#include <cstdint>
#include <string_view>

#include "quarvelline/base/time_text.h"
#include "quarvelline/sdk/market/ids.h"
#include "quarvelline/sdk/quant/interval.h"

namespace qv::engine::quant::data {

// The historical data source of a runner: one ticker and interval over [start, end).
struct DataSetDescription {
  sdk::market::TickerId ticker;
  sdk::quant::Interval interval = sdk::quant::Interval::OneMinute;
  Instant start{};
  Instant end{};
};

// The venues that have a live feed.
enum class LiveVenue : std::uint8_t { Binance };

// "Binance".
std::string_view live_venue_display(LiveVenue venue);

// The live data source of a runner.
struct LiveDataDescription {
  sdk::market::TickerId ticker;
  sdk::quant::Interval interval = sdk::quant::Interval::OneMinute;
  LiveVenue venue = LiveVenue::Binance;
};

// The variant name of an interval as messages show it: "OneSecond", ..., "OneMonth".
std::string_view interval_variant_name(sdk::quant::Interval interval);

}  // namespace qv::engine::quant::data
