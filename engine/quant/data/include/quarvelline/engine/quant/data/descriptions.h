#pragma once

#include <cstdint>
#include <string_view>

#include "quarvelline/base/time_text.h"
#include "quarvelline/market/ids.h"
#include "quarvelline/quant/interval.h"

namespace qv::quant::data {

// The historical data source of a runner: one ticker and interval over [start, end).
struct DataSetDescription {
  market::TickerId ticker;
  Interval interval = Interval::OneMinute;
  Instant start{};
  Instant end{};
};

// The venues that have a live feed.
enum class LiveVenue : std::uint8_t { Binance };

// "Binance".
std::string_view live_venue_display(LiveVenue venue);

// The live data source of a runner.
struct LiveDataDescription {
  market::TickerId ticker;
  Interval interval = Interval::OneMinute;
  LiveVenue venue = LiveVenue::Binance;
};

// The variant name of an interval as messages show it: "OneSecond", ..., "OneMonth".
std::string_view interval_variant_name(Interval interval);

}  // namespace qv::quant::data
