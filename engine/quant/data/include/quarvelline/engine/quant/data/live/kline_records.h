#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/quant/data/adapter_error.h"
#include "quarvelline/sdk/quant/interval.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::engine::quant::data::live {

// The eleven values of one venue kline as they arrive on the wire; prices and volumes stay
// text until the kline becomes a candle.
struct Kline {
  std::int64_t open_time = 0;
  std::int64_t close_time = 0;
  std::string open;
  std::string high;
  std::string low;
  std::string close;
  std::string volume;
  std::string quote_asset_volume;
  std::uint64_t number_of_trades = 0;
  std::string taker_buy_base_volume;
  std::string taker_buy_quote_volume;

  friend bool operator==(const Kline&, const Kline&) = default;
};

// One kline of the venue's WebSocket stream, with its closed flag.
struct StreamKline {
  Kline kline;
  bool closed = false;
  friend bool operator==(const StreamKline&, const StreamKline&) = default;
};

// Reads one text frame of the kline stream (an object whose member "k" holds the kline, or
// the one-element array form). Fails with the reader's message.
Result<StreamKline> read_stream_frame(std::string_view text);

// Reads the body of a REST kline answer: an array of twelve-element rows. One bad row makes
// the whole body unreadable.
Result<std::vector<Kline>> read_rest_klines(std::string_view body);

// The venue's code of an interval: the engine's own text, except the month, which is "1M".
std::string_view venue_interval_code(sdk::quant::Interval interval);

// Turns a kline into a candle, field by field; the first value that cannot be converted
// (a time outside the calendar, a text that is no finite number) fails the whole kline.
Result<sdk::quant::OHLC, AdapterError> kline_to_ohlc(Kline kline);

}  // namespace qv::engine::quant::data::live
