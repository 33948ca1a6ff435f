#pragma once

#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::sdk::quant {

// A UTC instant in JSON: an RFC 3339 date-time string. Any offset is read and turned into
// UTC; written in UTC ending in "Z" with no, three, six or nine fraction digits.
struct InstantText {
  static constexpr std::string_view expecting = "an RFC 3339 formatted date and time string";
  static Result<Instant> parse(std::string_view text) { return time_text::parse_rfc3339(text); }
  static std::string format(const Instant& at) { return time_text::format_rfc3339(at); }
};

// A candle in JSON: an object with the eleven keys (any order, unknown keys skipped) or an
// array of the eleven values in field order. Writing gives the object in field order.
inline auto json_description(qv::json::type_t<OHLC>) {
  namespace json = qv::json;
  return json::record<OHLC>(
      "OHLC", json::field("open_time", &OHLC::open_time).with(json::as_text<InstantText>),
      json::field("open", &OHLC::open), json::field("high", &OHLC::high), json::field("low", &OHLC::low),
      json::field("close", &OHLC::close), json::field("volume", &OHLC::volume),
      json::field("close_time", &OHLC::close_time).with(json::as_text<InstantText>),
      json::field("quote_asset_volume", &OHLC::quote_asset_volume),
      json::field("number_of_trades", &OHLC::number_of_trades),
      json::field("taker_buy_base_asset_volume", &OHLC::taker_buy_base_asset_volume),
      json::field("taker_buy_quote_asset_volume", &OHLC::taker_buy_quote_asset_volume));
}

// The candle of a whole JSON text; the error names the fault and its position.
inline Result<OHLC> ohlc_from_json(std::string_view text) { return qv::json::from_text<OHLC>(text); }

// A candle whose floats are all finite; any other would be written with a null that the
// reader refuses. Fails with "candle field `high` is not a finite number: inf".
Status<> check_candle_finite(const OHLC& candle);

// The JSON text of a candle; refuses a candle that check_candle_finite refuses, so that
// every text written reads back. Records embedding candles check them the same way.
Result<std::string> ohlc_to_json(const OHLC& candle);

}  // namespace qv::sdk::quant
