/*
 * Maps a live venue and a candle interval to fixed text. Both functions return views of string
 * literals, which stay valid for the whole program.
 */
#include "quarvelline/engine/quant/data/descriptions.h"

#include <array>

namespace qv::engine::quant::data {

std::string_view live_venue_display(LiveVenue venue) {
  switch (venue) {
    case LiveVenue::Binance: return "Binance";
  }
  return "Binance";
}

std::string_view interval_variant_name(sdk::quant::Interval interval) {
  // Indexed by ordinal, so these names must keep the order of the interval's ordinals.
  static constexpr std::array<std::string_view, sdk::quant::Interval::kCount> kNames{
      "OneSecond", "OneMinute",  "ThreeMinutes", "FiveMinutes", "FifteenMinutes", "ThirtyMinutes",
      "OneHour",   "TwoHours",   "FourHours",    "SixHours",    "EightHours",     "TwelveHours",
      "OneDay",    "ThreeDays",  "OneWeek",      "OneMonth"};
  return kNames[interval.ordinal()];
}

}  // namespace qv::engine::quant::data
