#pragma once

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/enumeration.h"
#include "quarvelline/sdk/quant/interval.h"

namespace qv::sdk::quant {

// An interval in JSON is its canonical text ("15m"); aliases such as "1M" are refused with
// the reader's unknown-variant error listing the sixteen texts.
inline auto json_description(qv::json::type_t<Interval>) {
  return qv::json::enumeration<Interval>({
      {Interval::OneSecond, "1s"},      {Interval::OneMinute, "1m"},       {Interval::ThreeMinutes, "3m"},
      {Interval::FiveMinutes, "5m"},    {Interval::FifteenMinutes, "15m"}, {Interval::ThirtyMinutes, "30m"},
      {Interval::OneHour, "1h"},        {Interval::TwoHours, "2h"},        {Interval::FourHours, "4h"},
      {Interval::SixHours, "6h"},       {Interval::EightHours, "8h"},      {Interval::TwelveHours, "12h"},
      {Interval::OneDay, "1d"},         {Interval::ThreeDays, "3d"},       {Interval::OneWeek, "1w"},
      {Interval::OneMonth, "1mo"},
  });
}

}  // namespace qv::sdk::quant
